# vesk_blake3: the official BLAKE3 C implementation (portable code, the
# SSE2/SSE4.1/AVX2/AVX-512 kernels and their x86-64 assembly), compiled from
# the sources that Debian's librust-blake3-dev installs. Debian ships no C
# library of BLAKE3, and its sources are never copied into this repository.
if(TARGET vesk_blake3)
  return()
endif()

file(GLOB _vesk_blake3_dirs LIST_DIRECTORIES true "/usr/share/cargo/registry/blake3-*/c")
list(FILTER _vesk_blake3_dirs INCLUDE REGEX "/blake3-[0-9][^/]*/c$")
if(NOT _vesk_blake3_dirs)
  message(FATAL_ERROR
    "BLAKE3 C sources not found under /usr/share/cargo/registry/blake3-*/c. "
    "Install the Debian package librust-blake3-dev (scripts/install-deps does).")
endif()
list(SORT _vesk_blake3_dirs COMPARE NATURAL)
list(GET _vesk_blake3_dirs -1 VESK_BLAKE3_DIR)
message(STATUS "BLAKE3 C sources: ${VESK_BLAKE3_DIR}")

set(_vesk_blake3_sources
  ${VESK_BLAKE3_DIR}/blake3.c
  ${VESK_BLAKE3_DIR}/blake3_dispatch.c
  ${VESK_BLAKE3_DIR}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  list(APPEND _vesk_blake3_sources
    ${VESK_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
    ${VESK_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
    ${VESK_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
    ${VESK_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
  set(_vesk_blake3_defs "")
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  list(APPEND _vesk_blake3_sources ${VESK_BLAKE3_DIR}/blake3_neon.c)
  set(_vesk_blake3_defs BLAKE3_USE_NEON=1)
else()
  set(_vesk_blake3_defs BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()

foreach(_src IN LISTS _vesk_blake3_sources)
  if(NOT EXISTS ${_src})
    message(FATAL_ERROR "BLAKE3 C source missing: ${_src} (reinstall librust-blake3-dev)")
  endif()
endforeach()

add_library(vesk_blake3 STATIC ${_vesk_blake3_sources})
target_compile_definitions(vesk_blake3 PRIVATE ${_vesk_blake3_defs})
# Third-party code: our warning set is not its standard (and the folder's
# C++-only warning options would be noise for C).
set_target_properties(vesk_blake3 PROPERTIES COMPILE_OPTIONS "-w")
target_include_directories(vesk_blake3 SYSTEM PUBLIC ${VESK_BLAKE3_DIR})
set_target_properties(vesk_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
