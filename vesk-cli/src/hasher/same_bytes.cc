/*
 * Compares a copy, read past the cache through an unbuffered handle, chunk by chunk against the
 * same range of the source read through the cache, and stops at the first difference. Open or read
 * failures become ReadFile errors, and a false answer from on_chunk becomes Aborted.
 */
#include "hasher/same_bytes.h"

#include <cstring>
#include <vector>

#include "base/engine_error.h"
#include "hasher/aligned_buffer.h"
#include "hasher/pipeline.h"

namespace vesk {
namespace {

// The amount asked of each unbuffered read of the copy; the aligned buffer is this long.
constexpr std::size_t kChunkSize = 256 * 1024;

EngineError read_error(const OsError& error) { return EngineError::read_file(error.text()); }

// Fills `buf` from `file` at `offset` as far as the file goes: the count
// read, short only at its end.
platform::OsResult<std::size_t> read_full_at(platform::ReadableFile& file, std::uint64_t offset,
                                             std::span<std::byte> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    VESK_ASSIGN_OR_RETURN(const std::size_t n, file.read_at(offset + got, buf.subspan(got)));
    // A read of 0 means the end of the file, so the count comes back short.
    if (n == 0) break;
    got += n;
  }
  return got;
}

}  // namespace

Result<bool> holds_start_of(platform::Folder& folder, const std::filesystem::path& relative,
                            platform::FileSystem& fs, const std::filesystem::path& source,
                            const ChunkFn& on_chunk) {
  auto copy = folder.open_unbuffered_beneath(relative);
  if (!copy) return read_error(copy.error());
  auto original = fs.open_source(source);
  if (!original) return read_error(original.error());
  const std::uint64_t size = (*copy)->size_at_open();
  auto source_size = (*original)->size();
  if (!source_size) return read_error(source_size.error());
  // A copy longer than its source cannot be its start, so this is decided without reading either
  // file.
  if (size > *source_size) return false;

  AlignedBuffer buffer(kChunkSize);
  std::vector<std::byte> expected(kChunkSize);
  std::uint64_t offset = 0;
  // An empty copy skips the loop and counts as a match.
  while (offset < size) {
    auto n = (*copy)->read_at(offset, buffer.span());
    if (!n) return read_error(n.error());
    // The copy ended before its size at opening; what was compared so far matched, so the answer
    // is true.
    if (*n == 0) break;
    // Keeps only whole sectors unless the read reaches the copy's size, and fails when even one
    // sector was not read.
    auto kept = keep_unbuffered_read(offset, *n, size);
    if (!kept) return EngineError::read_file(std::move(kept).error());
    auto got = read_full_at(**original, offset, std::span(expected).first(*kept));
    if (!got) return read_error(got.error());
    // Fewer source bytes than kept means the source ended first, which is a mismatch.
    if (*got != *kept || std::memcmp(buffer.data(), expected.data(), *kept) != 0) return false;
    offset += *kept;
    // Asked only after a chunk has matched; the next read starts at the new offset, which stays on
    // a sector boundary.
    if (on_chunk && !on_chunk(*kept)) return EngineError::aborted();
  }
  return true;
}

}  // namespace vesk
