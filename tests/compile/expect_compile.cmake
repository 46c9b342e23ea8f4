# Compiles SOURCE once per case with -D<case>: PAIRED must compile; every other case must be
# refused, and with the error table's own message, so a refusal for another reason is no pass.
# Arguments: CXX, SOURCE, INCLUDE, CASES (comma-separated), MARKER.
string(REPLACE "," ";" cases "${CASES}")
foreach(case IN LISTS cases)
  execute_process(
    COMMAND "${CXX}" -std=c++23 -fsyntax-only "-I${INCLUDE}" "-D${case}" "${SOURCE}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(case STREQUAL "PAIRED")
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${case} should compile:\n${err}")
    endif()
  elseif(rc EQUAL 0)
    message(FATAL_ERROR "${case} compiled; the error table should refuse it")
  else()
    string(FIND "${err}" "${MARKER}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${case} was refused, but not by the error table:\n${err}")
    endif()
  endif()
endforeach()
