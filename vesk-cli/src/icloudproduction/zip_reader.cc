#include "icloudproduction/zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "icloudproduction/zip_entry_name.h"

namespace vesk::icloudproduction::zip {
namespace {

constexpr std::size_t kMaxCommentSize = 65535;
// The central directory is read whole; a million entries take about 100 MB,
// so anything past this bound is damage or hostility, not an archive.
constexpr std::uint64_t kMaxCentralDirectory = std::uint64_t{1} << 30;

Result<void, std::string> bad(const char* what) { return unexpected("invalid ZIP archive: " + std::string(what)); }

// a + b, or nothing when it does not fit in 64 bits.
bool checked_add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  if (a > std::numeric_limits<std::uint64_t>::max() - b) return false;
  out = a + b;
  return true;
}

Result<void, std::string> read_exact(platform::ReadableFile& file, std::uint64_t offset, std::span<std::byte> buf) {
  while (!buf.empty()) {
    auto n = file.read_at(offset, buf);
    if (!n) return unexpected(n.error().text());
    if (*n == 0) return bad("unexpected end of file");
    offset += *n;
    buf = buf.subspan(*n);
  }
  return {};
}

struct Directory {
  std::uint64_t entries = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::uint64_t end = 0;  // where the records after the central directory start
  bool zip64 = false;     // `entries` is the ZIP64 record's 64-bit count, not a 16-bit one
};

// The ZIP64 end record named by a locator just before the end record at
// `end_pos`, or nothing when there is no locator or what it names is no such
// record: the locator's bytes may be the tail of the last entry's comment.
Result<std::optional<Directory>, std::string> find_zip64_directory(platform::ReadableFile& file,
                                                                   std::uint64_t end_pos) {
  if (end_pos < kZip64LocatorSize) return std::optional<Directory>();
  std::byte locator[kZip64LocatorSize];
  VESK_TRY(read_exact(file, end_pos - kZip64LocatorSize, locator));
  if (get32(locator, 0) != kZip64LocatorSig) return std::optional<Directory>();
  const std::uint64_t record_pos = get64(locator, 8);
  std::uint64_t record_end;
  if (!checked_add(record_pos, kZip64EndSize, record_end) || record_end > end_pos - kZip64LocatorSize) {
    return std::optional<Directory>();
  }
  std::byte record[kZip64EndSize];
  VESK_TRY(read_exact(file, record_pos, record));
  if (get32(record, 0) != kZip64EndSig) return std::optional<Directory>();
  Directory dir;
  dir.entries = get64(record, 32);
  dir.size = get64(record, 40);
  dir.offset = get64(record, 48);
  dir.end = record_pos;
  dir.zip64 = true;
  return std::optional<Directory>(dir);
}

Result<Directory, std::string> find_directory(platform::ReadableFile& file, std::uint64_t file_size) {
  if (file_size < kEndSize) return unexpected(std::string("invalid ZIP archive: too small"));
  const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, kEndSize + kMaxCommentSize);
  const std::uint64_t tail_start = file_size - tail_size;
  std::vector<std::byte> tail(static_cast<std::size_t>(tail_size));
  VESK_TRY(read_exact(file, tail_start, tail));

  std::size_t at = tail.size() - kEndSize + 1;
  bool found = false;
  while (at-- > 0) {
    if (get32(tail, at) == kEndSig && at + kEndSize + get16(tail, at + 20) <= tail.size()) {
      found = true;
      break;
    }
  }
  if (!found) return unexpected(std::string("invalid ZIP archive: no end of central directory"));

  Directory dir;
  const std::uint64_t end_pos = tail_start + at;
  dir.entries = get16(tail, at + 10);
  dir.size = get32(tail, at + 12);
  dir.offset = get32(tail, at + 16);
  dir.end = end_pos;

  // Only a field at its saturated value defers to the ZIP64 record; a
  // locator before a record that needs none is taken for comment bytes.
  const bool needs_zip64 = get16(tail, at + 8) == 0xffff || get16(tail, at + 10) == 0xffff ||
                           dir.size == 0xffffffffu || dir.offset == 0xffffffffu;
  if (needs_zip64) {
    VESK_ASSIGN_OR_RETURN(const std::optional<Directory> zip64, find_zip64_directory(file, end_pos));
    if (zip64) dir = *zip64;
  }

