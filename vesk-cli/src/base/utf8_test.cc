#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8Test, ValidityAndLossyTable) {
  struct Row {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const Row rows[] = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xFF", false, kFffd},
      {"\xC0\xAF", false, kFffd + kFffd},              // overlong: each byte on its own
      {"\xE0\x80\x80", false, kFffd + kFffd + kFffd},  // overlong 3-byte
      {"\xED\xA0\x80", false, kFffd + kFffd + kFffd},  // encoded surrogate
      {"\xF4\x90\x80\x80", false, kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\xE2\x82", false, kFffd},                      // truncated: one maximal subpart
      {"a\xE2\x82" "b", false, "a" + kFffd + "b"},
      {"\xF0\x9F\x98", false, kFffd},
      {"\xF0\x9F\x98" "A", false, kFffd + "A"},
      {"\x80\x80", false, kFffd + kFffd},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(is_valid_utf8(r.in), r.valid) << testing::PrintToString(r.in);
    EXPECT_EQ(lossy_utf8(r.in), r.lossy) << testing::PrintToString(r.in);
  }
}

}  // namespace
}  // namespace vesk
