#include "downloader/file_naming.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk::downloader {
namespace {

TEST(FileNameFromUrl, TakesTheLastPathSegment) {
  const struct {
    const char* url;
    const char* name;
  } cases[] = {
      {"https://example.test/files/a.bin?sig=1#top", "a.bin"},
      {"https://example.test/dir/", "dir"},
      {"https://example.test/dir///", "dir"},
      {"https://example.test", "example.test"},
      {"https://example.test/?q=1", "download"},
      {"https://example.test/a.bin#x?y", "a.bin"},
      {"https://example.test/na%C3%AFve.pdf", "na%C3%AFve.pdf"},
      {"", "download"},
      {"///", "download"},
      // A segment that would name the folder itself or its parent.
      {"https://example.test/x/..", "download"},
      {"https://example.test/x/.", "download"},
      {"https://example.test/x/..?a=b", "download"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_name_from_url(c.url), c.name) << c.url;
  EXPECT_EQ(file_name_from_url(std::string("https://h/a\0b", 13)), "a_b");
}

TEST(SanitizeFileName, KeepsTheNameOneComponent) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"..\\..\\x.txt", "_.._x.txt"},
      {"../x", "_x"},
      {"a/b", "a_b"},
      {"...", "download"},
      {".", "download"},
      {"..", "download"},
      {"", "download"},
      {".hidden.", "hidden"},
      {std::string("a\0b", 3), "a_b"},
      {"/", "_"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
}

TEST(ContentDisposition, NamesFromEachParameterForm) {
  const struct {
    std::string header;
    std::optional<std::string> name;
  } cases[] = {
      {"attachment; filename=report.pdf", "report.pdf"},
      {"attachment; filename=\"report.pdf\"", "report.pdf"},
      {"attachment; FileName=\"Report.PDF\"", "Report.PDF"},
      {"attachment; filename=\"..\\..\\x.txt\"", "_.._x.txt"},
      {"attachment; filename=\"...\"", "download"},
      {"attachment; filename=\"a;b.txt\"", "a"},
      {"attachment; filename=  spaced.txt  ; size=3", "spaced.txt"},
      // Each byte, escaped or raw, is one Latin-1 character: C3 AF stays
      // two characters (U+00C3 U+00AF), and %20 is a space.
      {"attachment; filename*=UTF-8''na%C3%AFve%20file.pdf", "na\xC3\x83\xC2\xAFve file.pdf"},
      {"attachment; filename*=UTF-8''caf\xC3\xA9.txt", "caf\xC3\x83\xC2\xA9.txt"},
      // Only a "''" ends the charset part; a lone language tag is kept.
      {"attachment; filename*=UTF-8'en'x.txt", "UTF-8'en'x.txt"},
      {"attachment; FILENAME*=utf-8''x%2fy", "x_y"},
      {"attachment; filename*=UTF-8''a%00b", "a_b"},
      {"attachment; filename*=UTF-8''%2e%2e%2fx", "_x"},
      {"attachment; filename*=UTF-8''bad%zz%4", "bad%zz%4"},
      // "%+9" decodes to the byte 9, a tab, which no name keeps.
      {"attachment; filename*=UTF-8''plus%+9", "plus_"},
      {"attachment; filename*=''\xC2\xA0 spaced \xE3\x80\x80", "spaced"},
      // filename* wins over filename, whatever the order.
      {"attachment; filename=\"plain.txt\"; filename*=UTF-8''star.txt", "star.txt"},
      {"attachment; filename*=UTF-8''star.txt; filename=\"plain.txt\"", "star.txt"},
      // An empty filename* falls back to filename.
      {"attachment; filename*= ; filename=plain.txt", "plain.txt"},
      {"attachment; filename=\"\"", std::nullopt},
      {"inline", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(file_name_from_content_disposition(c.header), c.name) << c.header;
}

// Names from outside reach the file system, the reports and the terminal:
// control and direction characters in them become "_" on every road in.
TEST(OutsideNames, ControlAndDirectionCharactersBecomeUnderscores) {
  const std::string rlo = "\xE2\x80\xAE";  // U+202E shows "gpj.exe" as "exe.jpg"
  const struct {
    const char* road;
    std::string in;
    std::string name;
  } cases[] = {
      {"url", "https://h/files/gpj" + rlo + ".exe?x=1", "gpj_.exe"},
      {"url", "https://h/a\x1B[2Jb", "a_[2Jb"},
      {"url", "https://h/x\x7F\xC2\x9By", "x__y"},
      {"url", "https://h/\xE2\x81\xA6x\xE2\x80\x8F", "_x_"},
      {"url", "https://h/na%E2%80%AE.pdf", "na%E2%80%AE.pdf"},  // never decoded, so never a control
      {"sanitize", "\x1B]0;title\x07.txt", "_]0;title_.txt"},
      {"sanitize", ".\x1B.", "_"},
      {"header", "attachment; filename=\"gpj" + rlo + ".exe\"", "gpj_.exe"},
      {"header", "attachment; filename=\"tab\there.txt\"", "tab_here.txt"},
      {"header", "attachment; filename*=UTF-8''%1B%5B31mred.txt", "_[31mred.txt"},
      {"header", "attachment; filename*=UTF-8''%7F%9B%0A.txt", "___.txt"},
      // Each byte is one Latin-1 character: E2 80 AE gives U+00E2, the C1
      // control U+0080 and U+00AE.
      {"header", "attachment; filename*=UTF-8''gpj%E2%80%AE.exe", "gpj\xC3\xA2_\xC2\xAE.exe"},
  };
  for (const auto& c : cases) {
    const std::string road = c.road;
    const std::string got = road == "url"        ? file_name_from_url(c.in)
                            : road == "sanitize" ? sanitize_file_name(c.in)
                                                 : file_name_from_content_disposition(c.in).value_or("<none>");
    EXPECT_EQ(got, c.name) << road << ": " << ::testing::PrintToString(c.in);
  }
}

TEST(HashMatchesExpected, IgnoresLetterCaseOnly) {
  EXPECT_TRUE(hash_matches_expected("abc123", "ABC123"));
  EXPECT_TRUE(hash_matches_expected("abc123", "abc123"));
  EXPECT_FALSE(hash_matches_expected("abc123", "abc123 "));
  EXPECT_FALSE(hash_matches_expected("abc123", "abc12"));
  EXPECT_FALSE(hash_matches_expected("", "abc"));
  EXPECT_TRUE(hash_matches_expected("", ""));
}

}  // namespace
}  // namespace vesk::downloader
