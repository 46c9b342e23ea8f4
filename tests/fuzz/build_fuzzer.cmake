# Configures and builds tests/fuzz/standalone with clang; run by CTest as the fuzzer's setup.
#   cmake -DSOURCE_DIR=... -DBINARY_DIR=... -DCXX=... -DCC=... -DCORPUS_DIR=... -DARTIFACT_DIR=...
#         -P build_fuzzer.cmake
# libFuzzer wants its corpus and artifact folders to exist.
file(MAKE_DIRECTORY "${CORPUS_DIR}" "${ARTIFACT_DIR}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${BINARY_DIR}" -G Ninja
          "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_C_COMPILER=${CC}"
  RESULT_VARIABLE configured)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "configuring the fuzzer failed")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BINARY_DIR}" RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "building the fuzzer failed")
endif()
