/*
 * Tests the journal reader through its path entry point: each case writes journal text to a
 * temporary file, reads it with read_journal and writes the records back with record_line, so a
 * case compares text with text. The fixture lines are in the writer's form and come back byte for
 * byte, and edit() derives damaged or varied lines from them. The cases cover the lines the reader
 * tolerates or skips, invalid UTF-8 failing the whole read, a bounded reader passing over long
 * lines without growing its buffer, and journals that cannot be opened.
 */
#include "job/journal_reader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/os_error.h"
#include "testing/memory_file.h"
#include "testing/temp_dir.h"

namespace vesk::job {
namespace {

// Each fixture is exactly what record_line writes for its record. The cases that expect
// lf(kStart), lf(kFile) and the like after a read and a write rely on this, so a change to the
// writer's form must change these lines too.
const std::string kStart = R"({"record":"session_start","at":"T"})";
const std::string kEnd = R"({"record":"session_end","at":"T","status":"completed","error":null,"elapsed_ms":5})";
const std::string kFile =
    R"({"record":"file","result":{"source_path":"/s","dest_path":"/d","file_size":7,"src_hash":"N/A",)"
    R"("dest_hash":"N/A","verified":true,"skipped":false,"skip_reason":null,"error":null,"copy_time_ms":3,)"
    R"("metadata_error":null,"apple_hash":null,"src_matches_apple":null,"dest_matches_apple":null,)"
    R"("full_chain_verified":null,"apple_hash_missing":false,"moved":false,"move_error":null}})";
// One source that carries an expected hash, the field the expected_hash and source cases edit.
const std::string kJob =
    R"({"record":"job","id":"20240501-093015-0a1f","created_at":"T","spec":{"sources":[)"
    R"({"location":"https://h/f","expected_hash":["Md5","ABC"],"icloud_csv":null}],"destination":"/dst",)"
    R"("algorithm":"Sha256","hash_mode":"Full","conflict_mode":"Skip","thread_speed":"Full",)"
    R"("move_files":false,"report_enabled":false,"report_path":null}})";
const std::string kDirs = R"({"record":"created_dirs","dirs":["/a","/b"]})";

// `text` with its one occurrence of `from` replaced by `to`.
std::string edit(const std::string& text, const std::string& from, const std::string& to) {
  // An absent `from` is a mistake in the test itself. The expectation names the pattern, and
  // returning `text` unchanged avoids calling replace at npos, which would throw.
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at == std::string::npos) return text;
  std::string out = text;
  out.replace(at, from.size(), to);
  return out;
}

std::string lf(const std::string& line) { return line + "\n"; }

// Goes through a real file in a temporary folder and the POSIX file system, so every case
// exercises the path overload of read_journal, including its open.
Result<std::vector<Record>> read_text(const std::string& contents) {
  testing::TempDir dir;
  testing::write_file(dir / "j.jsonl", contents);
  return read_journal(platform::posix_file_system(), dir / "j.jsonl");
}

// The records of `contents` written back in the writer's form.
std::string reread(const std::string& contents) {
  auto records = read_text(contents);
  if (!records.has_value()) return "read failed: " + engine_error_text(records.error());
  std::string out;
  for (const Record& r : *records) out += record_line(r).value();
  return out;
}

TEST(JournalReaderTest, ToleratesAndSkipsLinesAsTheFormatSays) {
  // Status words are matched in exact lower case, so this variant makes the line unreadable.
  const std::string edited_end = edit(kEnd, R"("status":"completed")", R"("status":"Completed")");
  // Each case gives the journal text and what reread turns it into. A tolerated line shows in its
  // writer's form (CR LF dropped, missing optional fields filled in, keys back in writing order),
  // and a skipped line shows as nothing. Worked bounds: elapsed_ms of 18446744073709551615 reads,
  // while one more, or -0, does not; dest_device and dest_inode given as null read as no identity
  // at all.
  const struct {
    const char* name;
    std::string contents;
    std::string expected;
  } cases[] = {
      {"lf", lf(kStart) + lf(kEnd), lf(kStart) + lf(kEnd)},
      {"crlf", kStart + "\r\n" + kEnd + "\r\n", lf(kStart) + lf(kEnd)},
      {"final line without lf", lf(kStart) + kEnd, lf(kStart) + lf(kEnd)},
      {"cut final line", lf(kStart) + kEnd.substr(0, 30), lf(kStart)},
      {"cut line in the middle", lf(kStart) + lf(kFile.substr(0, 90)) + lf(kEnd), lf(kStart) + lf(kEnd)},
      {"empty file", "", ""},
      {"empty and blank lines", "\n   \n\t\r\n" + lf(kEnd), lf(kEnd)},
      {"two objects on a line", lf(kStart + kStart) + lf(kEnd), lf(kEnd)},
      {"text after the object", lf(kStart + " x"), ""},
      {"white space around the object", " \t" + kStart + " \r\n", lf(kStart)},
      {"not an object", "[\"session_start\",\"T\"]\n\"x\"\nnull\n42\n", ""},
      {"record last", lf(R"({"at":"T","record":"session_start"})"), lf(kStart)},
      {"extra key", lf(R"({"record":"session_start","at":"T","extra":{"a":[1,{"b":null}],"a":2}})"), lf(kStart)},
      {"unknown key given twice", lf(R"({"record":"session_start","x":1,"at":"T","x":2})"), lf(kStart)},
      {"at twice", lf(R"({"record":"session_start","at":"T","at":"T"})"), ""},
      {"record twice", lf(R"({"record":"session_start","record":"session_start","at":"T"})"), ""},
      {"no record key", lf(R"({"at":"T"})"), ""},
      {"tag not a string", lf(R"({"record":1,"at":"T"})"), ""},
      {"tag with capital", lf(edit(kStart, "session_start", "Session_start")), ""},
      {"tag with hyphen", lf(edit(kStart, "session_start", "session-start")), ""},
      {"unknown tag", lf(edit(kStart, "session_start", "session")), ""},
      {"session_end without error", lf(edit(kEnd, R"("error":null,)", "")), lf(kEnd)},
      {"session_end without elapsed_ms", lf(edit(kEnd, R"(,"elapsed_ms":5)", "")), ""},
      {"status with capital", lf(edited_end), ""},
      {"elapsed_ms negative", lf(edit(kEnd, ":5}", ":-5}")), ""},
      {"elapsed_ms minus zero", lf(edit(kEnd, ":5}", ":-0}")), ""},
      {"elapsed_ms fraction", lf(edit(kEnd, ":5}", ":5.0}")), ""},
      {"elapsed_ms exponent", lf(edit(kEnd, ":5}", ":5e0}")), ""},
      {"elapsed_ms as text", lf(edit(kEnd, ":5}", ":\"5\"}")), ""},
      {"elapsed_ms 2^64", lf(edit(kEnd, ":5}", ":18446744073709551616}")), ""},
      {"elapsed_ms 2^64-1", lf(edit(kEnd, ":5}", ":18446744073709551615}")),
       lf(edit(kEnd, ":5}", ":18446744073709551615}"))},
      {"file", lf(kFile), lf(kFile)},
      {"file without moved", lf(edit(kFile, R"(,"moved":false)", "")), ""},
      {"file with verified twice", lf(edit(kFile, R"("verified":true,)", R"("verified":true,"verified":true,)")), ""},
      {"file without optional fields",
       lf(R"({"record":"file","result":{"source_path":"/s","dest_path":"/d","file_size":7,"src_hash":"N/A",)"
          R"("dest_hash":"N/A","verified":true,"skipped":false,"copy_time_ms":3,"apple_hash_missing":false,)"
          R"("moved":false}})"),
       lf(kFile)},
      {"file_size fraction", lf(edit(kFile, R"("file_size":7)", R"("file_size":7.5)")), ""},
      {"optional bool as text", lf(edit(kFile, R"("src_matches_apple":null)", R"("src_matches_apple":"true")")), ""},
      {"job", lf(kJob), lf(kJob)},
      {"job without report_path", lf(edit(kJob, R"(,"report_path":null)", "")), lf(kJob)},
      {"algorithm lower case", lf(edit(kJob, R"("Sha256")", R"("sha256")")), ""},
      {"conflict mode lower case", lf(edit(kJob, R"("Skip")", R"("skip")")), ""},
      {"expected_hash of one element", lf(edit(kJob, R"(["Md5","ABC"])", R"(["Md5"])")), ""},
      {"expected_hash of three elements", lf(edit(kJob, R"(["Md5","ABC"])", R"(["Md5","ABC","x"])")), ""},
      {"expected_hash unknown algorithm", lf(edit(kJob, R"(["Md5","ABC"])", R"(["Sha1","ABC"])")), ""},
      {"expected_hash digest not text", lf(edit(kJob, R"(["Md5","ABC"])", R"(["Md5",1])")), ""},
      {"source with only location", lf(edit(kJob, R"(,"expected_hash":["Md5","ABC"],"icloud_csv":null)", "")),
       lf(edit(kJob, R"(["Md5","ABC"])", "null"))},
      {"source without location", lf(edit(kJob, R"("location":"https://h/f",)", "")), ""},
      {"dirs", lf(kDirs), lf(kDirs)},
      {"dirs holding a number", lf(edit(kDirs, R"("/b")", "7")), ""},
      {"escaped lone surrogate", lf(edit(kDirs, R"("/b")", R"("/\ud800")")), ""},
      {"kind with capitals", lf(R"({"record":"preexisting","kind":"Urls","dests":[]})"), ""},
      {"destination identity in any order",
       lf(R"({"dest_inode":7,"record":"preexisting","dest_device":3,"kind":"local","dests":[]})"),
       lf(R"({"record":"preexisting","kind":"local","dests":[],"dest_device":3,"dest_inode":7,)"
          R"("dest_fs_type":null,"dest_generation":null})")},
      {"destination identity as null", lf(R"({"record":"preexisting","kind":"local","dests":[],"dest_device":null,)"
                                          R"("dest_inode":null})"),
       lf(R"({"record":"preexisting","kind":"local","dests":[]})")},
      {"destination device alone", lf(R"({"record":"preexisting","kind":"local","dests":[],"dest_device":3})"), ""},
      {"destination inode as text",
       lf(R"({"record":"preexisting","kind":"local","dests":[],"dest_device":3,"dest_inode":"7"})"), ""},
      {"destination parts in any order",
       lf(R"({"dest_mount":"b/1","dest_born_ns":5,"dest_volume":"uuid:A","dest_inode":7,"record":"preexisting",)"
          R"("dest_device":3,"kind":"local","dests":[]})"),
       lf(R"({"record":"preexisting","kind":"local","dests":[],"dest_device":3,"dest_inode":7,)"
          R"("dest_volume":"uuid:A","dest_born_ns":5,"dest_mount":"b/1","dest_fs_type":null,"dest_generation":null})")},
      {"destination type and generation in any order",
       lf(R"({"dest_generation":9,"dest_fs_type":61267,"dest_inode":7,"record":"preexisting","dest_device":3,)"
          R"("kind":"local","dests":[]})"),
       lf(R"({"record":"preexisting","kind":"local","dests":[],"dest_device":3,"dest_inode":7,"dest_fs_type":61267,)"
          R"("dest_generation":9})")},
      {"destination birth time as text",
       lf(R"({"record":"preexisting","kind":"local","dests":[],"dest_device":3,"dest_inode":7,"dest_born_ns":"5"})"),
       ""},
      {"destination generation as text",
       lf(R"({"record":"preexisting","kind":"local","dests":[],"dest_device":3,"dest_inode":7,"dest_generation":"9"})"),
       ""},
      {"bad lines among good ones", lf(kJob) + lf(kStart + ",") + lf(kFile) + "{\n" + lf(kEnd),
       lf(kJob) + lf(kFile) + lf(kEnd)},
  };
  // The case name follows a failure, since the expectation alone does not say which case broke.
  for (const auto& c : cases) {
    EXPECT_EQ(reread(c.contents), c.expected) << c.name;
  }
}

TEST(JournalReaderTest, InvalidUtf8AnywhereFailsTheWholeRead) {
  const EngineError expected = EngineError::read_file("stream did not contain valid UTF-8");
  // Over 9000 bytes, so after two of these lines the invalid bytes that follow lie well past the
  // start of the file.
  const std::string long_line = R"({"record":"started","source":")" + std::string(9000, 'a') + R"(","dest":"/d"})";
  // The invalid bytes sit on a line of their own, inside a string value, in a final line cut short
  // without a line feed, after two long lines, and in a line that is no record at all. Each
  // placement must give the same error.
  const std::string cases[] = {
      lf(kStart) + "\xff\n" + lf(kEnd),
      lf(kStart) + lf(edit(kEnd, "\"T\"", "\"T\xc3\"")),
      lf(kStart) + kEnd.substr(0, 20) + "\xe2\x82",
      lf(long_line) + lf(long_line) + "\xc0\xaf\n",
      "\xef\xbb\xbf" + lf(kStart) + lf("{\"x\":\"\xed\xa0\x80\"}"),
  };
  for (const std::string& contents : cases) {
    auto r = read_text(contents);
    // The size identifies the failing case without printing its invalid bytes.
    ASSERT_FALSE(r.has_value()) << contents.size();
    EXPECT_EQ(r.error(), expected);
    // The error's text carries engine_error_text's prefix before the reason.
    EXPECT_EQ(engine_error_text(r.error()), "Failed to read file: stream did not contain valid UTF-8");
  }

  // A character cut in two by the read buffer is still one character.
  std::string straddling = R"({"record":"started","source":")";
  // Worked sizes: the first line, the frame and the run of 'a' together end at file offset 8191,
  // so the two bytes of é sit at offsets 8191 and 8192, across what the test takes as the end of
  // one read. The line must still read back whole.
  straddling += std::string(8191 - lf(kStart).size() - straddling.size(), 'a') + "é" + R"(","dest":"/d"})";
  EXPECT_EQ(reread(lf(kStart) + lf(straddling)), lf(kStart) + lf(straddling));
}

// A MemoryFile that notes the largest read it was asked for: the size of the
// reader's buffer.
class WidestReadFile final : public platform::ReadableFile {
 public:
  explicit WidestReadFile(const std::string& text)
      : file_(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) {}
  // Only read() records the span it is asked to fill; read_at and size pass straight through, so
  // the bound check counts only the reader's sequential reads.
  platform::OsResult<std::size_t> read(std::span<std::byte> buf) override {
    widest = std::max(widest, buf.size());
    return file_.read(buf);
  }
  platform::OsResult<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buf) override {
    return file_.read_at(offset, buf);
  }
  platform::OsResult<std::uint64_t> size() override { return file_.size(); }
  std::size_t widest = 0;

