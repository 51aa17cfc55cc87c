#include "icloudproduction/zip_reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <vector>

#include "icloudproduction/zip_test_tools.h"
#include "icloudproduction/zip_writer.h"
#include "testing/temp_dir.h"

namespace vesk::icloudproduction::zip {
namespace {

using vesk::testing::read_file;
using vesk::testing::TempDir;
using vesk::testing::write_file;
using ziptest::read_all_entries;
using ziptest::run;
using ziptest::sample_data;
using ziptest::shell_quote;

platform::FileSystem& fs() { return platform::posix_file_system(); }

class ZipReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script_ = ziptest::write_zip_script(dir_.path());
    write_file(dir_ / "big.bin", sample_data(300000, 1));
    write_file(dir_ / "small.txt", "hello, archive\n");
    write_file(dir_ / "empty", "");
  }
  std::string py(const std::string& args) { return "python3 " + shell_quote(script_.string()) + " " + args; }
  std::string path(const char* name) { return shell_quote((dir_ / name).string()); }

  TempDir dir_;
  std::filesystem::path script_;
};

TEST_F(ZipReaderTest, ReadsEveryMethodAsRealToolsWriteIt) {
  const std::string big = read_file(dir_ / "big.bin");
  struct Case {
    std::string label;
    std::string command;  // makes dir/out.zip
    std::map<std::string, std::string> expected;
  };
  const std::string files = " big.bin=" + path("big.bin") + " sub/small.txt=" + path("small.txt") +
                            " empty=" + path("empty") + " folder/=x";
  const std::map<std::string, std::string> all = {
      {"big.bin", big}, {"sub/small.txt", "hello, archive\n"}, {"empty", ""}, {"folder/", "<folder>"}};
  std::vector<Case> cases;
  for (const char* method : {"stored", "deflate", "bzip2", "lzma", "zip64"}) {
    cases.push_back({std::string("python ") + method, py(std::string("zipfile ") + path("out.zip") + " " + method + files),
                     all});
  }
  cases.push_back({"zstd", py("raw " + path("out.zip") + " 93 zstd " + path("big.bin") + " big.bin"),
                   {{"big.bin", big}}});
  cases.push_back({"xz", py("raw " + path("out.zip") + " 95 xz " + path("big.bin") + " big.bin"),
                   {{"big.bin", big}}});
  for (const char* method : {"Deflate64", "BZip2", "LZMA", "Deflate"}) {
    cases.push_back({std::string("7z ") + method,
                     "cd " + shell_quote(dir_.path().string()) + " && 7z a -bd -bso0 -tzip -mm=" + method +
                         " out.zip big.bin small.txt >/dev/null",
                     {{"big.bin", big}, {"small.txt", "hello, archive\n"}}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(dir_ / "out.zip");
    ASSERT_EQ(run(c.command), 0) << c.label;
    EXPECT_EQ(read_all_entries(dir_ / "out.zip"), c.expected) << c.label;
  }
}

TEST_F(ZipReaderTest, DamagedDataIsAnErrorNotACrash) {
  ASSERT_EQ(run(py("zipfile " + path("good.zip") + " deflate big.bin=" + path("big.bin"))), 0);
  const std::string good = read_file(dir_ / "good.zip");
  const auto read_entry = [&](const std::string& bytes) -> std::string {
    write_file(dir_ / "bad.zip", bytes);
    auto reader = ZipReader::open(fs().open_read(dir_ / "bad.zip").value());
    if (!reader) return "open: " + reader.error();
    auto entry = reader->open_entry(0);
    if (!entry) return "entry: " + entry.error();
    std::vector<std::byte> buf(8192);
    for (;;) {
      auto n = entry->read(buf);
      if (!n) return "read: " + n.error();
      if (*n == 0) return "ok";
    }
  };
  EXPECT_EQ(read_entry(good), "ok");
  std::string flipped = good;
  flipped[200] = static_cast<char>(flipped[200] ^ 0x55);  // inside the deflate data
  EXPECT_NE(read_entry(flipped), "ok");
  EXPECT_EQ(read_entry(good.substr(0, 10)), "open: invalid ZIP archive: too small");
  EXPECT_EQ(read_entry(std::string(100, 'x')), "open: invalid ZIP archive: no end of central directory");

  // The central directory's sizes and offsets point outside the file.
  const std::size_t end = good.rfind("PK\x05\x06");
  ASSERT_NE(end, std::string::npos);
  std::string far = good;
  far[end + 16] = '\xff';
  far[end + 19] = '\x7f';
  EXPECT_EQ(read_entry(far), "open: invalid ZIP archive: central directory out of bounds");
  const std::size_t central = good.find("PK\x01\x02");
  std::string offset = good;
  for (int i = 0; i < 4; ++i) offset[central + 42 + i] = '\xfe';
  EXPECT_EQ(read_entry(offset), "entry: invalid ZIP archive: local header out of bounds");
  std::string csize = good;
  for (int i = 0; i < 4; ++i) csize[central + 20 + i] = '\x7e';
  EXPECT_EQ(read_entry(csize), "entry: invalid ZIP archive: entry data out of bounds");
  std::string crc = good;
  crc[central + 16] = static_cast<char>(crc[central + 16] ^ 1);
  EXPECT_EQ(read_entry(crc), "read: CRC-32 mismatch");
  std::string usize = good;
  usize[central + 24] = static_cast<char>(usize[central + 24] + 1);
  EXPECT_NE(read_entry(usize), "ok");

  // Random damage anywhere: errors or success, never a crash (ASan watches).
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::string bytes = good;
    for (int k = 0; k < 4; ++k) bytes[rng() % bytes.size()] = static_cast<char>(rng());
    (void)read_entry(bytes);
  }
}

// Every method refuses data that goes on past the entry's recorded size,
// LZMA with its end marker too (it must not stop quietly at the size).
TEST_F(ZipReaderTest, DataLargerThanTheRecordedSizeIsRefusedByEveryMethod) {
  for (const char* method : {"stored", "deflate", "bzip2", "lzma"}) {
    SCOPED_TRACE(method);
    std::filesystem::remove(dir_ / "shrunk.zip");
    ASSERT_EQ(run(py(std::string("shrunk ") + path("shrunk.zip") + " " + method + " " + path("big.bin"))), 0);
    auto reader = ZipReader::open(fs().open_read(dir_ / "shrunk.zip").value());
    ASSERT_TRUE(reader.has_value()) << reader.error();
    auto entry = reader->open_entry(0);
    ASSERT_TRUE(entry.has_value()) << entry.error();
    std::vector<std::byte> buf(8192);
    std::string error;
    for (;;) {
      auto n = entry->read(buf);
      if (!n) {
        error = n.error();
        break;
      }
      if (*n == 0) break;
    }
    EXPECT_EQ(error, "entry data is larger than its recorded size");
  }
}

// LZMA data without its end marker ends at the recorded size, also when the
// entry's flags announce a marker that its writer left out.
TEST_F(ZipReaderTest, LzmaWithoutItsEndMarkerEndsAtTheRecordedSize) {
  const std::string big = read_file(dir_ / "big.bin");
  ASSERT_EQ(run("cd " + shell_quote(dir_.path().string()) +
                " && 7z a -bd -bso0 -tzip -mm=LZMA:eos=off plain.zip big.bin >/dev/null"),
            0);
  std::string bytes = read_file(dir_ / "plain.zip");
  const std::size_t central = bytes.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  ASSERT_EQ(bytes[6] & 2, 0);  // no marker announced
  EXPECT_EQ(read_all_entries(dir_ / "plain.zip"), (std::map<std::string, std::string>{{"big.bin", big}}));
  bytes[6] = static_cast<char>(bytes[6] | 2);
  bytes[central + 8] = static_cast<char>(bytes[central + 8] | 2);
  write_file(dir_ / "announced.zip", bytes);
  EXPECT_EQ(read_all_entries(dir_ / "announced.zip"), (std::map<std::string, std::string>{{"big.bin", big}}));
}

// The writer's archives read back in 7z, Python's zipfile and our reader.
TEST_F(ZipReaderTest, WriterArchivesReadBackEverywhere) {
  const std::string big = read_file(dir_ / "big.bin");
  {
    auto out = fs().open_write(dir_ / "ours.zip", platform::CreateMode::New).value();
    ZipWriter w(*out, dos_from_unix_seconds(1709214358));
    ASSERT_TRUE(w.add_folder("sub/").has_value());
    ASSERT_TRUE(w.start_file("sub/big.bin", big.size()).has_value());
    ASSERT_TRUE(w.write(std::as_bytes(std::span(big.data(), 100))).has_value());
    ASSERT_TRUE(w.write(std::as_bytes(std::span(big.data() + 100, big.size() - 100))).has_value());
    ASSERT_TRUE(w.start_file("caf\xc3\xa9.txt", 5).has_value());
    ASSERT_TRUE(w.write(std::as_bytes(std::span("hello", 5))).has_value());
    ASSERT_TRUE(w.start_file("empty", 0).has_value());
    ASSERT_TRUE(w.finish().has_value());
  }
  EXPECT_EQ(run("7z t -bd -bso0 " + path("ours.zip")), 0);
  EXPECT_EQ(run(py("check " + path("ours.zip")) + " >/dev/null"), 0);
  EXPECT_EQ(read_all_entries(dir_ / "ours.zip"),
            (std::map<std::string, std::string>{
                {"sub/", "<folder>"}, {"sub/big.bin", big}, {"caf\xc3\xa9.txt", "hello"}, {"empty", ""}}));
}

TEST_F(ZipReaderTest, WriterUsesZip64RecordsPastSixtyFiveThousandEntries) {
  constexpr int kEntries = 70000;
  {
    auto out = fs().open_write(dir_ / "many.zip", platform::CreateMode::New).value();
    ZipWriter w(*out, dos_from_unix_seconds(1709214358));
    for (int i = 0; i < kEntries; ++i) {
      const std::string data = std::to_string(i);
      ASSERT_TRUE(w.start_file("f" + data, data.size()).has_value());
      ASSERT_TRUE(w.write(std::as_bytes(std::span(data.data(), data.size()))).has_value());
    }
    ASSERT_TRUE(w.finish().has_value());
  }
  EXPECT_EQ(run(py("check " + path("many.zip")) + " >/dev/null"), 0);
  auto reader = ZipReader::open(fs().open_read(dir_ / "many.zip").value());
  ASSERT_TRUE(reader.has_value()) << reader.error();
  ASSERT_EQ(reader->size(), std::size_t{kEntries});
  EXPECT_EQ(reader->entry(kEntries - 1).name, "f69999");
  std::vector<std::byte> buf(16);
  auto entry = reader->open_entry(kEntries - 1).value();
  EXPECT_EQ(entry.read(buf).value(), 5u);
  EXPECT_EQ(entry.read(buf).value(), 0u);
}

}  // namespace
}  // namespace vesk::icloudproduction::zip
