/*
 * Computes whole-file digests, either through the cache (hash_file, hash_opened) or from storage
 * through an UnbufferedFile (hash_file_unbuffered, hash_opened_unbuffered). The file's size picks
 * the path. Below kPipelineThreshold, a loop on the calling thread reads kSmallChunkSize chunks
 * into an AlignedBuffer. At or above it, a Pipeline reader thread fills buffers and
 * consume_pipeline hashes them in order on the calling thread, handing each one back. The cached
 * read goes until EOF. The unbuffered read stops at the size taken at opening and keeps only what
 * keep_unbuffered_read allows of each read. Every error becomes a ReadFile error, except a refused
 * chunk, which becomes Aborted.
 */
#include "hasher/hash_file.h"

#include <memory>
#include <optional>

#include "hasher/aligned_buffer.h"
#include "hasher/hash_state.h"
#include "hasher/pipeline.h"

namespace vesk {
namespace {

// Every failure on the hashing side is reported as ReadFile with the OS error's text.
EngineError read_error(const OsError& e) { return EngineError::read_file(e.text()); }

// The consumer of both large-file paths: hashes the filled buffers in file
// order and hands each back to the reader.
Result<std::string> consume_pipeline(Pipeline& pipeline, HashState state, platform::ProgressBar* bar,
                                     const ChunkFn& on_chunk) {
  // recv yields nothing once the reader has ended and the channel is drained, which is the normal
  // end of the file.
  while (std::optional<ReaderMessage> message = pipeline.filled_buffers().recv()) {
    // A failure from the reader thread is passed on as ReadFile with the text it carried.
    if (auto* failed = std::get_if<ReaderMessage::Failed>(&message->value)) {
      return EngineError::read_file(std::move(failed->error));
    }
    auto& filled = std::get<ReaderMessage::Filled>(message->value);
    // Only the first `count` bytes are hashed, since the last buffer is usually not full.
    update_digest(state, filled.buffer.first(filled.count));
    if (bar != nullptr) bar->inc(filled.count);
    // Returning here destroys the Pipeline, which ends the reader before the caller sees Aborted.
    if (on_chunk && !on_chunk(filled.count)) return EngineError::aborted();
    // The buffer goes back only after it is hashed, so the reader can never overwrite bytes still
    // waiting to be hashed.
    pipeline.free_buffers().send(std::move(filled.buffer));
  }
  // Reached only after a clean end of the stream.
  return finish_digest_hex(std::move(state));
}

Result<std::string> pipeline_hash(platform::ReadableFile& file, HashState state, platform::ProgressBar* bar) {
  // Uses the default buffer count; the cached path has no progress callback to pass on.
  Pipeline pipeline;
  // A failure to start the reader is reported as a read error, like any other failure on this
  // side.
  if (auto started = pipeline.start([&file](Pipeline& p) { pipeline_fill_reader(file, p); }); !started) {
    return read_error(started.error());
  }
  return consume_pipeline(pipeline, std::move(state), bar, {});
}

Result<std::string> pipeline_hash_unbuffered(platform::UnbufferedFile& file, HashState state,
                                             platform::ProgressBar* bar, const ChunkFn& on_chunk) {
  // Sized with kUnbufferedBufferCount buffers, and filled by pipeline_reader rather than the
  // cached fill reader.
  Pipeline pipeline(kUnbufferedBufferCount);
  if (auto started = pipeline.start([&file](Pipeline& p) { pipeline_reader(file, p); }); !started) {
    return read_error(started.error());
  }
  return consume_pipeline(pipeline, std::move(state), bar, on_chunk);
}

}  // namespace

// Opening failures, such as ENOENT, become ReadFile errors before any size query.
Result<std::string> hash_file(platform::FileSystem& fs, const std::filesystem::path& path, HashAlgorithm algorithm,
                              platform::ProgressBar* bar) {
  auto opened = fs.open_source(path);
  if (!opened) return read_error(opened.error());
  return hash_opened(**opened, algorithm, bar);
}

Result<std::string> hash_opened(platform::ReadableFile& file, HashAlgorithm algorithm, platform::ProgressBar* bar) {
  // Used only to choose the path. Neither path stops at this size, so a file that grows is read to
  // its new end.
  auto size = file.size();
  if (!size) return read_error(size.error());
  HashState state(algorithm);
  if (*size >= kPipelineThreshold) return pipeline_hash(file, std::move(state), bar);

  AlignedBuffer buffer(kSmallChunkSize);
  // Reads until EOF, not up to the queried size.
  for (;;) {
    auto n = file.read(buffer.span());
    if (!n) return read_error(n.error());
    // A read of 0 is EOF; a file of size 0 ends here on the first read with the empty digest.
    if (*n == 0) break;
    update_digest(state, buffer.first(*n));
    if (bar != nullptr) bar->inc(*n);
  }
  return finish_digest_hex(std::move(state));
}

Result<std::string> hash_opened_unbuffered(platform::UnbufferedFile& file, HashAlgorithm algorithm,
                                           platform::ProgressBar* bar, const ChunkFn& on_chunk) {
  // Known from opening, so no size query can fail here. It bounds both paths.
  const std::uint64_t size = file.size_at_open();
  HashState state(algorithm);
  if (size >= kPipelineThreshold) return pipeline_hash_unbuffered(file, std::move(state), bar, on_chunk);

  AlignedBuffer buffer(kSmallChunkSize);
  std::uint64_t offset = 0;
  // Ends at the size taken at opening, even if the file has grown since.
  while (offset < size) {
    auto n = file.read_at(offset, buffer.span());
    if (!n) return read_error(n.error());
    // A file cut short after opening returns 0 at its new end and is hashed up to that point
    // without error.
    if (*n == 0) break;
    // Inside the file, keeps a short read only as whole sectors: 10'000 bytes at offset 0 keep
    // 8192. The next read starts right after the kept bytes, so the dropped tail is read again and
    // each byte is hashed once.
    auto kept = keep_unbuffered_read(offset, *n, size);
    if (!kept) return EngineError::read_file(std::move(kept).error());
    update_digest(state, buffer.first(*kept));
    if (bar != nullptr) bar->inc(*kept);
    // Advancing by the kept count, not by n, keeps every offset on a sector boundary.
    offset += *kept;
    // Asked after the bar is advanced, so an abort leaves the bar counting every chunk hashed.
    if (on_chunk && !on_chunk(*kept)) return EngineError::aborted();
  }
  return finish_digest_hex(std::move(state));
}

namespace {

// Takes the open result itself, so both public overloads share one place that turns an opening
// failure into ReadFile.
Result<std::string> hash_opened_unbuffered(platform::OsResult<std::unique_ptr<platform::UnbufferedFile>> opened,
                                           HashAlgorithm algorithm, platform::ProgressBar* bar,
                                           const ChunkFn& on_chunk) {
  if (!opened) return read_error(opened.error());
  return hash_opened_unbuffered(**opened, algorithm, bar, on_chunk);
}

}  // namespace

// The open may fail (a missing file, or a folder giving EISDIR); the helper overload reports that
// failure.
Result<std::string> hash_file_unbuffered(platform::FileSystem& fs, const std::filesystem::path& path,
                                         HashAlgorithm algorithm, platform::ProgressBar* bar,
                                         const ChunkFn& on_chunk) {
  return hash_opened_unbuffered(fs.open_unbuffered(path), algorithm, bar, on_chunk);
}

// Opened through the held folder rather than by path, so the digest is that of the file the folder
// contains.
Result<std::string> hash_file_unbuffered(platform::Folder& folder, const std::filesystem::path& relative,
                                         HashAlgorithm algorithm, platform::ProgressBar* bar,
                                         const ChunkFn& on_chunk) {
  return hash_opened_unbuffered(folder.open_unbuffered_beneath(relative), algorithm, bar, on_chunk);
}

}  // namespace vesk
