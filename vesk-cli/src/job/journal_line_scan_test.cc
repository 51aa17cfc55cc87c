/*
 * Checks scan_writer_line against the writer and the general reader, then JournalReader's line
 * handling. The first test turns records into lines with record_line. It requires the scan to give
 * back both the original record and what parse_record_line gives. The second test edits such lines
 * one way at a time and requires the scan to decline each. The last two feed text through
 * testing::MemoryFile to JournalReader, covering lines longer than its buffer, both line ends, and
 * OutputRecords::Skip with its UTF-8 failure.
 */
#include "job/journal_line_scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "job/journal_reader.h"
#include "testing/memory_file.h"

namespace vesk::job {
namespace {

// Sets every field with values that test the scan: a path with a quote, backslash, tab, control
// byte and non-ASCII text; the largest file size; and a mix of set, empty and absent optionals.
FileCopyResult full_result() {
  FileCopyResult r;
  r.source_path = "/src/a \"quoted\" \\ back\tslash\x01/é/日本";
  r.dest_path = "relative/d";
  r.file_size = UINT64_MAX;
  r.src_hash = "0123abcd";
  r.dest_hash = "N/A";
  r.verified = false;
  r.skipped = true;
  r.skip_reason = "exists";
  r.error = "Read failed:\n\"disk\"";
  r.copy_time_ms = 0;
  r.metadata_error = "times";
  r.apple_hash = "";
  r.src_matches_apple = true;
  r.dest_matches_apple = false;
  r.full_chain_verified = std::nullopt;
  r.apple_hash_missing = true;
  r.moved = true;
  r.move_error = "busy";
  return r;
}

FileCopyResult stamped(CopyStamp stamp) {
  FileCopyResult r = full_result();
  r.dest_stamp = stamp;
  return r;
}

std::string line_of(const Record& record) {
  // The last character is dropped because scan_writer_line takes a line without its line end.
  std::string line = record_line(record).value();
  line.pop_back();
  return line;
}

// The scan must take the writer's own lines, and whatever it takes must
// read as the general reader reads it.
TEST(JournalLineScanTest, TakesTheWritersLinesAsTheGeneralReaderReadsThem) {
  // Covers a plain case, strings that need escapes, a default result, and stamps at the 64-bit
  // limits and at the largest nanosecond value.
  const std::vector<Record> records = {
      Record{Record::Started{"/s/a", "/d/a"}},
      Record{Record::Started{"/s/\"\\\n\x1f\x7f", "/d/é"}},
      Record{Record::File{FileCopyResult{}}},
      Record{Record::File{full_result()}},
      Record{Record::File{stamped(CopyStamp{UINT64_MAX, 0, INT64_MIN, 999'999'999})}},
      Record{Record::File{stamped(CopyStamp{12, 4096, 1'797'455'364, 0})}},
      Record{Record::File{stamped(CopyStamp{0, UINT64_MAX, INT64_MAX, 17'502'188})}},
  };
  for (const Record& record : records) {
    const std::string line = line_of(record);
    const auto scanned = scan_writer_line(line);
    ASSERT_TRUE(scanned.has_value()) << line;
    EXPECT_EQ(*scanned, record) << line;
    // Also equal to parse_record_line's result, as the header promises for any record the scan
    // gives.
    EXPECT_EQ(*scanned, parse_record_line(line).value()) << line;
  }
}

TEST(JournalLineScanTest, LeavesEveryOtherFormToTheGeneralReader) {
  const std::string started = line_of(Record{Record::Started{"/s", "/d"}});
  const std::string file = line_of(Record{Record::File{full_result()}});
  const std::string stamp = line_of(Record{Record::File{stamped(CopyStamp{7, 8, -9, 10})}});
  // Replaces the first match. A missing `from` is reported, so a case cannot silently test the
  // unedited line, which would be accepted.
  auto edit = [](std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  // Each line must be declined, whether or not the general reader would take it. The cases are:
  // other kinds, reordered or extra keys, outer white space, escapes beyond one ASCII byte, and
  // numbers with a leading zero, -0, a fraction, an exponent or overflow. They also include wrong
  // types, a missing key or brace, and stamps out of range or of the wrong length.
  const std::string cases[] = {
      "",
      R"({"record":"session_start","at":"T"})",
      R"({"source":"/s","record":"started","dest":"/d"})",
      started + " ",
      " " + started,
      started + "}",
      edit(started, R"("dest":"/d")", R"("dest":"/d","x":1)"),
      edit(started, R"("/s")", R"("/\u00e9")"),
      edit(started, R"("/s")", R"("/\ud800")"),
      edit(started, R"("/s")", R"("/\x")"),
      edit(started, R"("/s")", "\"/\x01\""),
      edit(started, R"("/s")", R"("/s)"),
      edit(started, R"("/d")", "7"),
      edit(file, R"("copy_time_ms":0)", R"("copy_time_ms":00)"),
      edit(file, R"("copy_time_ms":0)", R"("copy_time_ms":-0)"),
      edit(file, R"("copy_time_ms":0)", R"("copy_time_ms":0.0)"),
      edit(file, R"("copy_time_ms":0)", R"("copy_time_ms":1e3)"),
      edit(file, R"("file_size":18446744073709551615)", R"("file_size":18446744073709551616)"),
      edit(file, R"("moved":true)", R"("moved":1)"),
      edit(file, R"("moved":true)", R"("moved":null)"),
      edit(file, R"("verified":false)", R"("verified":"false")"),
      edit(file, R"(,"move_error":"busy")", ""),
      edit(file, R"("skip_reason":"exists")", R"("skip_reason":7)"),
      file.substr(0, file.size() - 1),
      edit(stamp, "[7,8,-9,10]", "[7,8,-9,1000000000]"),
      edit(stamp, "[7,8,-9,10]", "[7,8,-0,10]"),
      edit(stamp, "[7,8,-9,10]", "[7,8,-9223372036854775809,10]"),
      edit(stamp, "[7,8,-9,10]", "[7,8,9223372036854775808,10]"),
      edit(stamp, "[7,8,-9,10]", "[-7,8,-9,10]"),
      edit(stamp, "[7,8,-9,10]", "[7,8,-9]"),
      edit(stamp, "[7,8,-9,10]", "[7,8,-9,10,11]"),
      edit(stamp, "[7,8,-9,10]", "[7, 8,-9,10]"),
      edit(stamp, "[7,8,-9,10]", "null"),
  };
  for (const std::string& line : cases) EXPECT_FALSE(scan_writer_line(line).has_value()) << line;

  // Escapes that still decode to one ASCII byte are the general reader's too.
  const std::string escaped = edit(started, R"("/s")", R"("\/s\u0041\u001f\b")");
  ASSERT_TRUE(scan_writer_line(escaped).has_value());
  EXPECT_EQ(*scan_writer_line(escaped), parse_record_line(escaped).value());
}

// Lines that straddle reads of the buffer, and lines longer than it, read
// whole.
TEST(JournalLineScanTest, ReaderJoinsLinesAcrossItsReads) {
  std::string text;
  std::vector<Record> expected;
  for (int i = 0; i < 3000; ++i) {
    // Every 97th line is longer than the 64 KiB read buffer (70,000 + 13i bytes, e.g. 71,261 at i
    // = 97), so the buffer must grow. The others, 20 to 419 bytes, fall at varied places across
    // reads.
    const std::size_t length = (i % 97 == 0) ? 70'000 + 13 * i : 20 + (i * 37) % 400;
    Record r{Record::Started{"/s/" + std::string(length, static_cast<char>('a' + i % 26)), "/d"}};
    // Alternating "\n" and "\r\n" checks that a trailing carriage return is removed.
    text += line_of(r) + (i % 2 == 0 ? "\n" : "\r\n");
    expected.push_back(std::move(r));
  }
  testing::MemoryFile file(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  JournalReader reader(file);
  std::vector<Record> got;
  for (;;) {
    auto next = reader.next();
    ASSERT_TRUE(next.has_value());
    if (!*next) break;
    got.push_back(std::move(**next));
  }
  EXPECT_EQ(got, expected);
}

// Returns the records read before the end or the first error; on an error, `error` holds it.
std::vector<Record> read_all(const std::string& text, OutputRecords output, std::optional<EngineError>& error) {
  testing::MemoryFile file(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  JournalReader reader(file, output);
  std::vector<Record> got;
  for (;;) {
    auto next = reader.next();
    if (!next.has_value()) {
      error = next.error();
      return got;
    }
    if (!*next) return got;
    got.push_back(std::move(**next));
  }
}

// Skipping the records of where the job wrote leaves every other record,
// in the writer's form or not, and still fails on bytes that are not UTF-8.
TEST(JournalLineScanTest, ReaderSkipsOnlyOutputRecordsWhenAsked) {
  const Record job{Record::Job{"j", "T", JobSpec{}}};
  const Record start{Record::SessionStart{"T"}};
  const Record file{Record::File{full_result()}};
  // Eight lines, including a started record with reordered keys, which the variant check must
  // catch, and a line with two record keys, which is caught by its prefix.
  const std::string text = line_of(job) + "\n" + line_of(Record{Record::Started{"/s", "/d"}}) + "\n" +
                           line_of(Record{Record::Preexisting{SourceKind::Urls, {"/d"}}}) + "\n" +
                           line_of(Record{Record::CreatedDirs{{"/d"}}}) + "\n" + line_of(start) + "\n" +
                           R"({"dest":"/d","record":"started","source":"/s"})" + "\n" +
                           R"({"record":"started","record":"file","result":{}})" + "\n" + line_of(file) + "\n";
  std::optional<EngineError> error;
  // Skip keeps only the job, session start and file records.
  EXPECT_EQ(read_all(text, OutputRecords::Skip, error), (std::vector<Record>{job, start, file}));
  EXPECT_FALSE(error.has_value());
  // Read gives seven records, since the line with two record keys gives none.
  EXPECT_EQ(read_all(text, OutputRecords::Read, error).size(), 7u);

  (void)read_all(text + "{\"record\":\"started\",\"source\":\"/s\xff\",\"dest\":\"/d\"}", OutputRecords::Skip, error);
  EXPECT_EQ(error, EngineError::read_file("stream did not contain valid UTF-8"));
}

}  // namespace
}  // namespace vesk::job
