# Writes OUTPUT, a C++ source defining `std::string_view ${FUNCTION}()` in
# namespace vesk::app that returns the bytes of INPUT exactly as they are on
# disk. Run by a custom command at build time: cmake -DINPUT=… -DOUTPUT=…
# -DFUNCTION=… -P embed_bytes.cmake.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n  " bytes "${bytes}")
file(WRITE "${OUTPUT}.new" "// Generated from ${INPUT}; do not edit.
#include <cstddef>
#include <string_view>

namespace vesk::app {
namespace {
// One byte more than the file, so that an empty file still makes an array.
constexpr unsigned char kBytes[] = {
  ${bytes}0x00};
constexpr std::size_t kSize = ${size};
}  // namespace

std::string_view ${FUNCTION}() { return std::string_view(reinterpret_cast<const char*>(kBytes), kSize); }

}  // namespace vesk::app
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
