/*
 * Checks the enum word tables in both directions and their case sensitivity, the URL prefix test,
 * the JSON string escaping and nesting helpers, and that the record writers fail only on path
 * fields that are not valid UTF-8.
 */
#include "records/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/json_text.h"

namespace vesk {
namespace {

// Checks each pair both ways, so a table out of step with its enum fails here; the word is
// streamed so that a failure names it.
template <class E>
void expect_words(const std::vector<std::pair<E, std::string_view>>& table) {
  for (const auto& [value, word] : table) {
    EXPECT_EQ(to_word(value), word);
    EXPECT_EQ(from_word<E>(word), value) << word;
  }
}

TEST(EnumWordsTest, EveryValueHasItsWordBothWays) {
  expect_words<HashAlgorithm>(
      {{HashAlgorithm::Sha256, "Sha256"}, {HashAlgorithm::Blake3, "Blake3"}, {HashAlgorithm::Md5, "Md5"}});
  expect_words<HashMode>({{HashMode::Full, "Full"}, {HashMode::NoHash, "NoHash"}});
  expect_words<ConflictMode>({{ConflictMode::Skip, "Skip"},
                              {ConflictMode::Overwrite, "Overwrite"},
                              {ConflictMode::Abort, "Abort"},
                              {ConflictMode::KeepBoth, "KeepBoth"},
                              {ConflictMode::KeepNewer, "KeepNewer"}});
  expect_words<ThreadSpeed>({{ThreadSpeed::Full, "Full"}, {ThreadSpeed::Half, "Half"}, {ThreadSpeed::Slow, "Slow"}});
  expect_words<JobStatus>({{JobStatus::Running, "running"},
                           {JobStatus::Completed, "completed"},
                           {JobStatus::Interrupted, "interrupted"},
                           {JobStatus::Stopped, "stopped"},
                           {JobStatus::Failed, "failed"},
                           {JobStatus::Unfinished, "unfinished"}});
  expect_words<SourceKind>({{SourceKind::Urls, "urls"}, {SourceKind::Local, "local"}});
}

// Each word differs from a stored word only in case or spelling style, and the empty string
// matches no value.
TEST(EnumWordsTest, WordsAreCaseSensitive) {
  EXPECT_FALSE(from_word<HashAlgorithm>("sha256"));
  EXPECT_FALSE(from_word<HashAlgorithm>("SHA256"));
  EXPECT_FALSE(from_word<HashMode>("no_hash"));
  EXPECT_FALSE(from_word<ConflictMode>("keep_both"));
  EXPECT_FALSE(from_word<ThreadSpeed>("full"));
  EXPECT_FALSE(from_word<JobStatus>("Completed"));
  EXPECT_FALSE(from_word<SourceKind>("URLs"));
  EXPECT_FALSE(from_word<SourceKind>(""));
}

TEST(JobSourceTest, OnlyLowerCaseHttpSchemesAreUrls) {
  EXPECT_TRUE(is_url_location("http://example.org/a"));
  EXPECT_TRUE(is_url_location("https://example.org/a"));
  EXPECT_FALSE(is_url_location("HTTPS://example.org/a"));
  EXPECT_FALSE(is_url_location("Http://example.org/a"));
  EXPECT_FALSE(is_url_location("ftp://example.org/a"));
  EXPECT_FALSE(is_url_location("/home/http://x"));
}

TEST(JsonTextTest, EscapesOnlyQuoteBackslashAndControls) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain/with/slashes", R"("plain/with/slashes")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b\x1b", R"("\u000b\u001b")"},
      {"del\x7f", "\"del\x7f\""},
      {"Ünïcödé ファイル 😀", "\"Ünïcödé ファイル 😀\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// Text, unlike a path, does not fail on an invalid byte: 0xFF becomes U+FFFD, written as the bytes
// EF BF BD.
TEST(JsonTextTest, TextThatIsNotUtf8IsWrittenLossy) {
  std::string out;
  append_json_text(out, "a\xff" "b");
  EXPECT_EQ(out, "\"a\xEF\xBF\xBD" "b\"");
}

// json_nesting_within tells whether the deepest bracket nesting stays within the limit, ignoring
// brackets inside strings. {"a":[1,{"b":[]}]} nests four deep, so a limit of 3 fails. In ["\\",
// [[]]] the escaped backslash does not hide the closing quote, so the nesting counts 3.
TEST(JsonTextTest, NestingIsCountedOutsideStringsOnly) {
  const struct {
    std::string text;
    std::size_t limit;
    bool within;
  } cases[] = {
      {"", 0, true},
      {"1", 0, true},
      {"{}", 0, false},
      {"{}", 1, true},
      {R"({"a":[1,{"b":[]}]})", 4, true},
      {R"({"a":[1,{"b":[]}]})", 3, false},
      {"[][][][]", 1, true},
      {R"(["[[[[", "{{{{\"[[[["])", 1, true},
      {R"(["\\", [[]]])", 2, false},
      {std::string(5000, '[') + std::string(5000, ']'), 64, false},
      {std::string(64, '[') + std::string(64, ']'), 64, true},
  };
  for (const auto& c : cases) EXPECT_EQ(json_nesting_within(c.text, c.limit), c.within) << c.text;
}

// The same out is reused across the writes that fail, since their partial output is discarded; it
// is cleared only before the write that should succeed.
TEST(RecordWriterTest, OnlyPathFieldsCanFailToWrite) {
  const std::string bad = "/evidence/\xff.txt";
  std::string out;

  FileCopyResult result;
  result.source_path = "/ok";
  result.dest_path = bad;
  auto r = append_json(out, result);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "path contains invalid UTF-8 characters");

  JobSpec spec;
  spec.destination = "any text";
  spec.report_path = std::filesystem::path(bad);
  // The spec's destination holds any text and cannot fail, so this failure comes from report_path
  // alone.
  EXPECT_FALSE(append_json(out, spec).has_value());

  spec.report_path.reset();
  // A bad path inside a nested source fails the whole spec.
  spec.sources.push_back(JobSource{"/src", std::nullopt, std::filesystem::path(bad)});
  EXPECT_FALSE(append_json(out, spec).has_value());

  spec.sources[0].icloud_csv.reset();
  out.clear();
  EXPECT_TRUE(append_json(out, spec).has_value());
}

}  // namespace
}  // namespace vesk
