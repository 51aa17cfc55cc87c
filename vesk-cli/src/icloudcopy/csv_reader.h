// CsvReader: a streaming reader of comma-separated files with a header row,
// in the dialect that Apple's production CSVs use: comma separator,
// double-quote quoting (a doubled quote inside a quoted field is one quote;
// quoted fields may hold commas and line ends), CR, LF or CR LF line ends,
// empty lines skipped, a UTF-8 byte-order mark at the start skipped, every
// cell valid UTF-8 and every record with the header's field count. Errors are
// texts ready to show. One reader is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/file_system.h"

namespace vesk::icloudcopy {

using CsvRecord = std::vector<std::string>;

class CsvReader {
 public:
  // Opens `path` for reading. Error: the system's error text.
  static Result<CsvReader, std::string> open(platform::FileSystem& fs, const std::filesystem::path& path);

  // Reads the header row: the first record that is not an empty line (no
  // fields at all for an empty file). Call once, before next_record.
  // Errors: I/O failures, invalid UTF-8, an unclosed quote.
  Result<CsvRecord, std::string> read_header();

  // The next data record, or nothing at the end of the file. Errors as for
  // read_header, and a record whose field count differs from the header's:
  // "CSV error: record {index} (line: {line}, byte: {offset}): found record
  // with {n} fields, but the previous record has {header n} fields", where
  // the header is record 0, lines count from 1 and the offset counts the
  // file's bytes from 0.
  Result<std::optional<CsvRecord>, std::string> next_record();

 private:
  explicit CsvReader(std::unique_ptr<platform::ReadableFile> file) : file_(std::move(file)) {}

  // The next byte without consuming it, or -1 at the end of the file.
  Result<int, std::string> peek();
  void consume(int c);
  // One raw record, or nothing at the end of the file; empty lines skipped.
  Result<std::optional<CsvRecord>, std::string> read_record();
  std::string position_text() const;

  std::unique_ptr<platform::ReadableFile> file_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  bool bom_checked_ = false;
  std::uint64_t offset_ = 0;  // bytes consumed
  std::uint64_t line_ = 1;
  bool after_cr_ = false;  // the last byte consumed was a CR
  std::uint64_t record_index_ = 0;
  std::uint64_t record_line_ = 1;
  std::uint64_t record_offset_ = 0;
  std::size_t header_fields_ = 0;
};

}  // namespace vesk::icloudcopy
