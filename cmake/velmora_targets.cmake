# How the tree's folders become targets, and the tests, benchmarks and
# fuzzers beside them.
#
# Each folder of the library is one static library, velmora_<folder>, that
# names the targets it depends on (as abseil's absl_cc_library does). Code
# includes another folder's header as "folder/file.h", and a target can reach
# only the folders of the targets it depends on: no target has the source
# root on its include path. Instead each folder target has an include root of
# its own in the build tree that holds a single link, <folder> -> the folder,
# and puts it on its dependents' path. An include of a folder that the target
# does not depend on finds no file, so an arrow back up the layers fails the
# build (velmora_include_test proves it for the walls that matter).
include_guard(GLOBAL)

# velmora_include_root(<target> <PUBLIC|PRIVATE|INTERFACE> <path>)
# Puts on <target>'s include path a directory that holds one link, <path>
# (a folder of the source tree such as codec or common/testing) -> that
# folder, and nothing else.
function(velmora_include_root target visibility path)
  set(_root ${CMAKE_BINARY_DIR}/include_roots/${target})
  get_filename_component(_parent ${_root}/${path} DIRECTORY)
  file(MAKE_DIRECTORY ${_parent})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${path} ${_root}/${path} SYMBOLIC)
  target_include_directories(${target} ${visibility} $<BUILD_INTERFACE:${_root}>)
endfunction()

# velmora_library(<name> SOURCES <files...> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
# The static library velmora_<name> of the folder it is called from, with
# that folder as its include root. DEPS are what its headers include (its
# dependents see them too), PRIVATE_DEPS what only its sources include.
function(velmora_library name)
  cmake_parse_arguments(L "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(_target velmora_${name})
  file(RELATIVE_PATH _folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  add_library(${_target} STATIC ${L_SOURCES})
  velmora_include_root(${_target} PUBLIC ${_folder})
  target_link_libraries(${_target} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
  # What velmora_include_test compiles against: everything the folder's own
  # sources see.
  set_property(TARGET ${_target} PROPERTY VELMORA_FOLDER_DEPS ${L_DEPS} ${L_PRIVATE_DEPS})
endfunction()

# velmora_include_test(<target> <header> REACHES|BLOCKED)
# A test that a file of <target>'s folder, compiled as the folder's own
# sources are, can (REACHES) or cannot (BLOCKED: the compiler finds no such
# file) include <header>. The probe is a target outside the default build,
# which the test builds.
function(velmora_include_test target header expect)
  if(NOT VELMORA_TESTS)
    return()
  endif()
  string(MAKE_C_IDENTIFIER "${target}_includes_${header}" _id)
  set(_probe ${CMAKE_CURRENT_BINARY_DIR}/include_probes/${_id}.cpp)
  file(CONFIGURE OUTPUT ${_probe} CONTENT "#include \"${header}\"\n")
  add_library(${_id} OBJECT EXCLUDE_FROM_ALL ${_probe})
  get_target_property(_deps ${target} VELMORA_FOLDER_DEPS)
  if(NOT _deps)
    set(_deps "")
  endif()
  target_link_libraries(${_id} PRIVATE ${target} ${_deps})
  add_test(NAME ${_id} COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${_id})
  # One build of the tree at a time.
  set_tests_properties(${_id} PROPERTIES RESOURCE_LOCK velmora_build_tree TIMEOUT 300)
  if(expect STREQUAL "BLOCKED")
    string(REPLACE "." "\\." _pattern "${header}")
    # GCC: "x.h: No such file or directory"; clang: "'x.h' file not found".
    set_tests_properties(${_id} PROPERTIES
      PASS_REGULAR_EXPRESSION "${_pattern}'?:? (No such file or directory|file not found)")
  elseif(NOT expect STREQUAL "REACHES")
    message(FATAL_ERROR "velmora_include_test: REACHES or BLOCKED, not ${expect}")
  endif()
endfunction()

# velmora_add_test(<name> SOURCES <files...> DEPS <targets...> [LAUNCHER <command...>])
# One executable per test file, run as one ctest entry (natively, or under
# Wine for the Windows presets). A LAUNCHER command runs the test program,
# given as its last argument.
function(velmora_add_test name)
  if(NOT VELMORA_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LAUNCHER" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  if(T_LAUNCHER)
    add_test(NAME ${name} COMMAND ${T_LAUNCHER} $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()

# velmora_add_benchmark(<name> SOURCES <files...> DEPS <targets...>)
function(velmora_add_benchmark name)
  if(NOT VELMORA_BENCHMARKS OR WIN32)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# velmora_add_fuzzer(<name> SOURCES <files...> CORPUS <dir> DEPS <targets...>)
# Each fuzzer is listed with its seed corpus in fuzzers.txt, which the test script reads.
function(velmora_add_fuzzer name)
  if(NOT VELMORA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set_property(GLOBAL APPEND PROPERTY VELMORA_FUZZERS "${name} ${F_CORPUS}")
endfunction()
