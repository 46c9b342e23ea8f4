# BLAKE3 has no Debian library; its official C sources ship with librust-blake3-dev.
# Compile them (with the x86-64 SIMD kernels) into a static library of the build tree.
file(GLOB VARNWICK_BLAKE3_DIRS LIST_DIRECTORIES true "/usr/share/cargo/registry/blake3-*/c")
list(SORT VARNWICK_BLAKE3_DIRS COMPARE NATURAL ORDER DESCENDING)
list(GET VARNWICK_BLAKE3_DIRS 0 VARNWICK_BLAKE3_DIR)
if(NOT EXISTS "${VARNWICK_BLAKE3_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 C sources not found; run scripts/install-deps.sh (librust-blake3-dev)")
endif()
message(STATUS "BLAKE3 sources: ${VARNWICK_BLAKE3_DIR}")
set(b3 "${VARNWICK_BLAKE3_DIR}")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  add_library(blake3 STATIC
    ${b3}/blake3.c ${b3}/blake3_dispatch.c ${b3}/blake3_portable.c
    ${b3}/blake3_sse2_x86-64_unix.S ${b3}/blake3_sse41_x86-64_unix.S
    ${b3}/blake3_avx2_x86-64_unix.S ${b3}/blake3_avx512_x86-64_unix.S)
else()
  add_library(blake3 STATIC ${b3}/blake3.c ${b3}/blake3_dispatch.c ${b3}/blake3_portable.c)
  target_compile_definitions(blake3 PRIVATE BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
target_include_directories(blake3 SYSTEM PUBLIC "${b3}")
set_target_properties(blake3 PROPERTIES C_STANDARD 99)
