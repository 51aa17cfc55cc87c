/*
 * Checks the ZIP reader against archives from three sources: outside tools (Python's zipfile
 * through a helper script, and 7z), the project's ZipWriter, and raw_zip, which lays headers out
 * byte by byte. The fixture writes sample files into a temporary folder, and each case builds an
 * archive with a shell command and compares every entry's decoded data with an expected map, where
 * a folder is expected as "<folder>". Damage tests patch known header offsets of a good archive
 * and check the error text of the stage that fails: open, open_entry or read. Further tests cover
 * 16-bit entry counts, folder detection and ZIP64 locator bytes hidden in comments.
 */
#include "icloudproduction/zip_reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <vector>

#include "icloudproduction/zip_test_tools.h"
#include "icloudproduction/zip_writer.h"
#include "testing/memory_file.h"
#include "testing/temp_dir.h"

namespace vesk::icloudproduction::zip {
namespace {

using vesk::testing::read_file;
using vesk::testing::TempDir;
using vesk::testing::write_file;
using ziptest::RawEntry;
using ziptest::raw_zip;
using ziptest::read_all_entries;
using ziptest::run;
using ziptest::sample_data;
using ziptest::shell_quote;

// The POSIX file system, for tests that write an archive to disk and open it from there.
platform::FileSystem& fs() { return platform::posix_file_system(); }

// The archive `bytes` opened from memory; `bytes` must outlive the reader.
Result<ZipReader, std::string> open_bytes(const std::string& bytes) {
  return ZipReader::open(
      std::make_unique<vesk::testing::MemoryFile>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// A RawEntry with the given attributes and host, its last field left empty; e.g. made_by 0x0314
// puts host 3 in the high byte, which is_folder_entry reads as Unix.
RawEntry attributed(std::string name, std::string data, std::uint32_t attributes, std::uint16_t made_by) {
  return RawEntry{std::move(name), std::move(data), attributes, made_by, {}};
}

// Names f0, f1, … with empty data keep even huge archives small; 65537 of them wrap a 16-bit count
// to 1.
std::vector<RawEntry> numbered_entries(std::size_t count) {
  std::vector<RawEntry> entries(count);
  for (std::size_t i = 0; i < count; ++i) entries[i].name = "f" + std::to_string(i);
  return entries;
}

// The 20 bytes of a ZIP64 end record locator naming a record at `offset`.
std::string zip64_locator(std::uint64_t offset) {
  // Signature, the disk holding the record (0), the record's 64-bit offset, and the disk count
  // (1): 4 + 4 + 8 + 4 = 20 bytes.
  std::string out;
  put32(out, kZip64LocatorSig);
  put32(out, 0);
  put64(out, offset);
  put32(out, 1);
  return out;
}

class ZipReaderTest : public ::testing::Test {
 protected:
  // Each test gets fresh inputs: big.bin, 300000 bytes of sample data so the compressed methods
  // have real work, a short text file, and a zero-length file.
  void SetUp() override {
    script_ = ziptest::write_zip_script(dir_.path());
    write_file(dir_ / "big.bin", sample_data(300000, 1));
    write_file(dir_ / "small.txt", "hello, archive\n");
    write_file(dir_ / "empty", "");
  }
  // Every path reaches the shell through shell_quote, as does the script's own path.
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
  // The script's zipfile mode adds a folder entry "folder/" (its source "x" is unused for a
  // folder) and the nested name sub/small.txt.
  for (const char* method : {"stored", "deflate", "bzip2", "lzma", "zip64"}) {
    cases.push_back({std::string("python ") + method, py(std::string("zipfile ") + path("out.zip") + " " + method + files),
                     all});
  }
  // Methods 93 and 95 (Zstandard, XZ) go through the script's raw mode, which writes a single
  // entry.
  cases.push_back({"zstd", py("raw " + path("out.zip") + " 93 zstd " + path("big.bin") + " big.bin"),
                   {{"big.bin", big}}});
  cases.push_back({"xz", py("raw " + path("out.zip") + " 95 xz " + path("big.bin") + " big.bin"),
                   {{"big.bin", big}}});
  // 7z runs inside the temporary folder, so the stored names carry no folder part.
  for (const char* method : {"Deflate64", "BZip2", "LZMA", "Deflate"}) {
    cases.push_back({std::string("7z ") + method,
                     "cd " + shell_quote(dir_.path().string()) + " && 7z a -bd -bso0 -tzip -mm=" + method +
                         " out.zip big.bin small.txt >/dev/null",
                     {{"big.bin", big}, {"small.txt", "hello, archive\n"}}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Removing out.zip first keeps a command that fails to write it from letting the previous
    // case's archive be read.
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
  // Flipping bits of compressed data must give some error: from the decoder, a size check, or the
  // CRC.
  flipped[200] = static_cast<char>(flipped[200] ^ 0x55);  // inside the deflate data
  EXPECT_NE(read_entry(flipped), "ok");
  EXPECT_EQ(read_entry(good.substr(0, 10)), "open: invalid ZIP archive: too small");
  EXPECT_EQ(read_entry(std::string(100, 'x')), "open: invalid ZIP archive: no end of central directory");

  // The central directory's sizes and offsets point outside the file.
  const std::size_t end = good.rfind("PK\x05\x06");
  ASSERT_NE(end, std::string::npos);
  // Bytes 16 to 19 of the end record hold the central directory offset; little-endian 0x7f…ff is
  // at least 0x7f000000, far past the file, yet not 0xffffffff, so no ZIP64 lookup intervenes.
  std::string far = good;
  far[end + 16] = '\xff';
  far[end + 19] = '\x7f';
  EXPECT_EQ(read_entry(far), "open: invalid ZIP archive: central directory out of bounds");
  const std::size_t central = good.find("PK\x01\x02");
  std::string offset = good;
  // Offset 42 of a central header is the local header offset; 0xfefefefe stays below all ones, so
  // no ZIP64 extra is required, and open succeeds while open_entry fails.
  for (int i = 0; i < 4; ++i) offset[central + 42 + i] = '\xfe';
  EXPECT_EQ(read_entry(offset), "entry: invalid ZIP archive: local header out of bounds");
  std::string csize = good;
  // Offset 20 is the compressed size; 0x7e7e7e7e lets the local header read but puts the data end
  // past the file.
  for (int i = 0; i < 4; ++i) csize[central + 20 + i] = '\x7e';
  EXPECT_EQ(read_entry(csize), "entry: invalid ZIP archive: entry data out of bounds");
  std::string crc = good;
  // Offset 16 is the CRC-32; flipping one bit leaves the data intact, so only the final check of
  // read fails.
  crc[central + 16] = static_cast<char>(crc[central + 16] ^ 1);
  EXPECT_EQ(read_entry(crc), "read: CRC-32 mismatch");
  std::string usize = good;
  // Raising the uncompressed size's low byte may wrap it, so the recorded size ends up larger or
  // smaller; only a failure is asserted.
  usize[central + 24] = static_cast<char>(usize[central + 24] + 1);
  EXPECT_NE(read_entry(usize), "ok");

  // Random damage anywhere: errors or success, never a crash (ASan watches).
  std::mt19937 rng(7);
  // A fixed seed makes the 300 rounds of four random bytes reproduce on every run.
  for (int round = 0; round < 300; ++round) {
    std::string bytes = good;
    for (int k = 0; k < 4; ++k) bytes[rng() % bytes.size()] = static_cast<char>(rng());
    (void)read_entry(bytes);
  }
}

// Every method refuses data that goes on past the entry's recorded size,
// LZMA with its end marker too (it must not stop quietly at the size).
TEST_F(ZipReaderTest, DataLargerThanTheRecordedSizeIsRefusedByEveryMethod) {
  // The script's shrunk mode records a size below the entry's data; every method must end with the
  // size error, not a quiet stop or a CRC error.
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
    // An empty error means the reader reached its end without complaint, which this expectation
    // then reports.
    EXPECT_EQ(error, "entry data is larger than its recorded size");
  }
}

// LZMA data without its end marker ends at the recorded size, also when the
// entry's flags announce a marker that its writer left out.
TEST_F(ZipReaderTest, LzmaWithoutItsEndMarkerEndsAtTheRecordedSize) {
  const std::string big = read_file(dir_ / "big.bin");
  // eos=off makes 7z write LZMA data without its end marker.
  ASSERT_EQ(run("cd " + shell_quote(dir_.path().string()) +
                " && 7z a -bd -bso0 -tzip -mm=LZMA:eos=off plain.zip big.bin >/dev/null"),
            0);
  std::string bytes = read_file(dir_ / "plain.zip");
  const std::size_t central = bytes.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  // The archive opens with the first local header, whose flags sit at offset 6; bit 1 announces
  // the LZMA end marker.
  ASSERT_EQ(bytes[6] & 2, 0);  // no marker announced
  EXPECT_EQ(read_all_entries(dir_ / "plain.zip"), (std::map<std::string, std::string>{{"big.bin", big}}));
  // The bit is set in both the local flags and the central flags (central offset 8), so the two
  // headers agree.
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
    // The data arrives in two writes, 100 bytes then the rest, so a file written in pieces is
    // covered.
    ASSERT_TRUE(w.write(std::as_bytes(std::span(big.data(), 100))).has_value());
    ASSERT_TRUE(w.write(std::as_bytes(std::span(big.data() + 100, big.size() - 100))).has_value());
    ASSERT_TRUE(w.start_file("caf\xc3\xa9.txt", 5).has_value());
    ASSERT_TRUE(w.write(std::as_bytes(std::span("hello", 5))).has_value());
    // A file announced with size 0 and no write before finish.
    ASSERT_TRUE(w.start_file("empty", 0).has_value());
    ASSERT_TRUE(w.finish().has_value());
  }
  // 7z's t command tests the whole archive; the script's check mode must also accept it.
  EXPECT_EQ(run("7z t -bd -bso0 " + path("ours.zip")), 0);
  EXPECT_EQ(run(py("check " + path("ours.zip")) + " >/dev/null"), 0);
  EXPECT_EQ(read_all_entries(dir_ / "ours.zip"),
            (std::map<std::string, std::string>{
                {"sub/", "<folder>"}, {"sub/big.bin", big}, {"caf\xc3\xa9.txt", "hello"}, {"empty", ""}}));
}

TEST_F(ZipReaderTest, WriterUsesZip64RecordsPastSixtyFiveThousandEntries) {
  // 70000 entries exceed the 65535 an end record can count, so the writer needs ZIP64 records.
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
  // The last entry holds "69999", 5 bytes; the next read returns 0 after the size and CRC checks
  // pass.
  EXPECT_EQ(entry.read(buf).value(), 5u);
  EXPECT_EQ(entry.read(buf).value(), 0u);
}

// Writers without ZIP64 keep the entry count in 16 bits, wrapped or
// saturated past 65,535: the entries are the headers the central directory
// holds. A count that no 16-bit form explains refuses the archive, so that
// a part of it is never taken for the whole.
TEST(ZipReaderCountTest, EntriesAreTheCentralDirectorysHeadersNotTheWrappedCount) {
  // 65537 headers: with no recorded count raw_zip stores 65537 mod 65536 = 1; saturated 0xffff is
  // accepted since 65537 ≥ 65535; 2 fits neither form; three headers under 2, 4 or 0xffff are
  // refused because the count is exact.
  const std::vector<RawEntry> many = numbered_entries(65537);
  const std::vector<RawEntry> three = numbered_entries(3);
  struct Case {
    const char* label;
    const std::vector<RawEntry>& entries;
    std::optional<std::uint16_t> recorded;  // nothing: the count modulo 65,536
    std::string expected;                   // the entry count read, or the error
  };
  const Case cases[] = {
      {"wrapped to 1", many, std::nullopt, "65537"},
      {"saturated", many, 0xffff, "65537"},
      {"exact", three, std::nullopt, "3"},
      {"wrapped to neither", many, 2,
       "invalid ZIP archive: the central directory holds 65537 entries, its end record counts 2"},
      {"one fewer", three, 2, "invalid ZIP archive: the central directory holds 3 entries, its end record counts 2"},
      {"one more", three, 4, "invalid ZIP archive: the central directory holds 3 entries, its end record counts 4"},
      {"saturated but fewer", three, 0xffff,
       "invalid ZIP archive: the central directory holds 3 entries, its end record counts 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string bytes = raw_zip(c.entries, c.recorded);
    auto reader = open_bytes(bytes);
    EXPECT_EQ(reader ? std::to_string(reader->size()) : reader.error(), c.expected);
    // Only cases that read every header go on; the last entry's empty data must read to 0 at once.
    if (!reader || reader->size() != c.entries.size()) continue;
    const std::size_t last = reader->size() - 1;
    EXPECT_EQ(reader->entry(last).name, c.entries[last].name);
    auto entry = reader->open_entry(last);
    ASSERT_TRUE(entry.has_value()) << entry.error();
    std::vector<std::byte> buf(16);
    EXPECT_EQ(entry->read(buf).value(), 0u);
  }
}

TEST(ZipReaderFolderTest, FoldersByTheirNameOrByTheirAttributesWhenTheyHoldNoData) {
  // The high byte is the host (0 MS-DOS, 3 Unix, 10 NTFS); the low byte 0x14 is a version.
  constexpr std::uint16_t kDos = 0x0014;
  constexpr std::uint16_t kUnix = 0x0314;
  constexpr std::uint16_t kNtfs = 0x0a14;
  struct Case {
    RawEntry entry;
    bool folder;
  };
  // The DOS bit counts on any host, a Unix mode only when the host is 3, and neither when the
  // entry holds data.
  const Case cases[] = {
      {attributed("named/", "", 0, kDos), true},
      {attributed("named\\", "", 0, kDos), true},
      {attributed("dos bit", "", 0x10, kDos), true},
      {attributed("dos bit on unix", "", (0100644u << 16) | 0x10, kUnix), true},
      {attributed("unix mode", "", 040755u << 16, kUnix), true},
      {attributed("unix mode and dos bit", "", (040755u << 16) | 0x10, kUnix), true},
      {attributed("unix mode from another host", "", 040755u << 16, kNtfs), false},
      {attributed("unix file", "", 0100644u << 16, kUnix), false},
      {attributed("unix link", "", 0120777u << 16, kUnix), false},
      {attributed("dos archive bit", "", 0x20, kDos), false},
      {attributed("dos bit with data", "data", 0x10, kDos), false},
      {attributed("unix mode with data", "data", 040755u << 16, kUnix), false},
  };
  std::vector<RawEntry> entries;
  for (const Case& c : cases) entries.push_back(c.entry);
  const std::string bytes = raw_zip(entries);
  auto reader = open_bytes(bytes);
  ASSERT_TRUE(reader.has_value()) << reader.error();
  ASSERT_EQ(reader->size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The parsed host and attributes must match what raw_zip wrote before the folder test means
    // anything.
    EXPECT_EQ(reader->entry(i).made_by, cases[i].entry.made_by) << cases[i].entry.name;
    EXPECT_EQ(reader->entry(i).external_attributes, cases[i].entry.external_attributes) << cases[i].entry.name;
    EXPECT_EQ(is_folder_entry(reader->entry(i)), cases[i].folder) << cases[i].entry.name;
  }
}

// The bytes just before the end record can be the tail of the last entry's
// comment that looks like a ZIP64 locator: it is followed only when a field
// of the end record is saturated, and only to a real ZIP64 record.
TEST(ZipReaderZip64Test, ALocatorIsFollowedOnlyWhenTheEndRecordNeedsIt) {
  struct Case {
    const char* label;
    std::size_t count;
    std::optional<std::uint16_t> recorded;
    std::uint64_t locator_offset;
  };
  // Without a recorded count nothing is saturated, so the locator is never read; with 65535
  // entries and 0xffff it is read, but offset 0 holds a local header, not a ZIP64 record, and the
  // huge offset fails the bounds check, so the end record stands.
  const Case cases[] = {
      {"out of bounds", 2, std::nullopt, 0xffffffffffff0000u},
      {"not a ZIP64 record", 2, std::nullopt, 0},
      {"saturated count, not a ZIP64 record", 65535, 0xffff, 0},
      {"saturated count, out of bounds", 65535, 0xffff, 0x7fffffffffffffffu},
  };
  const auto expect_read = [](const std::string& bytes, std::size_t count) {
    auto reader = open_bytes(bytes);
    ASSERT_TRUE(reader.has_value()) << reader.error();
    ASSERT_EQ(reader->size(), count);
    auto entry = reader->open_entry(count - 1);
    ASSERT_TRUE(entry.has_value()) << entry.error();
    std::vector<std::byte> buf(16);
    // The last entry holds "last", 4 bytes.
    EXPECT_EQ(entry->read(buf).value(), 4u);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<RawEntry> entries = numbered_entries(c.count);
    entries.back().data = "last";
    entries.back().comment = "a note " + zip64_locator(c.locator_offset);
    expect_read(raw_zip(entries, c.recorded), c.count);
  }

  // A whole ZIP64 record in the comment, with counts of its own, before an
  // end record that needs none.
  SCOPED_TRACE("a ZIP64 record in the comment");
  std::vector<RawEntry> entries = numbered_entries(2);
  entries.back().data = "last";
  std::string record;
  put32(record, kZip64EndSig);
  // The record's size field counts the bytes after its first 12; then two versions (45), two disk
  // numbers (0), 7 entries on this disk, 7 in total, a 1000-byte directory at offset 0.
  put64(record, kZip64EndSize - 12);
  put16(record, 45);
  put16(record, 45);
  put32(record, 0);
  put32(record, 0);
  put64(record, 7);
  put64(record, 7);
  put64(record, 1000);
  put64(record, 0);
  entries.back().comment = record + zip64_locator(0);
  std::string bytes = raw_zip(entries);
  // The comment is the last thing before the end record, so the record lies just before the
  // 20-byte locator.
  const std::size_t record_at = bytes.size() - kEndSize - kZip64LocatorSize - kZip64EndSize;
  ASSERT_EQ(bytes.substr(record_at, 4), "PK\x06\x06");
  std::string locator = zip64_locator(record_at);
  // Pointing the locator at the real record gives a valid locator and record pair; it is still
  // ignored because no end record field is saturated, so 2 entries are read rather than 7.
  bytes.replace(bytes.size() - kEndSize - kZip64LocatorSize, kZip64LocatorSize, locator);
  expect_read(bytes, 2);
}

}  // namespace
}  // namespace vesk::icloudproduction::zip
