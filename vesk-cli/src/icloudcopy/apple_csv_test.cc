/*
 * Tests the two account-CSV loaders against files written into a temporary folder, and
 * parse_gpg_size and trim_white_space against literal tables. The fixture always writes to one
 * path, so each write replaces the previous file.
 */
#include "icloudcopy/apple_csv.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "testing/temp_dir.h"

namespace vesk::icloudcopy {
namespace {

platform::FileSystem& fs() { return platform::posix_file_system(); }

class AppleCsvTest : public ::testing::Test {
 protected:
  std::filesystem::path write(std::string_view contents) {
    const auto p = dir_ / "x-account-download-details.csv";
    testing::write_file(p, contents);
    return p;
  }
  testing::TempDir dir_;
};

TEST_F(AppleCsvTest, HashMapFromAnyColumnOrder) {
  // The header starts with a byte-order mark, has spaces around its names and puts the columns in
  // an unusual order; the map must still find File_Name and GPG_SHA256.
  const auto p = write(
      "\xEF\xBB\xBF" "Extra, GPG_SHA256 ,File_Link,  File_Name\n"
      "e,ABCDEF,http://l/1, one.gpg \n"
      "e,,http://l/2,blank-hash.gpg\n"
      "e,123,http://l/3,   \n"
      "e,first,http://l/4,dup.gpg\n"
      "e,\" second \",http://l/5,dup.gpg\n");
  auto map = load_apple_hash_csv(fs(), p);
  ASSERT_TRUE(map.has_value()) << map.error();
  // The rows with a blank hash or an all-space name are dropped. The second dup.gpg row, whose
  // quoted value is trimmed, replaces the first.
  EXPECT_EQ(*map, (AppleHashMap{{"one.gpg", "ABCDEF"}, {"dup.gpg", "second"}}));
}

TEST_F(AppleCsvTest, ProductionListKeepsOrderAndDuplicates) {
  const auto p = write(
      "GPG_Size,File_Link,File_Name,GPG_SHA256\n"
      "1.5 GB, http://l/b ,b.gpg,AA\n"
      "junk,http://l/a,a.gpg,bb\n"
      "5,,no-link.gpg,cc\n"
      "7,http://l/b,b.gpg,dd\n");
  auto entries = load_production_csv(fs(), p);
  ASSERT_TRUE(entries.has_value()) << entries.error();
  EXPECT_EQ(*entries, (std::vector<ProductionEntry>{{"b.gpg", "http://l/b", "AA", 1'610'612'736},
                                                    {"a.gpg", "http://l/a", "bb", kUnknownSize},
                                                    {"b.gpg", "http://l/b", "dd", 7}}));

  auto no_size = load_production_csv(fs(), write("File_Name,File_Link,GPG_SHA256\nf,l,h\n"));
  ASSERT_TRUE(no_size.has_value()) << no_size.error();
  // Without a GPG_Size column, every entry's size is kUnknownSize.
  EXPECT_EQ(no_size->at(0).gpg_size, kUnknownSize);
}

// A production's names are shown in status lines and reports: controls and
// direction overrides become "_". The hash map keeps its names as they are,
// since they are matched with the names of real files.
TEST_F(AppleCsvTest, ProductionNamesLoseControlCharacters) {
  const auto p = write(
      "File_Name,File_Link,GPG_SHA256\n"
      "\"a\x1B[31mred\x07.gpg\",http://l/a,h1\n"
      "gpj\xE2\x80\xAE.exe,http://l/b,h2\n"
      "caf\xC3\xA9\xC2\x9B.gpg,http://l/c,h3\n");
  auto entries = load_production_csv(fs(), p);
  ASSERT_TRUE(entries.has_value()) << entries.error();
  ASSERT_EQ(entries->size(), 3u);
  // The two control bytes become "_", while the printable text around them is kept.
  EXPECT_EQ(entries->at(0).file_name, "a_[31mred_.gpg");
  EXPECT_EQ(entries->at(1).file_name, "gpj_.exe");
  EXPECT_EQ(entries->at(2).file_name, "caf\xC3\xA9_.gpg");
  auto map = load_apple_hash_csv(fs(), p);
  ASSERT_TRUE(map.has_value()) << map.error();
  // The hash map keeps the name byte for byte, so the unchanged name is its key.
  EXPECT_EQ(map->count("gpj\xE2\x80\xAE.exe"), 1u);
}

TEST_F(AppleCsvTest, Failures) {
  // Byte 37 starts the third line: the header line is 31 bytes and "f,h,l\n" is 6 more.
  const std::string short_row =
      "Failed to read CSV row: CSV error: record 2 (line: 3, byte: 37): found record with 2 fields, "
      "but the previous record has 3 fields";
  // An empty expected text means the map load must succeed, or that the production loader is not
  // tried for that case.
  struct Case {
    std::string_view contents;
    std::string hash_error;
    std::string production_error;
  } cases[] = {
      {"file_name,GPG_SHA256,File_Link\nf,h,l\n", "CSV missing required column 'File_Name'",
       "CSV missing required column 'File_Name'"},
      {"File_Name,File_Link\nf,l\n", "CSV missing required column 'GPG_SHA256'",
       "CSV missing required column 'GPG_SHA256'"},
      {"File_Name,GPG_SHA256\nf,h\n", "", "CSV missing required column 'File_Link'"},
      {"Other\nx\n", "CSV missing required column 'File_Name'", "CSV missing required column 'File_Name'"},
      {"", "CSV missing required column 'File_Name'", "CSV missing required column 'File_Name'"},
      {"File_Name,GPG_SHA256,File_Link\n", "CSV contained no valid File_Name/GPG_SHA256 entries",
       "CSV contained no valid File_Name/File_Link/GPG_SHA256 entries"},
      {"File_Name,GPG_SHA256,File_Link\n ,h,l\nf, ,l\n", "CSV contained no valid File_Name/GPG_SHA256 entries",
       "CSV contained no valid File_Name/File_Link/GPG_SHA256 entries"},
      {"File_Name,GPG_SHA256,File_Link\nf,h,l\nf,h\n", short_row, short_row},
      {"File_Name,GPG_SHA256,\"File_Link\n", "Failed to read CSV headers: CSV error: record 0 (line: 1, byte: 0): "
       "quoted field not closed before the end of the file", ""},
  };
  // The third case succeeds for the map, which needs no File_Link. The lowercase "file_name" case
  // shows that header matching counts case. The unclosed-quote case is checked only against the
  // map.
  for (const Case& c : cases) {
    const auto p = write(c.contents);
    auto map = load_apple_hash_csv(fs(), p);
    if (c.hash_error.empty()) {
      EXPECT_TRUE(map.has_value()) << c.contents;
    } else {
      ASSERT_FALSE(map.has_value()) << c.contents;
      EXPECT_EQ(map.error(), c.hash_error);
    }
    if (c.production_error.empty()) continue;
    auto list = load_production_csv(fs(), p);
    ASSERT_FALSE(list.has_value()) << c.contents;
    EXPECT_EQ(list.error(), c.production_error);
  }

  const auto missing = dir_ / "missing.csv";
  // The open error carries the path's native form and the system's text for ENOENT.
  const std::string open_error = "Failed to open CSV '" + missing.native() + "': " + OsError{ENOENT}.text();
  EXPECT_EQ(load_apple_hash_csv(fs(), missing).error(), open_error);
  EXPECT_EQ(load_production_csv(fs(), missing).error(), open_error);
}

TEST(ParseGpgSizeTest, Table) {
  // "12.0" has no unit and is not a plain integer, so it is unknown; "+5 KB" fails because a sign
  // is allowed only on plain integers. 20000000 TB exceeds 2^64, while 16777215 TB, which is (2^24
  // − 1) × 2^40, fits.
  const std::pair<std::string_view, std::uint64_t> cases[] = {
      {"1048576", 1'048'576},
      {" +512 ", 512},
      {"0", 0},
      {"18446744073709551615", kUnknownSize},
      {"1.5 GB", 1'610'612'736},
      {"2 kb", 2'048},
      {"2KiB", 2'048},
      {"100 bytes", 100},
      {"1 Byte", 1},
      {"3B", 3},
      {"0.1 KB", 102},
      {"2. MB", 2'097'152},
      {".5 MiB", 524'288},
      {"1 TB", 1'099'511'627'776},
      {"1 k\xC4\xB1" "b", 1'024},  // dotless i upper-cases to I
      {"12.0", kUnknownSize},
      {"", kUnknownSize},
      {"3 K", kUnknownSize},
      {"+5 KB", kUnknownSize},
      {"1,234", kUnknownSize},
      {"123456789012345678901", kUnknownSize},
      {". KB", kUnknownSize},
      {"1.2.3 KB", kUnknownSize},
      {"KB", kUnknownSize},
      {"-5", kUnknownSize},
      {"20000000 TB", kUnknownSize},
      {"16777215 TB", 16'777'215ull * 1'099'511'627'776ull},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(parse_gpg_size(text), bytes) << "'" << text << "'";
}

TEST(TrimWhiteSpaceTest, UnicodeWhiteSpace) {
  // White space longer than one byte is trimmed at the end as well.
  EXPECT_EQ(trim_white_space(" \t\r\n x y \xC2\xA0\xE3\x80\x80"), "x y");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not white space
  EXPECT_EQ(trim_white_space("   "), "");
  // A lone lead byte reads as U+FFFD, which is not white space, so it stays.
  EXPECT_EQ(trim_white_space("\xF0"), "\xF0");
}

}  // namespace
}  // namespace vesk::icloudcopy
