#include "shell_gtk/event_parts.h"

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"

namespace vesk::app::shell {
namespace {

std::string joined(const std::vector<std::string_view>& parts) {
  std::string whole;
  for (std::string_view p : parts) whole += p;
  return whole;
}

TEST(EventPartsTest, PartsRejoinToTheTextAndNeverCutACharacter) {
  // Characters of one to four bytes, each at every offset from a cut.
  for (const std::string character : {"a", "\xC3\xA9", "\xE2\x9C\x93", "\xF0\x9D\x84\x9E"}) {
    for (std::size_t lead = 0; lead < 8; ++lead) {
      std::string text(lead, 'x');
      for (int i = 0; i < 40; ++i) text += character;
      const auto parts = event_parts(text, 8);
      EXPECT_EQ(joined(parts), text);
      for (std::string_view p : parts) {
        EXPECT_FALSE(p.empty()) << "lead " << lead;
        EXPECT_LE(p.size(), 8u);
        EXPECT_TRUE(is_valid_utf8(p)) << "a part cut inside " << character << " after " << lead << " bytes";
      }
    }
  }
}

TEST(EventPartsTest, SizesAtTheLimitAndBytesThatAreNotUtf8) {
  EXPECT_EQ(event_parts("", 4), (std::vector<std::string_view>{""}));
  EXPECT_EQ(event_parts("abcd", 4), (std::vector<std::string_view>{"abcd"}));
  EXPECT_EQ(event_parts("abcdefghi", 4), (std::vector<std::string_view>{"abcd", "efgh", "i"}));
  // A run of continuation bytes longer than any character is cut where the
  // limit falls, and nothing is lost.
  const std::string stray(10, '\x80');
  const auto parts = event_parts(stray, 4);
  EXPECT_EQ(parts.size(), 3u);
  EXPECT_EQ(joined(parts), stray);
}

}  // namespace
}  // namespace vesk::app::shell
