/*
 * Checks the journal's record serialisation against fixed golden lines. Each Record variant is
 * turned into its exact JSON line by record_line and parsed back by parse_record_line, and the
 * round trip must give an equal record. The goldens pin key order, which absent fields are written
 * as null and which are left out, string escaping, and 64-bit extremes. A second test checks that
 * any record carrying a path that is not valid UTF-8 is refused with one fixed message instead of
 * being written.
 */
#include "job/journal_record.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace vesk::job {
namespace {

// The largest 64-bit value, 18446744073709551615. Sizes and times set to it must come back
// exactly, so they must be written as plain integers with no loss of precision.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A spec with every field set and two sources. The first is a URL with an expected hash and no
// CSV, the second a local folder with a CSV and no hash, so both arms of each optional appear in
// one line.
JobSpec full_spec() {
  JobSpec spec;
  spec.sources = {
      JobSource{"https://example.org/f.bin", ExpectedHash{HashAlgorithm::Blake3, "ABCDEF01"}, std::nullopt},
      JobSource{"C:\\Evidence", std::nullopt, std::filesystem::path("/cases/x-account-download-details.csv")},
  };
  spec.destination = "/mnt/dest";
  spec.algorithm = HashAlgorithm::Sha256;
  spec.hash_mode = HashMode::Full;
  spec.conflict_mode = ConflictMode::KeepBoth;
  spec.thread_speed = ThreadSpeed::Half;
  spec.move_files = true;
  spec.report_enabled = true;
  spec.report_path = "/reports/r.txt";
  return spec;
}

// A spec with no sources and nothing optional set, so its line holds an empty sources array and
// report_path as null.
JobSpec bare_spec() {
  JobSpec spec;
  spec.destination = "d";
  spec.algorithm = HashAlgorithm::Md5;
  spec.hash_mode = HashMode::NoHash;
  spec.conflict_mode = ConflictMode::KeepNewer;
  spec.thread_speed = ThreadSpeed::Slow;
  return spec;
}

// A result with only its paths and "N/A" hashes set. Every other field keeps its default, which
// fixes the zeros, falses and nulls of the first "file" golden.
FileCopyResult bare_result() {
  FileCopyResult r;
  r.source_path = "/src/a.txt";
  r.dest_path = "/dst/a.txt";
  r.src_hash = r.dest_hash = "N/A";
  return r;
}

// A result with every field set, its size and copy time at kMax, and texts that hold spaces,
// parentheses, semicolons and colons.
FileCopyResult full_result() {
  FileCopyResult r;
  r.source_path = "C:\\Evidence\\a.txt";
  r.dest_path = "/dst/a.txt";
  r.file_size = kMax;
  r.src_hash = "ab12";
  r.dest_hash = "ab12";
  r.verified = true;
  r.skipped = true;
  r.skip_reason = "destination verified (hash match)";
  r.error = "Hash mismatch!";
  r.copy_time_ms = kMax;
  r.metadata_error = "could not set times";
  r.apple_hash = "AB12";
  r.src_matches_apple = true;
  r.dest_matches_apple = false;
  r.full_chain_verified = false;
  r.apple_hash_missing = true;
  r.moved = true;
  r.move_error = "verification failed after move; could not return file to source: x";
  return r;
}

// One case: a record and the exact line it must become. One expected line uses the raw-string
// delimiter j because its text holds a closing parenthesis followed by a quote, which would end a
// plain raw string early.
struct Golden {
  Record record;
  std::string line;  // without its line feed
};

std::vector<Golden> goldens() {
  return {
      {Record{Record::Job{"20240501-093015-0a1f", "2024-05-01 09:30:15", full_spec()}},
       R"({"record":"job","id":"20240501-093015-0a1f","created_at":"2024-05-01 09:30:15","spec":{"sources":[)"
       R"({"location":"https://example.org/f.bin","expected_hash":["Blake3","ABCDEF01"],"icloud_csv":null},)"
       R"({"location":"C:\\Evidence","expected_hash":null,"icloud_csv":"/cases/x-account-download-details.csv"}],)"
       R"("destination":"/mnt/dest","algorithm":"Sha256","hash_mode":"Full","conflict_mode":"KeepBoth",)"
       R"("thread_speed":"Half","move_files":true,"report_enabled":true,"report_path":"/reports/r.txt"}})"},
      {Record{Record::Job{"20240501-093015-ffff", "2024-05-01 09:30:15", bare_spec()}},
       R"({"record":"job","id":"20240501-093015-ffff","created_at":"2024-05-01 09:30:15","spec":{"sources":[],)"
       R"("destination":"d","algorithm":"Md5","hash_mode":"NoHash","conflict_mode":"KeepNewer",)"
       R"("thread_speed":"Slow","move_files":false,"report_enabled":false,"report_path":null}})"},
      {Record{Record::SessionStart{"2024-05-01 09:30:16"}}, R"({"record":"session_start","at":"2024-05-01 09:30:16"})"},
      {Record{Record::Started{"/src/tab\there\x01"
                              "\x7f\"q\"\\back/Ünï.txt",
                              "/dst/ファイル.txt"}},
       R"({"record":"started","source":"/src/tab\there\u0001)"
       "\x7f"
       R"(\"q\"\\back/Ünï.txt","dest":"/dst/ファイル.txt"})"},
      {Record{Record::Started{"/src/a.txt", "/dst/a.txt", std::string(64, 'e'), kMax}},
       R"({"record":"started","source":"/src/a.txt","dest":"/dst/a.txt","digest":")" + std::string(64, 'e') +
           R"(","size":18446744073709551615})"},
      {Record{Record::Started{"/src/a.txt", "/dst/a.txt", std::nullopt, 0}},
       R"({"record":"started","source":"/src/a.txt","dest":"/dst/a.txt","size":0})"},
      {Record{Record::Preexisting{SourceKind::Urls, {"/d/a", "/d/b"}}},
       R"({"record":"preexisting","kind":"urls","dests":["/d/a","/d/b"]})"},
      {Record{Record::Preexisting{SourceKind::Local, {}}}, R"({"record":"preexisting","kind":"local","dests":[]})"},
      {Record{Record::Preexisting{SourceKind::Local, {"/d/a"}, FolderIdentity{2049, 18446744073709551615u}}},
       R"({"record":"preexisting","kind":"local","dests":["/d/a"],"dest_device":2049,)"
       R"("dest_inode":18446744073709551615,"dest_fs_type":null,"dest_generation":null})"},
      {Record{Record::Preexisting{SourceKind::Local, {},
                                  FolderIdentity{1797, 2, "fsid:0a1b2c3d4e5f6071", 1797401524978271938u,
                                                 "b2c4/2147483678", 61267, 4294967295u}}},
       R"({"record":"preexisting","kind":"local","dests":[],"dest_device":1797,"dest_inode":2,)"
       R"("dest_volume":"fsid:0a1b2c3d4e5f6071","dest_born_ns":1797401524978271938,"dest_mount":"b2c4/2147483678",)"
       R"("dest_fs_type":61267,"dest_generation":4294967295})"},
      {Record{Record::Preexisting{SourceKind::Local, {}, FolderIdentity{7, 9, "", 12, "", 1702057286}}},
       R"({"record":"preexisting","kind":"local","dests":[],"dest_device":7,"dest_inode":9,"dest_born_ns":12,)"
       R"("dest_fs_type":1702057286,"dest_generation":null})"},
      {Record{Record::CreatedDirs{{"/d/x", "/d/x/y"}}}, R"({"record":"created_dirs","dirs":["/d/x","/d/x/y"]})"},
      {Record{Record::Temporary{"/d/big.bin.partial-20240501-093015-ffff"}},
       R"({"record":"temporary","path":"/d/big.bin.partial-20240501-093015-ffff"})"},
      {Record{Record::File{bare_result()}},
       R"({"record":"file","result":{"source_path":"/src/a.txt","dest_path":"/dst/a.txt","file_size":0,)"
       R"("src_hash":"N/A","dest_hash":"N/A","verified":false,"skipped":false,"skip_reason":null,"error":null,)"
       R"("copy_time_ms":0,"metadata_error":null,"apple_hash":null,"src_matches_apple":null,)"
       R"("dest_matches_apple":null,"full_chain_verified":null,"apple_hash_missing":false,"moved":false,)"
       R"("move_error":null}})"},
      {Record{Record::File{full_result()}},
       R"({"record":"file","result":{"source_path":"C:\\Evidence\\a.txt","dest_path":"/dst/a.txt",)"
       R"("file_size":18446744073709551615,"src_hash":"ab12","dest_hash":"ab12","verified":true,"skipped":true,)"
       R"j("skip_reason":"destination verified (hash match)","error":"Hash mismatch!",)j"
       R"("copy_time_ms":18446744073709551615,"metadata_error":"could not set times","apple_hash":"AB12",)"
       R"("src_matches_apple":true,"dest_matches_apple":false,"full_chain_verified":false,)"
       R"("apple_hash_missing":true,"moved":true,)"
       R"("move_error":"verification failed after move; could not return file to source: x"}})"},
      {Record{Record::File{[] {
         // A result with a destination stamp. dest_stamp is absent from the plain result's line
         // and is written here as a four-number array whose third member is negative.
         FileCopyResult r = bare_result();
         r.dest_stamp = CopyStamp{kMax, 7, -1, 999'999'999};
         return r;
       }()}},
       R"({"record":"file","result":{"source_path":"/src/a.txt","dest_path":"/dst/a.txt","file_size":0,)"
       R"("src_hash":"N/A","dest_hash":"N/A","verified":false,"skipped":false,"skip_reason":null,"error":null,)"
       R"("copy_time_ms":0,"metadata_error":null,"apple_hash":null,"src_matches_apple":null,)"
       R"("dest_matches_apple":null,"full_chain_verified":null,"apple_hash_missing":false,"moved":false,)"
       R"("move_error":null,"dest_stamp":[18446744073709551615,7,-1,999999999]}})"},
      {Record{Record::SessionEnd{"2024-05-01 10:00:00", JobStatus::Interrupted, "Disk full\nretry", kMax}},
       R"({"record":"session_end","at":"2024-05-01 10:00:00","status":"interrupted","error":"Disk full\nretry",)"
       R"("elapsed_ms":18446744073709551615})"},
      {Record{Record::SessionEnd{"2024-05-01 10:00:00", JobStatus::Completed, std::nullopt, 0}},
       R"({"record":"session_end","at":"2024-05-01 10:00:00","status":"completed","error":null,"elapsed_ms":0})"},
      {Record{Record::Report{report::ReportMark{kMax, std::string(64, 'f'), true}}},
       R"({"record":"report","size":18446744073709551615,"blake3":")" + std::string(64, 'f') +
           R"(","growing":true})"},
      {Record{Record::Report{report::ReportMark{0, "0a", false}}},
       R"({"record":"report","size":0,"blake3":"0a","growing":false})"},
      {Record{Record::SourceRoot{"/evidence/ケース", FolderIdentity{2049, 18446744073709551615u}}},
       R"({"record":"source_root","path":"/evidence/ケース","src_device":2049,"src_inode":18446744073709551615,)"
       R"("src_fs_type":null,"src_generation":null})"},
      {Record{Record::SourceRoot{"/e", FolderIdentity{1797, 2, "fsid:0a1b", 12, "b2c4/7", 61267, 4294967295u}}},
       R"({"record":"source_root","path":"/e","src_device":1797,"src_inode":2,"src_volume":"fsid:0a1b",)"
       R"("src_born_ns":12,"src_mount":"b2c4/7","src_fs_type":61267,"src_generation":4294967295})"},
  };
}

