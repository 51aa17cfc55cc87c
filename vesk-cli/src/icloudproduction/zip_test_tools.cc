/*
 * Helpers for archive tests that build ZIP archives at test time and read them back with
 * ZipReader. A Python script written to disk by write_zip_script makes archives through the
 * zipfile module or through hand-packed headers; callers run it with run() after quoting each
 * argument with shell_quote(). raw_zip builds stored-only archives in memory with a CRC-32
 * computed here. sample_data gives repeatable input for either path, and read_all_entries decodes
 * a finished archive into a name-to-data map, failing the calling test on errors while still
 * returning what it read.
 */
#include "icloudproduction/zip_test_tools.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <vector>

#include "icloudproduction/zip_entry_name.h"
#include "icloudproduction/zip_format.h"
#include "icloudproduction/zip_reader.h"
#include "testing/temp_dir.h"

namespace vesk::icloudproduction::ziptest {

// A child killed by a signal and a shell that could not be started both give -1, so callers cannot
// tell them apart. For example, a command that exits with 3 gives 3.
int run(const std::string& command) {
  const int rc = std::system(command.c_str());
  if (rc == -1 || !WIFEXITED(rc)) return -1;
  return WEXITSTATUS(rc);
}

// Inside single quotes the shell treats nothing as special except the quote itself. Each quote
// therefore becomes '\'' (close, escaped quote, reopen), so it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

namespace {

// The raw command packs its own headers, so any method number is recorded around data from the
// named tool's -c output. The shrunk command patches the first local header, which sits at offset
// 0, and the first central header, found by its signature.
constexpr const char* kScript = R"PY(
import struct, subprocess, sys, zipfile, zlib

def raw_zip(path, entries):
    """entries: (name bytes, method, compressed, raw, external_attr, made_by)"""
    body = b""
    central = b""
    for name, method, comp, raw, attr, made_by in entries:
        crc = zlib.crc32(raw)
        offset = len(body)
        body += struct.pack("<IHHHHHIIIHH", 0x04034b50, 63, 0, method, 0x6000, 0x5821,
                            crc, len(comp), len(raw), len(name), 0) + name + comp
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, made_by, 63, 0, method, 0x6000,
                               0x5821, crc, len(comp), len(raw), len(name), 0, 0, 0, 0, attr,
                               offset) + name
    end = struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, len(entries), len(entries), len(central),
                      len(body), 0)
    with open(path, "wb") as f:
        f.write(body + central + end)

cmd, out = sys.argv[1], sys.argv[2]
if cmd == "zipfile":
    method = sys.argv[3]
    kinds = {"stored": zipfile.ZIP_STORED, "deflate": zipfile.ZIP_DEFLATED,
             "bzip2": zipfile.ZIP_BZIP2, "lzma": zipfile.ZIP_LZMA, "zip64": zipfile.ZIP_DEFLATED}
    with zipfile.ZipFile(out, "w", kinds[method]) as z:
        for pair in sys.argv[4:]:
            name, path = pair.split("=", 1)
            if name.endswith("/"):
                z.writestr(zipfile.ZipInfo(name, (2024, 1, 1, 12, 0, 0)), b"")
                continue
            with open(path, "rb") as f:
                data = f.read()
            info = zipfile.ZipInfo(name, (2024, 1, 1, 12, 0, 0))
            info.compress_type = kinds[method]
            with z.open(info, "w", force_zip64=(method == "zip64")) as w:
                w.write(data)
elif cmd == "raw":
    method, tool, path, name = int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6]
    with open(path, "rb") as f:
        raw = f.read()
    comp = subprocess.run([tool, "-c", "-q", path], check=True, capture_output=True).stdout
    raw_zip(out, [(name.encode(), method, comp, raw, 0o100644 << 16, 63)])
elif cmd == "shrunk":
    # One entry whose recorded size (and CRC-32, to match) leaves out the
    # last byte of its data.
    method, path = sys.argv[3], sys.argv[4]
    kinds = {"stored": zipfile.ZIP_STORED, "deflate": zipfile.ZIP_DEFLATED,
             "bzip2": zipfile.ZIP_BZIP2, "lzma": zipfile.ZIP_LZMA}
    with open(path, "rb") as f:
        data = f.read()
    with zipfile.ZipFile(out, "w", kinds[method]) as z:
        z.writestr("data.bin", data)
    b = bytearray(open(out, "rb").read())
    crc, size = zlib.crc32(data[:-1]), len(data) - 1
    central = b.find(b"PK\x01\x02")
    struct.pack_into("<I", b, 14, crc)
    struct.pack_into("<I", b, 22, size)
    struct.pack_into("<I", b, central + 16, crc)
    struct.pack_into("<I", b, central + 24, size)
    open(out, "wb").write(bytes(b))
elif cmd == "check":
    with zipfile.ZipFile(out) as z:
        bad = z.testzip()
        for info in z.infolist():
            print(info.filename, info.compress_type, info.file_size, info.date_time)
        sys.exit(0 if bad is None else 1)
)PY";

