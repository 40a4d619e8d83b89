# cmake -DPROGRAM=<file> [-DARGS=<a;b;...>] -DSTATUS=<n> [-DSTDOUT=<regex>] [-DSTDERR=<regex>]
#       -P CheckProgram.cmake
#
# Runs a program and fails unless it ends with exit status STATUS and its standard output
# and error output match the given regular expressions: a test of a program's outcome that
# checks both what it says and how it ends.
execute_process(COMMAND ${PROGRAM} ${ARGS} RESULT_VARIABLE _status OUTPUT_VARIABLE _out
                ERROR_VARIABLE _err TIMEOUT 60)
set(_failed "")
if(NOT "${_status}" STREQUAL "${STATUS}")
  string(APPEND _failed "exit status ${_status}, expected ${STATUS}\n")
endif()
if(DEFINED STDOUT AND NOT _out MATCHES "${STDOUT}")
  string(APPEND _failed "standard output does not match ${STDOUT}\n")
endif()
if(DEFINED STDERR AND NOT _err MATCHES "${STDERR}")
  string(APPEND _failed "error output does not match ${STDERR}\n")
endif()
if(_failed)
  message(FATAL_ERROR "${_failed}--- standard output:\n${_out}--- error output:\n${_err}")
endif()
