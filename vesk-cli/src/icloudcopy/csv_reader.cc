/*
 * Reads CSV records byte by byte from a 64 KiB buffer that peek refills from the file, while
 * consume advances the buffer position, the byte offset and the line count. read_record skips a
 * leading byte-order mark once, then skips empty lines and records where the record starts for
 * error texts. It then builds fields with quote handling and checks each one for valid UTF-8.
 * read_header fixes the field count that next_record then demands of every row.
 */
#include "icloudcopy/csv_reader.h"

#include "base/utf8.h"

namespace vesk::icloudcopy {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

Result<CsvReader, std::string> CsvReader::open(platform::FileSystem& fs, const std::filesystem::path& path) {
  auto file = fs.open_read(path);
  if (!file) return unexpected(file.error().text());
  return CsvReader(std::move(file).value());
}

Result<int, std::string> CsvReader::peek() {
  // A refill happens only once the buffer is used up: the buffer is sized to one chunk, read into,
  // then shrunk to the count actually read. A read of 0 bytes sets eof_, so later calls return -1
  // without reading again.
  if (pos_ == buf_.size()) {
    if (eof_) return -1;
    buf_.resize(kReadChunk);
    auto n = file_->read(std::as_writable_bytes(std::span(buf_)));
    if (!n) return unexpected(n.error().text());
    buf_.resize(*n);
    pos_ = 0;
    if (*n == 0) {
      eof_ = true;
      return -1;
    }
  }
  return static_cast<unsigned char>(buf_[pos_]);
}

void CsvReader::consume(int c) {
  ++pos_;
  ++offset_;
  // CR LF is one line end; a lone CR or a lone LF is one as well.
  if (c == '\n') {
    // "\r\n" counts as one line end: the CR moves to the next line and the LF after it does not.
    if (!after_cr_) ++line_;
  } else if (c == '\r') {
    ++line_;
  }
  after_cr_ = c == '\r';
}

std::string CsvReader::position_text() const {
  return "CSV error: record " + std::to_string(record_index_) + " (line: " + std::to_string(record_line_) +
         ", byte: " + std::to_string(record_offset_) + "): ";
}

Result<std::optional<CsvRecord>, std::string> CsvReader::read_record() {
  if (!bom_checked_) {
    bom_checked_ = true;
    static constexpr unsigned char kBom[] = {0xEF, 0xBB, 0xBF};
    // The first read fills the buffer with the file's first bytes (or all of
    // a shorter file), so the mark is seen whole when it is there.
    VESK_TRY(peek());
    if (buf_.size() >= 3 && static_cast<unsigned char>(buf_[0]) == kBom[0] &&
        static_cast<unsigned char>(buf_[1]) == kBom[1] && static_cast<unsigned char>(buf_[2]) == kBom[2]) {
      // The offset starts at 3 so that byte positions in errors count the mark: after the mark and
      // a 4-byte header line, the next record is reported at byte 7.
      pos_ = 3;
      offset_ = 3;
    }
  }
  int c;
  for (;;) {
    VESK_ASSIGN_OR_RETURN(c, peek());
    if (c != '\r' && c != '\n') break;
    consume(c);
  }
  if (c == -1) return std::optional<CsvRecord>();

  // These are taken after empty lines are skipped, so errors point at the record's first byte.
  record_line_ = line_;
  record_offset_ = offset_;
  CsvRecord record;
  for (;;) {
    std::string field;
    VESK_ASSIGN_OR_RETURN(c, peek());
    if (c == '"') {
      consume(c);
      for (;;) {
        VESK_ASSIGN_OR_RETURN(c, peek());
        if (c == -1) {
          return unexpected(position_text() + "quoted field not closed before the end of the file");
        }
        consume(c);
        if (c != '"') {
          field += static_cast<char>(c);
          continue;
        }
        VESK_ASSIGN_OR_RETURN(c, peek());
        // A quote followed by another quote is one literal quote; followed by anything else, it
        // closes the quoted part.
        if (c != '"') break;
        consume(c);
        field += '"';
      }
    }
    // Unquoted text, or whatever follows a closing quote up to the separator
    // (kept, as common readers do, rather than refusing the record).
    for (;;) {
      VESK_ASSIGN_OR_RETURN(c, peek());
      if (c == -1 || c == ',' || c == '\r' || c == '\n') break;
      consume(c);
      field += static_cast<char>(c);
    }
    if (!is_valid_utf8(field)) {
      // Field numbers count from 1, since record.size() is the number of fields already taken.
      return unexpected(position_text() + "invalid UTF-8 in field " + std::to_string(record.size() + 1));
    }
    record.push_back(std::move(field));
    if (c == ',') {
      consume(c);
      continue;
    }
    // After a CR, one following LF belongs to the same line end.
    if (c == '\r') {
      consume(c);
      VESK_ASSIGN_OR_RETURN(c, peek());
      if (c == '\n') consume(c);
    } else if (c == '\n') {
      consume(c);
    }
    return std::optional<CsvRecord>(std::move(record));
  }
}

Result<CsvRecord, std::string> CsvReader::read_header() {
  VESK_ASSIGN_OR_RETURN(std::optional<CsvRecord> header, read_record());
  CsvRecord fields = header ? std::move(*header) : CsvRecord();
  header_fields_ = fields.size();
  return fields;
}

Result<std::optional<CsvRecord>, std::string> CsvReader::next_record() {
  // The index is incremented before the read, so the header is record 0 and the first data row is
  // 1, even when the read fails.
  ++record_index_;
  VESK_ASSIGN_OR_RETURN(std::optional<CsvRecord> record, read_record());
  // The end of the file is not checked here, so a file that ends after its header gives no rows
  // and no error.
  if (record && record->size() != header_fields_) {
    return unexpected(position_text() + "found record with " + std::to_string(record->size()) +
                      " fields, but the previous record has " + std::to_string(header_fields_) + " fields");
  }
  return record;
}

}  // namespace vesk::icloudcopy
