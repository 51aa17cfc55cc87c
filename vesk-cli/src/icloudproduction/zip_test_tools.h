// Test helpers for the archive tests: running real tools (python3's
// zipfile, 7z, zstd, xz) to make archives at test time, building archives
// byte by byte where no tool writes what a test needs, and reading archives
// back with this module's reader. Test-only; not thread safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk::icloudproduction::ziptest {

// Runs `command` through the shell; returns its exit status (-1 when it
// could not be run).
int run(const std::string& command);

// Single-quotes `text` for the shell.
std::string shell_quote(const std::string& text);

// Writes the archive-making script into `dir` and returns its path. Usage:
//   python3 SCRIPT zipfile OUT METHOD NAME=FILE...   (stored, deflate, bzip2, lzma, zip64)
//   python3 SCRIPT raw OUT METHOD_NUMBER TOOL FILE NAME  (data compressed by `TOOL -c FILE`)
//   python3 SCRIPT shrunk OUT METHOD FILE             (recorded size one byte short, CRC-32 to match)
//   python3 SCRIPT check OUT                          (zipfile.testzip; exit 0 when good)
std::filesystem::path write_zip_script(const std::filesystem::path& dir);

// Deterministic test data of `size` bytes that repeats at distances beyond
// 32 KiB, so that deflate64's long distances are used.
std::string sample_data(std::size_t size, unsigned seed);

// One entry of a hand-built archive, stored uncompressed.
struct RawEntry {
  std::string name;
  std::string data;
  std::uint32_t external_attributes = 0100644u << 16;  // a regular file's Unix mode
  std::uint16_t made_by = 0x0314;                      // host Unix, version 2.0
  std::string comment;
};

// The bytes of a ZIP archive holding `entries` as a writer without ZIP64
// makes it: 32-bit sizes and offsets, and the end record's 16-bit entry
// count taken modulo 65,536, or `recorded_count` when given.
std::string raw_zip(const std::vector<RawEntry>& entries, std::optional<std::uint16_t> recorded_count = std::nullopt);

// Every file entry of `archive` read with ZipReader, name -> data; fails the
// calling test on any error.
std::map<std::string, std::string> read_all_entries(const std::filesystem::path& archive);

}  // namespace vesk::icloudproduction::ziptest
