// Decoders of the compressed data of one ZIP entry: stored, deflate,
// deflate64, bzip2, LZMA, Zstandard and XZ. Each pulls the entry's
// compressed bytes from a CompressedSource (positioned reads of the archive,
// bounded by the entry's compressed size) and hands out decoded bytes; a
// hostile or damaged stream ends in an error text, never beyond its bounds.
// One decoder is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"
#include "platform/file_system.h"

namespace vesk::icloudproduction::zip {

// The compressed bytes of one entry: `length` bytes at `offset` of the file.
class CompressedSource {
 public:
  CompressedSource(platform::ReadableFile& file, std::uint64_t offset, std::uint64_t length)
      : file_(&file), offset_(offset), remaining_(length) {}

  // Reads up to buf.size() of the remaining bytes; 0 once all are read.
  // Errors: the system's error text, or a text for a file that ends early.
  Result<std::size_t, std::string> read(std::span<std::byte> buf);

 private:
  platform::ReadableFile* file_;
  std::uint64_t offset_;
  std::uint64_t remaining_;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Writes up to out.size() decoded bytes into `out`; 0 means the stream has
  // ended. After an error the decoder must not be used again.
  virtual Result<std::size_t, std::string> read(std::span<std::byte> out) = 0;
};

// The decoder for `method` over `source`, for an entry with the general
// purpose `flags`. `uncompressed_size` bounds the dictionary of an LZMA
// entry and, when its flags announce no end marker, marks its end (the
// format lets LZMA data end without one); LZMA data with an end marker is
// decoded to the marker, so that data beyond the recorded size reaches the
// caller's size check as with every other method. Errors: "unsupported
// compression method {n}", or the decoder's set-up failure.
Result<std::unique_ptr<Decoder>, std::string> make_decoder(std::uint16_t method, std::uint16_t flags,
                                                           CompressedSource source, std::uint64_t uncompressed_size);

}  // namespace vesk::icloudproduction::zip
