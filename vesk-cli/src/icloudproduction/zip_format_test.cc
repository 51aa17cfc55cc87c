/*
 * Tests for entry name handling and DOS time conversion. SafeRelativePathTest runs a table of
 * names through safe_relative_path, each paired with the path it must give or with nothing. It
 * then checks names_target_folder on names of the target folder and on refused or ordinary names.
 * EntryNameTest covers folder names and the three decoding paths of decode_entry_name. DosTimeTest
 * checks DOS times against Unix seconds in both directions.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "icloudproduction/zip_entry_name.h"
#include "icloudproduction/zip_format.h"

namespace vesk::icloudproduction::zip {
namespace {

TEST(SafeRelativePathTest, NamesThatStayInsideTheTargetAndNamesThatDoNot) {
  struct Case {
    std::string name;
    std::optional<std::string> path;
  };
  // Expected paths are written with "/" and compared with native(), the system's own form of the
  // path.
  const Case cases[] = {
      {"a.txt", "a.txt"},
      {"dir/sub/b.txt", "dir/sub/b.txt"},
      {"dir\\sub\\b.txt", "dir/sub/b.txt"},
      {"./a/./b", "a/b"},
      {"a/../b", "b"},
      {"a//b/", "a/b"},
      {"a/b/../../c", "c"},
      {"../x.txt", std::nullopt},
      {"..\\x.txt", std::nullopt},
      {"a/../../x", std::nullopt},
      {"a\\..\\..\\x", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\x.txt", std::nullopt},
      {"\\\\server\\share\\x", std::nullopt},
      {"C:\\x.txt", std::nullopt},
      {"c:x.txt", std::nullopt},
      {"C:/x.txt", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"a/..", std::nullopt},
      {"./", std::nullopt},
      {"..", std::nullopt},
      // As long as a path may be, however deep; one byte more is refused.
      {std::string(4095, 'n'), std::string(4095, 'n')},
      {std::string(4096, 'n'), std::nullopt},
      {[] {
         std::string deep;
         // 8400 levels of "d/" plus "x" make 16801 bytes, refused by length before any splitting.
         for (int i = 0; i < 8400; ++i) deep += "d/";
         return deep + "x";
       }(),
       std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = safe_relative_path(c.name);
    if (c.path) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(got->native(), *c.path) << c.name;
      // An accepted path must be relative so that std::filesystem's "/" joins it under the target
      // instead of replacing it.
      EXPECT_TRUE(got->is_relative()) << c.name;
    } else {
      EXPECT_FALSE(got.has_value()) << c.name << " -> " << got->native();
    }
  }
}

// A folder entry such as "./" names the target folder itself: it is no
// unsafe name, though it has no relative path.
TEST(SafeRelativePathTest, NamesOfTheTargetFolderItself) {
  // Each resolves to no parts: ".\\." is two "." parts, and "a/b/../..\\" removes both names
  // before its trailing separator.
  for (const char* name : {".", "./", "a/..", "a/b/../..\\", ".\\."}) {
    EXPECT_TRUE(names_target_folder(name)) << name;
  }
  // Empty, climbing, absolute and drive names are refused, and "a" and "a/" keep a part, so none
  // of these names the target folder.
  for (const char* name : {"", "..", "../", "a/../..", "/", "\\", "C:", "C:/", "a", "a/"}) {
    EXPECT_FALSE(names_target_folder(name)) << name;
  }
  // Without the NUL this name would be "./", which names the target; the NUL refuses it first.
  EXPECT_FALSE(names_target_folder(std::string("./\0", 3)));
}

TEST(EntryNameTest, FolderNamesAndDecoding) {
  EXPECT_TRUE(is_folder_name("a/"));
  EXPECT_TRUE(is_folder_name("a\\"));
  EXPECT_FALSE(is_folder_name("a"));
  EXPECT_FALSE(is_folder_name(""));
  // Views a string's bytes as the span decode_entry_name takes, without copying them.
  const auto bytes = [](std::string_view s) {
    return std::span<const std::byte>(reinterpret_cast<const std::byte*>(s.data()), s.size());
  };
  // Well-formed UTF-8 stays UTF-8 with or without the flag.
  EXPECT_EQ(decode_entry_name(bytes("caf\xc3\xa9.txt"), false), "caf\xc3\xa9.txt");
  EXPECT_EQ(decode_entry_name(bytes("caf\xc3\xa9.txt"), true), "caf\xc3\xa9.txt");
  // Code page 437 without the flag: 0x82 is e-acute, 0xE1 is sharp s.
  EXPECT_EQ(decode_entry_name(bytes("caf\x82\xe1"), false), "caf\xc3\xa9\xc3\x9f");
  // A flagged name with bad bytes gets U+FFFD.
  EXPECT_EQ(decode_entry_name(bytes("a\xff"), true), "a\xef\xbf\xbd");
}

TEST(DosTimeTest, ValidTimesConvertAsUtcAndInvalidOnesDoNot) {
  // 2024-02-29 13:45:58
  const DosDateTime leap{static_cast<std::uint16_t>((44 << 9) | (2 << 5) | 29),
                         static_cast<std::uint16_t>((13 << 11) | (45 << 5) | 29)};
  ASSERT_TRUE(dos_to_file_time(leap).has_value());
  EXPECT_EQ(dos_to_file_time(leap)->seconds, 1709214358);
  // Year field 0, month 1 and day 1 make the earliest valid DOS date.
  EXPECT_EQ(dos_to_file_time(DosDateTime{(0 << 9) | (1 << 5) | 1, 0})->seconds, 315532800);  // 1980-01-01

  // Each case breaks one rule; {0, 0} fails on month 0.
  const DosDateTime invalid[] = {
      {static_cast<std::uint16_t>((43 << 9) | (2 << 5) | 29), 0},  // 2023-02-29
      {static_cast<std::uint16_t>((44 << 9) | (0 << 5) | 1), 0},   // month 0
      {static_cast<std::uint16_t>((44 << 9) | (13 << 5) | 1), 0},  // month 13
      {static_cast<std::uint16_t>((44 << 9) | (4 << 5) | 31), 0},  // 31 April
      {static_cast<std::uint16_t>((44 << 9) | (1 << 5) | 0), 0},   // day 0
      {static_cast<std::uint16_t>((44 << 9) | (1 << 5) | 1), static_cast<std::uint16_t>(24 << 11)},
      {static_cast<std::uint16_t>((44 << 9) | (1 << 5) | 1), static_cast<std::uint16_t>(60 << 5)},
      {static_cast<std::uint16_t>((44 << 9) | (1 << 5) | 1), 30},  // second 60
      {0, 0},
  };
  for (const DosDateTime& d : invalid) EXPECT_FALSE(dos_to_file_time(d).has_value()) << d.date << " " << d.time;

  // 1709214359 is one second after the leap case, and halving it gives the same seconds field, 29.
  const DosDateTime back = dos_from_unix_seconds(1709214359);  // odd second rounds down
  EXPECT_EQ(back.date, leap.date);
  EXPECT_EQ(back.time, leap.time);
  // Second 0 lies before 1980, so it is clamped to the lower bound.
  EXPECT_EQ(dos_to_file_time(dos_from_unix_seconds(0))->seconds, 315532800);  // clamped to 1980
}

}  // namespace
}  // namespace vesk::icloudproduction::zip
