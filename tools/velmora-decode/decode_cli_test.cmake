# velmora-decode as a program: the same JSON from a file and from standard
# input (raw bytes, CR LF and 0x1A included), and for bytes that do not decode
# exit status 1, the reason on standard error and nothing on standard output.
#   cmake -DTOOL=... -DBODY=... -DGARBAGE=... [-DEMULATOR=...] -P decode_cli_test.cmake
execute_process(COMMAND ${EMULATOR} ${TOOL} ${BODY}
  RESULT_VARIABLE rc OUTPUT_VARIABLE from_file ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "from a file: exit ${rc}: ${err}")
endif()
string(FIND "${from_file}" [["sMachineId": "a\r\nb\u001ac"]] at)
if(at EQUAL -1)
  message(FATAL_ERROR "the machine id's bytes are not in the output:\n${from_file}")
endif()

execute_process(COMMAND ${EMULATOR} ${TOOL} INPUT_FILE ${BODY}
  RESULT_VARIABLE rc OUTPUT_VARIABLE from_stdin ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT from_stdin STREQUAL from_file)
  message(FATAL_ERROR "from standard input: exit ${rc}: ${err}\n${from_stdin}")
endif()

execute_process(COMMAND ${EMULATOR} ${TOOL} - INPUT_FILE ${GARBAGE}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 1 OR NOT out STREQUAL "" OR NOT err MATCHES "does not decode at byte [0-9]+ of")
  message(FATAL_ERROR "garbage: exit ${rc}, output '${out}', error '${err}'")
endif()
