# Windows tests of text in the ANSI code page. Wine takes the code page from
# the locale, and names files through the locale's character set, so such a
# test runs once per locale, with the locales built into the build tree (the
# machine needs none installed, only their sources from Debian's `locales`):
#   <test>        en_US.UTF-8, code page 1252
#   <test>_cp936  zh_CN.UTF-8, code page 936 (double-byte)
include_guard(GLOBAL)

function(_velmora_locale_fixture locale)
  get_property(made GLOBAL PROPERTY VELMORA_LOCALE_FIXTURE_${locale})
  if(made)
    return()
  endif()
  set_property(GLOBAL PROPERTY VELMORA_LOCALE_FIXTURE_${locale} ON)
  find_program(VELMORA_LOCALEDEF localedef REQUIRED)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/locale)
  add_test(NAME locale_${locale}
    COMMAND ${VELMORA_LOCALEDEF} -i ${locale} -f UTF-8 ${CMAKE_BINARY_DIR}/locale/${locale}.UTF-8)
  set_tests_properties(locale_${locale} PROPERTIES FIXTURES_SETUP locale_${locale})
endfunction()

function(_velmora_run_in_locale test locale)
  _velmora_locale_fixture(${locale})
  set_tests_properties(${test} PROPERTIES
    ENVIRONMENT "LOCPATH=${CMAKE_BINARY_DIR}/locale;LC_ALL=${locale}.UTF-8"
    FIXTURES_REQUIRED locale_${locale}
    TIMEOUT 600)
endfunction()

# velmora_code_page_test(<test>): <test> is a test target made by velmora_add_test.
function(velmora_code_page_test name)
  if(NOT WIN32 OR NOT TARGET ${name})
    return()
  endif()
  _velmora_run_in_locale(${name} en_US)
  add_test(NAME ${name}_cp936 COMMAND ${name})
  _velmora_run_in_locale(${name}_cp936 zh_CN)
endfunction()
