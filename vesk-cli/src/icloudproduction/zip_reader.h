// ZipReader: reads ZIP archives (PKWARE APPNOTE) by entry index: the central
// directory with ZIP64 records, entry names and MS-DOS times, and each
// entry's data decoded from the methods stored, deflate, deflate64, bzip2,
// LZMA, Zstandard and XZ, checked against its CRC-32 and size. Every offset
// and size read from the archive is checked in 64 bits against the file, so
// a damaged or hostile archive gives an error text, never a read out of
// bounds. Entries are only read: writing them out (and choosing safe names)
// is the caller's work. One ZipReader, and the entry readers it hands out,
// are used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "icloudproduction/zip_decoder.h"
#include "icloudproduction/zip_format.h"
#include "platform/file_system.h"

namespace vesk::icloudproduction::zip {

struct ZipEntry {
  std::string name;  // decoded to UTF-8 (see decode_entry_name)
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
  DosDateTime modified;
  std::uint16_t made_by = 0;              // "version made by": the host system in the high byte
  std::uint32_t external_attributes = 0;  // MS-DOS attributes low, a Unix mode high
};

// True when the entry is a folder: its name ends in "/" or "\", or it holds
// no data and its attributes mark a folder (the MS-DOS directory bit 0x10,
// or, when made on Unix, a mode of type directory in the high 16 bits).
bool is_folder_entry(const ZipEntry& e);

// The decoded data of one entry. At its end the byte count and CRC-32 are
// compared with the central directory's; a mismatch is an error.
class ZipEntryReader {
 public:
  ZipEntryReader(std::unique_ptr<Decoder> decoder, std::uint64_t expected_size, std::uint32_t expected_crc)
      : decoder_(std::move(decoder)), expected_size_(expected_size), expected_crc_(expected_crc) {}

  // Up to buf.size() bytes of the entry; 0 at its (checked) end. Errors:
  // the decoder's text, "entry data is larger than its recorded size",
  // "entry data is smaller than its recorded size", "CRC-32 mismatch".
  Result<std::size_t, std::string> read(std::span<std::byte> buf);

 private:
  std::unique_ptr<Decoder> decoder_;
  std::uint64_t expected_size_;
  std::uint32_t expected_crc_;
  std::uint64_t produced_ = 0;
  unsigned long crc_ = 0;
  bool ended_ = false;
};

class ZipReader {
 public:
  // Reads the archive's central directory: the entries are the headers
  // found there, from its recorded offset for its recorded size. The ZIP64
  // end record is used only when a field of the end record is saturated
  // (0xFFFF, 0xFFFFFFFF) and its locator names a real ZIP64 record; else the
  // end record is taken alone. Errors: the system's error text, or a text
  // naming what is wrong with the archive, among them "invalid ZIP archive:
  // the central directory holds {n} entries, its end record counts {m}"
  // when the two differ in a way that no 16-bit count (wrapped or
  // saturated) explains.
  static Result<ZipReader, std::string> open(std::unique_ptr<platform::ReadableFile> file);

  std::size_t size() const { return entries_.size(); }
  const ZipEntry& entry(std::size_t index) const { return entries_[index]; }

  // A reader of entry `index`'s decoded data (index < size()). Errors: the
  // system's error text, a bad local header, an encrypted entry, data that
  // would lie outside the archive, or an unsupported method.
  Result<ZipEntryReader, std::string> open_entry(std::size_t index);

 private:
  ZipReader(std::unique_ptr<platform::ReadableFile> file, std::uint64_t file_size, std::vector<ZipEntry> entries)
      : file_(std::move(file)), file_size_(file_size), entries_(std::move(entries)) {}

  std::unique_ptr<platform::ReadableFile> file_;
  std::uint64_t file_size_;
  std::vector<ZipEntry> entries_;
};

}  // namespace vesk::icloudproduction::zip