 private:
  testing::MemoryFile file_;
};

// A journal line of 300 MB once took a listing 1.3 GB: a bounded reader
// passes over a longer line without holding it, and reads the lines around
// it as ever.
TEST(JournalReaderTest, ALineLongerThanTheBoundIsSkippedWithoutBeingHeld) {
  // Worked lines: at_bound is exactly kBound bytes (262144) and is read, so a line of max_line
  // bytes stays within the bound. over runs past 1 MiB and over + over past 2 MiB, and a bounded
  // reader skips both.
  constexpr std::size_t kBound = 256 * 1024;
  const std::string started = R"({"record":"started","source":"/s","dest":"/d"})";
  const std::string start_frame = R"({"record":"session_start","at":""})";
  const std::string at_bound = R"({"record":"session_start","at":")" + std::string(kBound - start_frame.size(), 'T') +
                               R"("})";
  ASSERT_EQ(at_bound.size(), kBound);
  const std::string over = R"({"record":"started","source":")" + std::string(4 * kBound, 'a') + R"(","dest":"/d"})";
  // The text ends in an over that has no line feed. Unbounded, over reads as a Started record,
  // while over + over is dropped either way, because it holds two objects on one line.
  const std::string text = lf(kStart) + lf(over) + lf(started) + lf(at_bound) + lf(over + over) + lf(kFile) + over;
  WidestReadFile file(text);
  JournalReader reader(file, OutputRecords::Read, kBound);
  std::string got;
  for (;;) {
    auto record = reader.next();
    ASSERT_TRUE(record.has_value()) << engine_error_text(record.error());
    if (!*record) break;
    got += record_line(**record).value();
  }
  EXPECT_EQ(got, lf(kStart) + lf(started) + lf(at_bound) + lf(kFile));
  // The widest read stays within twice the bound, although the skipped lines are four and eight
  // times as long.
  EXPECT_LE(file.widest, 2 * kBound);
  // Unbounded, the same journal is read whole.
  EXPECT_EQ(reread(text), lf(kStart) + lf(over) + lf(started) + lf(at_bound) + lf(kFile) + lf(over));
}

// A missing file gives ENOENT and a folder gives EISDIR. Each comes back as a read_file error that
// holds the OS error's text, with no records.
TEST(JournalReaderTest, FileThatCannotBeOpenedFailsWithTheOsError) {
  testing::TempDir dir;
  auto missing = read_journal(platform::posix_file_system(), dir / "none.jsonl");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), EngineError::read_file(OsError{ENOENT}.text()));
  auto folder = read_journal(platform::posix_file_system(), dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), EngineError::read_file(OsError{EISDIR}.text()));
}

}  // namespace
}  // namespace vesk::job