// Bit by bit: test data is small.
std::uint32_t crc32_of(const std::string& data) {
  // Starting from all ones and complementing at the end are part of the checksum. Without them the
  // result would not match the CRC-32 that readers check.
  std::uint32_t crc = 0xffffffffu;
  for (const char c : data) {
    crc ^= static_cast<unsigned char>(c);
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // XORed in only for set bits, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

}  // namespace

// The returned path is meant to be passed as the script argument of python3 through run() and
// shell_quote().
std::filesystem::path write_zip_script(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / "make_zip.py";
  vesk::testing::write_file(path, kScript);
  return path;
}

// The 40000-byte block is repeated, so equal bytes recur 40000 apart, beyond 32 KiB. For example,
// size 100000 gives two whole blocks and then the block's first 20000 bytes.
std::string sample_data(std::size_t size, unsigned seed) {
  std::string block(40000, '\0');
  // Different seeds start the generator from different states, so their data differs; seed 0
  // starts from x = 1.
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : block) {
    x = x * 1664525u + 1013904223u;
    // The top four bits of the state pick one of the 16 characters, so the output is text-like and
    // compressible.
    c = static_cast<char>("abcdefghij \n0123"[(x >> 24) & 15]);
  }
  std::string out;
  while (out.size() < size) out += block.substr(0, std::min(block.size(), size - out.size()));
  return out;
}

// Every entry is recorded as stored, with its CRC-32 and both sizes set to its data's length. The
// local header carries no extra field and no comment; only the central header carries the entry's
// comment, attributes and made_by.
std::string raw_zip(const std::vector<RawEntry>& entries, std::optional<std::uint16_t> recorded_count) {
  using zip::put16;
  using zip::put32;
  constexpr std::uint16_t kTime = 0x6000;  // 12:00:00
  constexpr std::uint16_t kDate = 0x5821;  // 2024-01-01
  std::string body;
  std::string central;
  for (const RawEntry& e : entries) {
    const std::uint32_t crc = crc32_of(e.data);
    // The local header's offset is the body's length before it is appended, which is what the
    // central directory must point to.
    const auto offset = static_cast<std::uint32_t>(body.size());
    // Sizes are cast to 32 bits, as a base-format writer records them.
    const auto size = static_cast<std::uint32_t>(e.data.size());
    const auto name_len = static_cast<std::uint16_t>(e.name.size());
    put32(body, zip::kLocalHeaderSig);
    for (const std::uint16_t v : {std::uint16_t{20}, std::uint16_t{0}, zip::kMethodStored, kTime, kDate}) {
      put16(body, v);
    }
    for (const std::uint32_t v : {crc, size, size}) put32(body, v);
    put16(body, name_len);
    put16(body, 0);
    body += e.name;
    body += e.data;

    put32(central, zip::kCentralHeaderSig);
    for (const std::uint16_t v : {e.made_by, std::uint16_t{20}, std::uint16_t{0}, zip::kMethodStored, kTime, kDate}) {
      put16(central, v);
    }
    for (const std::uint32_t v : {crc, size, size}) put32(central, v);
    put16(central, name_len);
    put16(central, 0);
    put16(central, static_cast<std::uint16_t>(e.comment.size()));
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, e.external_attributes);
    put32(central, offset);
    central += e.name;
    central += e.comment;
  }
  // Without recorded_count the count wraps: 70000 entries are recorded as 4464.
  const auto count = recorded_count.value_or(static_cast<std::uint16_t>(entries.size() & 0xffff));
  std::string out = body + central;
  put32(out, zip::kEndSig);
  // These two zeros are the disk numbers, since the archive is a single file.
  put16(out, 0);
  put16(out, 0);
  put16(out, count);
  put16(out, count);
  // The central directory starts right after the body, so its offset is the body's size.
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, static_cast<std::uint32_t>(body.size()));
  put16(out, 0);
  return out;
}

// Folder entries map to "<folder>" instead of data. An error fails the test through EXPECT but
// does not stop it: an entry that cannot be opened is left out, and one whose read fails keeps the
// bytes read before the error.
std::map<std::string, std::string> read_all_entries(const std::filesystem::path& archive) {
  std::map<std::string, std::string> out;
  auto file = platform::posix_file_system().open_read(archive);
  EXPECT_TRUE(file.has_value()) << archive;
  if (!file) return out;
  auto reader = zip::ZipReader::open(std::move(file).value());
  EXPECT_TRUE(reader.has_value()) << (reader ? "" : reader.error());
  if (!reader) return out;
  // Reads go through a 3000-byte buffer, so data larger than that crosses several read() calls.
  std::vector<std::byte> buf(3000);
  for (std::size_t i = 0; i < reader->size(); ++i) {
    const std::string name = reader->entry(i).name;
    if (zip::is_folder_entry(reader->entry(i))) {
      out[name] = "<folder>";
      continue;
    }
    auto entry = reader->open_entry(i);
    EXPECT_TRUE(entry.has_value()) << name << ": " << (entry ? "" : entry.error());
    if (!entry) continue;
    std::string data;
    for (;;) {
      auto n = entry->read(buf);
      EXPECT_TRUE(n.has_value()) << name << ": " << (n ? "" : n.error());
      // A read of 0 bytes marks the end of the entry.
      if (!n || *n == 0) break;
      data.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    out[name] = std::move(data);
  }
  return out;
}

}  // namespace vesk::icloudproduction::ziptest
