# Build types beside Debug and Release:
#   Asan  AddressSanitizer + UndefinedBehaviorSanitizer, the build the tests run in
#   Tsan  ThreadSanitizer, for the tests labelled "concurrency"
# -g1 (line tables only) keeps file:line in sanitizer reports at half the
# compile time of full debug information.
set(_vesk_san_common "-O1 -g1 -fno-omit-frame-pointer")
set(CMAKE_CXX_FLAGS_ASAN "${_vesk_san_common} -fsanitize=address,undefined -fno-sanitize-recover=undefined")
set(CMAKE_C_FLAGS_ASAN "${CMAKE_CXX_FLAGS_ASAN}")
set(CMAKE_EXE_LINKER_FLAGS_ASAN "-fsanitize=address,undefined")
set(CMAKE_SHARED_LINKER_FLAGS_ASAN "-fsanitize=address,undefined")
set(CMAKE_CXX_FLAGS_TSAN "${_vesk_san_common} -fsanitize=thread")
set(CMAKE_C_FLAGS_TSAN "${CMAKE_CXX_FLAGS_TSAN}")
set(CMAKE_EXE_LINKER_FLAGS_TSAN "-fsanitize=thread")
set(CMAKE_SHARED_LINKER_FLAGS_TSAN "-fsanitize=thread")