  std::uint64_t cd_end;
  if (!checked_add(dir.offset, dir.size, cd_end) || cd_end > dir.end) {
    return unexpected(std::string("invalid ZIP archive: central directory out of bounds"));
  }
  if (dir.size > kMaxCentralDirectory) {
    return unexpected(std::string("invalid ZIP archive: central directory too large"));
  }
  return dir;
}

// True when `found` central headers agree with the count of `dir`. Without
// a ZIP64 record the count has 16 bits: writers that leave ZIP64 out store
// it modulo 65,536, or saturated at 65,535.
bool count_agrees(std::uint64_t found, const Directory& dir) {
  if (found == dir.entries) return true;
  if (dir.zip64) return false;
  return found % 0x10000 == dir.entries || (dir.entries == 0xffff && found >= 0xffff);
}

// Applies the ZIP64 extra field of a central header: each 64-bit value is
// present exactly when its 32-bit field holds all ones.
Result<void, std::string> apply_zip64_extra(std::span<const std::byte> extra, ZipEntry& e, bool need_usize,
                                            bool need_csize, bool need_offset) {
  std::size_t at = 0;
  while (at + 4 <= extra.size()) {
    const std::uint16_t id = get16(extra, at);
    const std::size_t len = get16(extra, at + 2);
    at += 4;
    if (len > extra.size() - at) break;
    if (id == kZip64ExtraId) {
      const std::span<const std::byte> field = extra.subspan(at, len);
      std::size_t pos = 0;
      const auto take = [&](std::uint64_t& v) -> bool {
        if (pos + 8 > field.size()) return false;
        v = get64(field, pos);
        pos += 8;
        return true;
      };
      if ((need_usize && !take(e.uncompressed_size)) || (need_csize && !take(e.compressed_size)) ||
          (need_offset && !take(e.local_header_offset))) {
        return bad("short ZIP64 extra field");
      }
      return {};
    }
    at += len;
  }
  if (need_usize || need_csize || need_offset) return bad("missing ZIP64 extra field");
  return {};
}

}  // namespace

Result<std::size_t, std::string> ZipEntryReader::read(std::span<std::byte> buf) {
  if (ended_ || buf.empty()) return std::size_t{0};
  auto n = decoder_->read(buf);
  if (!n) {
    ended_ = true;
    return unexpected(std::move(n).error());
  }
  if (*n == 0) {
    ended_ = true;
    if (produced_ != expected_size_) return unexpected(std::string("entry data is smaller than its recorded size"));
    if (crc_ != expected_crc_) return unexpected(std::string("CRC-32 mismatch"));
    return std::size_t{0};
  }
  if (*n > expected_size_ - produced_) {
    ended_ = true;
    return unexpected(std::string("entry data is larger than its recorded size"));
  }
  produced_ += *n;
  crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(buf.data()), *n);
  return *n;
}

