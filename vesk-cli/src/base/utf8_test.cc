/*
 * Table tests for the UTF-8 helpers. Each row of the first table pairs an input with its validity
 * and its lossy form, so one table covers overlong forms, surrogates, code points out of range and
 * truncation. The second table maps names to their underscore forms, including characters near the
 * replaced ranges that must be kept.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace vesk {
namespace {

// The UTF-8 encoding of U+FFFD.
const std::string kFffd = "\xEF\xBF\xBD";

// The lossy column spells out the maximal-subpart rule.
TEST(Utf8Test, ValidityAndLossyTable) {
  struct Row {
    std::string in;
    bool valid;
    std::string lossy;
  };
  // "\xC0\xAF" gives two replacements because 0xC0 never starts a sequence. "\xE2\x82" gives one
  // because it is a valid but cut-off prefix. In "\xF0\x9F\x98" "A" the 'A' survives because it is
  // not a continuation byte.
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
  // Every row is checked by both functions, so validity and substitution cannot disagree about the
  // same bytes.
  for (const Row& r : rows) {
    EXPECT_EQ(is_valid_utf8(r.in), r.valid) << testing::PrintToString(r.in);
    EXPECT_EQ(lossy_utf8(r.in), r.lossy) << testing::PrintToString(r.in);
  }
}

// Each replaced character becomes exactly one '_', however many bytes it took.
TEST(Utf8Test, ControlAndDirectionCharactersBecomeUnderscores) {
  // The rows around the replaced ranges (U+200D, U+202F, U+2065, U+206A, U+00A0) must be kept,
  // which shows the boundaries are exact. A cut-off "\xE2\x80" is kept because the third byte it
  // needs is missing.
  const std::pair<std::string, std::string> rows[] = {
      {"report.pdf", "report.pdf"},
      {"", ""},
      {std::string("a\0b", 3), "a_b"},
      {"tab\there\r\n", "tab_here__"},
      {"\x1B[31mred\x1B[0m.txt", "_[31mred_[0m.txt"},  // an ANSI escape sequence
      {"del\x7F", "del_"},
      {"c1\xC2\x80\xC2\x9B\xC2\x9F.", "c1___."},       // U+0080, U+009B (CSI), U+009F
      {"nbsp\xC2\xA0\xC2\xA9", "nbsp\xC2\xA0\xC2\xA9"},  // U+00A0 and U+00A9 are no controls
      {"gpj\xE2\x80\xAE.exe", "gpj_.exe"},            // U+202E shows "gpj.exe" as "exe.jpg"
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "____"},
      {"\xE2\x80\x8E\xE2\x80\x8F", "__"},           // U+200E, U+200F
      {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "____"},
      {"\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA", "\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"bad\xFF\xC2", "bad\xFF\xC2"},                // ill-formed bytes are kept
      {"\xE2\x80", "\xE2\x80"},
  };
  // PrintToString escapes the input, so a failing row with control bytes stays readable.
  for (const auto& [in, out] : rows) EXPECT_EQ(replace_control_characters(in), out) << testing::PrintToString(in);
}

}  // namespace
}  // namespace vesk
