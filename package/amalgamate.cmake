# Writes velmora::protocol as one source file that a host compiles with its own
# compiler and C++ library:
#
#   cmake -DOUTPUT=FILE -DROOT=SOURCE_DIR "-DFILES=a.h|b.h|a.cpp|..." -P amalgamate.cmake
#
# FILES are relative to ROOT: the internal headers first, each after the ones
# it includes, then the sources. An internal include ("codec/...",
# "messages/...", "netmod/...", "protocol/...") is replaced by a comment, since
# its header is pasted above; one whose header is not pasted yet is an error.
# Public headers (<velmora/...>, "velmora/...") and the C++ library's stay
# includes. #line directives keep compiler messages and debug information
# pointing at the original files.
cmake_minimum_required(VERSION 3.21)

set(_text "// velmora::protocol in one file: the reply decoder of velmora/proxy_list_reply.h\n")
string(APPEND _text "// with the codec, service structures and proxy-list marshalling it reads\n")
string(APPEND _text "// with. Generated from the library's sources; compile it into the host\n")
string(APPEND _text "// as C++17 (or later) with the installed include directory on the path.\n")
string(REPLACE "|" ";" FILES "${FILES}")
set(_pasted "")
foreach(_file IN LISTS FILES)
  file(READ "${ROOT}/${_file}" _content)
  # One list element per line; \, [, ] and ; would be taken for list syntax.
  string(REPLACE "\\" "__VELMORA_BS__" _content "${_content}")
  string(REPLACE "[" "__VELMORA_LB__" _content "${_content}")
  string(REPLACE "]" "__VELMORA_RB__" _content "${_content}")
  string(REPLACE ";" "__VELMORA_SC__" _content "${_content}")
  string(REPLACE "\n" ";" _lines "${_content}")
  string(APPEND _text "#line 1 \"${_file}\"\n")
  set(_n 0)
  list(LENGTH _lines _count)
  foreach(_line IN LISTS _lines)
    math(EXPR _n "${_n} + 1")
    # The piece after the file's last newline is empty.
    if(_n EQUAL _count AND _line STREQUAL "")
      break()
    endif()
    if(_line MATCHES "^#include \"((codec|messages|netmod|protocol)/[^\"]+)\"")
      set(_header "${CMAKE_MATCH_1}")
      if(NOT _header IN_LIST _pasted)
        message(FATAL_ERROR "amalgamate: ${_file} includes ${_header}, which is not pasted before it")
      endif()
      set(_line "// #include \"${_header}\" (above)")
    endif()
    string(APPEND _text "${_line}\n")
  endforeach()
  list(APPEND _pasted "${_file}")
endforeach()
string(REPLACE "__VELMORA_LB__" "[" _text "${_text}")
string(REPLACE "__VELMORA_RB__" "]" _text "${_text}")
string(REPLACE "__VELMORA_SC__" ";" _text "${_text}")
string(REPLACE "__VELMORA_BS__" "\\" _text "${_text}")
file(WRITE "${OUTPUT}.tmp" "${_text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