Result<ZipReader, std::string> ZipReader::open(std::unique_ptr<platform::ReadableFile> file) {
  auto file_size = file->size();
  if (!file_size) return unexpected(file_size.error().text());
  VESK_ASSIGN_OR_RETURN(const Directory dir, find_directory(*file, *file_size));

  std::vector<std::byte> cd(static_cast<std::size_t>(dir.size));
  VESK_TRY(read_exact(*file, dir.offset, cd));

  // The entries are the headers found in the central directory, not the
  // end record's count: a count that wrapped past 65,535 would otherwise
  // give a part of the archive as the whole.
  std::vector<ZipEntry> entries;
  entries.reserve(static_cast<std::size_t>(std::min(dir.entries, dir.size / kCentralHeaderSize)));
  std::size_t at = 0;
  while (cd.size() - at >= 4 && get32(cd, at) == kCentralHeaderSig) {
    if (cd.size() - at < kCentralHeaderSize) {
      return unexpected(std::string("invalid ZIP archive: central directory header out of bounds"));
    }
    const std::span<const std::byte> h(cd.data() + at, kCentralHeaderSize);
    ZipEntry e;
    e.made_by = get16(h, 4);
    e.flags = get16(h, 8);
    e.method = get16(h, 10);
    e.modified = DosDateTime{get16(h, 14), get16(h, 12)};
    e.crc32 = get32(h, 16);
    e.compressed_size = get32(h, 20);
    e.uncompressed_size = get32(h, 24);
    const std::size_t name_len = get16(h, 28);
    const std::size_t extra_len = get16(h, 30);
    const std::size_t comment_len = get16(h, 32);
    e.external_attributes = get32(h, 38);
    e.local_header_offset = get32(h, 42);
    at += kCentralHeaderSize;
    if (cd.size() - at < name_len + extra_len + comment_len) {
      return unexpected(std::string("invalid ZIP archive: central directory header out of bounds"));
    }
    const std::span<const std::byte> name(cd.data() + at, name_len);
    const std::span<const std::byte> extra(cd.data() + at + name_len, extra_len);
    at += name_len + extra_len + comment_len;
    e.name = decode_entry_name(name, (e.flags & kFlagUtf8) != 0);
    constexpr std::uint32_t kAllOnes = 0xffffffffu;
    VESK_TRY(apply_zip64_extra(extra, e, e.uncompressed_size == kAllOnes, e.compressed_size == kAllOnes,
                               e.local_header_offset == kAllOnes));
    entries.push_back(std::move(e));
  }
  if (!count_agrees(entries.size(), dir)) {
    if (at < cd.size() && entries.size() < dir.entries) {
      return unexpected(std::string("invalid ZIP archive: bad central directory header"));
    }
    return unexpected("invalid ZIP archive: the central directory holds " + std::to_string(entries.size()) +
                      " entries, its end record counts " + std::to_string(dir.entries));
  }
  return ZipReader(std::move(file), *file_size, std::move(entries));
}

bool is_folder_entry(const ZipEntry& e) {
  if (is_folder_name(e.name)) return true;
  // A folder has no data: an entry with data is kept as a file whatever
  // its attributes claim, so that nothing of it is lost.
  if (e.uncompressed_size != 0) return false;
  constexpr std::uint32_t kDosDirectory = 0x10;
  constexpr std::uint8_t kHostUnix = 3;
  constexpr std::uint32_t kUnixTypeMask = 0170000;
  constexpr std::uint32_t kUnixDirectory = 0040000;
  if ((e.external_attributes & kDosDirectory) != 0) return true;
  return (e.made_by >> 8) == kHostUnix && ((e.external_attributes >> 16) & kUnixTypeMask) == kUnixDirectory;
}

Result<ZipEntryReader, std::string> ZipReader::open_entry(std::size_t index) {
  const ZipEntry& e = entries_[index];
  if ((e.flags & kFlagEncrypted) != 0) return unexpected(std::string("encrypted entries are not supported"));
  std::uint64_t header_end;
  if (!checked_add(e.local_header_offset, kLocalHeaderSize, header_end) || header_end > file_size_) {
    return unexpected(std::string("invalid ZIP archive: local header out of bounds"));
  }
  std::byte header[kLocalHeaderSize];
  VESK_TRY(read_exact(*file_, e.local_header_offset, header));
  if (get32(header, 0) != kLocalHeaderSig) return unexpected(std::string("invalid ZIP archive: bad local header"));
  std::uint64_t data_start, data_end;
  if (!checked_add(header_end, std::uint64_t{get16(header, 26)} + get16(header, 28), data_start) ||
      !checked_add(data_start, e.compressed_size, data_end) || data_end > file_size_) {
    return unexpected(std::string("invalid ZIP archive: entry data out of bounds"));
  }
  VESK_ASSIGN_OR_RETURN(auto decoder,
                        make_decoder(e.method, e.flags, CompressedSource(*file_, data_start, e.compressed_size),
                                     e.uncompressed_size));
  return ZipEntryReader(std::move(decoder), e.uncompressed_size, e.crc32);
}

}  // namespace vesk::icloudproduction::zip
