/*
 * Writes a ZIP archive in one pass, entry after entry. Starting an entry writes its local header
 * with a zero CRC-32 and sizes. write() extends that entry's running CRC-32 and size, and
 * completing the entry flushes the buffer and patches those fields in place with write_at.
 * finish() completes the last entry and then writes one central header per recorded Entry,
 * followed by the end records. Offsets come from written_, which counts buffered bytes too. An
 * entry must be started before write() is called, because write() uses entries_.back().
 */
#include "icloudproduction/zip_writer.h"

#include <zlib.h>

namespace vesk::icloudproduction::zip {
namespace {

constexpr std::size_t kBufferSize = 8192;
constexpr std::uint32_t kMax32 = 0xffffffffu;
// The upper byte of "version made by" holds the host system, and 3 means Unix.
constexpr std::uint16_t kMadeByUnix = 3 << 8;
constexpr std::uint32_t kFileAttributes = 0100644u << 16;
// The Unix mode sits in the upper 16 bits; 0x10 is the MS-DOS directory attribute.
constexpr std::uint32_t kFolderAttributes = (040755u << 16) | 0x10;

bool is_ascii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::span<const std::byte> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

}  // namespace

// The buffer is cleared even when the write fails; written_ already counted those bytes.
Result<void, std::string> ZipWriter::flush() {
  if (buffer_.empty()) return {};
  auto r = out_.write_all(as_bytes(buffer_));
  buffer_.clear();
  if (!r) return unexpected(r.error().text());
  return {};
}

Result<void, std::string> ZipWriter::append(std::string_view bytes) {
  // Bytes are counted before they are written, so an offset taken next includes anything still
  // buffered.
  written_ += bytes.size();
  if (buffer_.size() + bytes.size() > kBufferSize) VESK_TRY(flush());
  // Chunks of 8192 bytes or more bypass the buffer after the flush above, so order is kept. For
  // example, with 8000 bytes buffered, 300 more cause a flush and are then buffered; 10000 are
  // written directly.
  if (bytes.size() >= kBufferSize) {
    auto r = out_.write_all(as_bytes(bytes));
    if (!r) return unexpected(r.error().text());
    return {};
  }
  buffer_.append(bytes);
  return {};
}

Result<void, std::string> ZipWriter::start_entry(std::string_view name, bool folder, bool zip64_local) {
  // The previous entry is patched before this one's offset is taken.
  VESK_TRY(complete_current());
  Entry e;
  e.name = std::string(name);
  e.folder = folder;
  e.zip64_local = zip64_local;
  e.offset = written_;
  std::string h;
  put32(h, kLocalHeaderSig);
  // The version needed is 45 for ZIP64 fields, 20 for folders and 10 for plain stored files.
  put16(h, zip64_local ? 45 : folder ? 20 : 10);
  put16(h, is_ascii(name) ? 0 : kFlagUtf8);
  put16(h, kMethodStored);
  put16(h, modified_.time);
  put16(h, modified_.date);
  put32(h, 0);  // CRC-32, written once the data is complete
  // 0xffffffff tells readers to take the sizes from the ZIP64 extra field.
  put32(h, zip64_local ? kMax32 : 0);
  put32(h, zip64_local ? kMax32 : 0);
  put16(h, static_cast<std::uint16_t>(name.size()));
  // The 20-byte extra holds a 4-byte id and length, then two 64-bit sizes.
  put16(h, zip64_local ? 20 : 0);
  h.append(name);
  if (zip64_local) {
    put16(h, kZip64ExtraId);
    put16(h, 16);
    put64(h, 0);
    put64(h, 0);
  }
  VESK_TRY(append(h));
  entries_.push_back(std::move(e));
  // A folder has no data, so it has nothing to complete.
  open_file_ = !folder;
  return {};
}

Result<void, std::string> ZipWriter::complete_current() {
  if (!open_file_) return {};
  open_file_ = false;
  Entry& e = entries_.back();
  // An entry whose local header has only 32-bit fields cannot record a size of 4 GiB or more.
  if (!e.zip64_local && e.size >= kMax32) {
    return unexpected(std::string("data of over 4 GiB for an entry expected to be smaller"));
  }
  // The header may still sit in the buffer; write_at must find it on disk.
  VESK_TRY(flush());
  std::string fields;
  put32(fields, e.crc);
  if (e.zip64_local) {
    put32(fields, kMax32);
    put32(fields, kMax32);
  } else {
    put32(fields, static_cast<std::uint32_t>(e.size));
    put32(fields, static_cast<std::uint32_t>(e.size));
  }
  // The CRC-32 field sits 14 bytes into the local header, after the signature and five 16-bit
  // fields.
  auto r = out_.write_at(e.offset + 14, as_bytes(fields));
  if (r && e.zip64_local) {
    std::string sizes;
    put64(sizes, e.size);
    put64(sizes, e.size);
    // This offset skips the fixed header, the name and the extra field's 4-byte id and length to
    // reach its two 64-bit sizes.
    r = out_.write_at(e.offset + kLocalHeaderSize + e.name.size() + 4, as_bytes(sizes));
  }
  if (!r) return unexpected(r.error().text());
  return {};
}

Result<void, std::string> ZipWriter::add_folder(std::string_view name) { return start_entry(name, true, false); }

Result<void, std::string> ZipWriter::start_file(std::string_view name, std::uint64_t expected_size) {
  return start_entry(name, false, expected_size >= kMax32);
}

Result<void, std::string> ZipWriter::write(std::span<const std::byte> data) {
  Entry& e = entries_.back();
  // crc32_z continues from the entry's running value, which starts at 0, so splitting the data
  // over several calls gives the same checksum.
  e.crc = static_cast<std::uint32_t>(crc32_z(e.crc, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  e.size += data.size();
  return append(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Result<void, std::string> ZipWriter::finish() {
  VESK_TRY(complete_current());
  const std::uint64_t cd_start = written_;
  for (const Entry& e : entries_) {
    const bool big_size = e.size >= kMax32;
    const bool big_offset = e.offset >= kMax32;
    std::string extra;
    if (big_size || big_offset) {
      put16(extra, kZip64ExtraId);
      // Only the fields set to 0xffffffff appear in the extra, sizes before offset, so its length
      // is 8, 16 or 24.
      put16(extra, static_cast<std::uint16_t>((big_size ? 16 : 0) + (big_offset ? 8 : 0)));
      if (big_size) {
        put64(extra, e.size);
        put64(extra, e.size);
      }
      if (big_offset) put64(extra, e.offset);
    }
    // An entry whose local header used ZIP64 keeps version 45 even if its data ended small.
    const bool zip64 = !extra.empty() || e.zip64_local;
    const std::uint16_t needed = zip64 ? 45 : e.folder ? 20 : 10;
    std::string h;
    put32(h, kCentralHeaderSig);
    put16(h, kMadeByUnix | needed);
    put16(h, needed);
    put16(h, is_ascii(e.name) ? 0 : kFlagUtf8);
    put16(h, kMethodStored);
    put16(h, modified_.time);
    put16(h, modified_.date);
    put32(h, e.crc);
    put32(h, big_size ? kMax32 : static_cast<std::uint32_t>(e.size));
    put32(h, big_size ? kMax32 : static_cast<std::uint32_t>(e.size));
    put16(h, static_cast<std::uint16_t>(e.name.size()));
    put16(h, static_cast<std::uint16_t>(extra.size()));
    put16(h, 0);  // comment
    put16(h, 0);  // disk
    put16(h, 0);  // internal attributes
    put32(h, e.folder ? kFolderAttributes : kFileAttributes);
    put32(h, big_offset ? kMax32 : static_cast<std::uint32_t>(e.offset));
    h.append(e.name);
    h.append(extra);
    VESK_TRY(append(h));
  }
  const std::uint64_t cd_size = written_ - cd_start;
  const std::uint64_t count = entries_.size();
  // A count of exactly 65535 already needs ZIP64, because 0xffff in the end record tells readers
  // to look for the ZIP64 record.
  const bool zip64_end = count >= 0xffff || cd_start >= kMax32 || cd_size >= kMax32;
  std::string tail;
  if (zip64_end) {
    // The locator points back to the ZIP64 end record, which starts where the central directory
    // ended.
    const std::uint64_t record_pos = written_;
    put32(tail, kZip64EndSig);
    // The recorded size leaves out the 12 bytes of the signature and the size field itself.
    put64(tail, kZip64EndSize - 12);
    put16(tail, kMadeByUnix | 45);
    put16(tail, 45);
    put32(tail, 0);
    put32(tail, 0);
    put64(tail, count);
    put64(tail, count);
    put64(tail, cd_size);
    put64(tail, cd_start);
    put32(tail, kZip64LocatorSig);
    put32(tail, 0);
    put64(tail, record_pos);
    // The locator names disk 0 and one disk in all.
    put32(tail, 1);
  }
  put32(tail, kEndSig);
  put16(tail, 0);
  put16(tail, 0);
  put16(tail, count >= 0xffff ? 0xffff : static_cast<std::uint16_t>(count));
  put16(tail, count >= 0xffff ? 0xffff : static_cast<std::uint16_t>(count));
  put32(tail, cd_size >= kMax32 ? kMax32 : static_cast<std::uint32_t>(cd_size));
  put32(tail, cd_start >= kMax32 ? kMax32 : static_cast<std::uint32_t>(cd_start));
  put16(tail, 0);
  VESK_TRY(append(tail));
  // The end records may still sit in the buffer, so the last flush writes them out.
  return flush();
}

}  // namespace vesk::icloudproduction::zip