// record_line must return the golden followed by one line feed. parse_record_line, given the line
// without it, must return a record equal to the original.
TEST(JournalRecordTest, GoldenLinesByteForByteAndBack) {
  for (const Golden& g : goldens()) {
    // Names the failing golden in any assertion message.
    SCOPED_TRACE(g.line);
    auto line = record_line(g.record);
    ASSERT_TRUE(line.has_value()) << line.error().message;
    EXPECT_EQ(*line, g.line + "\n");
    auto back = parse_record_line(g.line);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_TRUE(*back == g.record);
  }
}

// Each of the five records puts the same ill-formed path into a different path field, and all of
// them must fail with the same message.
TEST(JournalRecordTest, RecordWithPathThatIsNotUtf8CannotBeWritten) {
  const std::filesystem::path bad("/src/\xed\xa0\x80.txt");  // an encoded surrogate
  FileCopyResult result = bare_result();
  result.dest_path = bad;
  const Record records[] = {
      Record{Record::Started{bad, "/dst/ok"}},
      Record{Record::Started{"/src/ok", bad}},
      Record{Record::Preexisting{SourceKind::Local, {"/d/ok", bad}}},
      Record{Record::CreatedDirs{{bad}}},
      Record{Record::File{result}},
  };
  for (const Record& r : records) {
    auto line = record_line(r);
    // On an unexpected success, prints the line that was written.
    ASSERT_FALSE(line.has_value()) << *line;
    EXPECT_EQ(line.error().message, "path contains invalid UTF-8 characters");
  }
}

}  // namespace
}  // namespace vesk::job
