/*
 * Copies a source file to a destination while optionally hashing the same bytes, choosing between
 * two paths by the expected size. Below kPipelineThreshold one thread reads kSmallChunkSize
 * chunks, feeds each to the HashState and batches writes through BufferedWriter. At or above it, a
 * Pipeline's reader fills buffers on its own thread; the calling thread receives each one, writes
 * it while a short-lived thread hashes it, then sends the buffer back for reuse. On both paths,
 * `stop` is checked after every chunk and progress is reported as bytes are written. copy_and_hash
 * finishes the digest as hex, and copy_unhashed passes no state.
 */
#include "hasher/copy_and_hash.h"

#include <algorithm>
#include <cassert>
#include <optional>

#include "hasher/aligned_buffer.h"
#include "hasher/hash_state.h"
#include "hasher/pipeline.h"
#include "platform/thread.h"

namespace vesk {
namespace {

// Collects small writes into one buffer so that the destination sees writes
// of the buffer's length. Whatever is still buffered when it goes is written
// out then, errors ignored: only an abandoned copy (an error or a stop)
// leaves anything behind, and the caller discards that file.
class BufferedWriter {
 public:
  BufferedWriter(platform::WritableFile& file, std::size_t capacity) : file_(file), buffer_(capacity) {}
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;
  ~BufferedWriter() { (void)flush(); }

  platform::OsResult<void> write(std::span<const std::byte> data) {
    // Flushing before buffering keeps bytes in order: with capacity 4096 and 1000 bytes held, a
    // 4096-byte write first flushes the 1000.
    if (used_ + data.size() > buffer_.size()) VESK_TRY(flush());
    // A write as large as the buffer goes straight to the file once earlier bytes are out,
    // skipping a copy.
    if (data.size() >= buffer_.size()) return file_.write_all(data);
    std::copy(data.begin(), data.end(), buffer_.data() + used_);
    used_ += data.size();
    return {};
  }

  platform::OsResult<void> flush() {
    if (used_ == 0) return {};
    // A failed write is not retried later: what it wrote is unknown.
    const std::size_t n = std::exchange(used_, 0);
    return file_.write_all(buffer_.first(n));
  }

 private:
  platform::WritableFile& file_;
  AlignedBuffer buffer_;
  std::size_t used_ = 0;
};

// `state`, when given, is fed the bytes copied.
Result<void> small_copy(platform::ReadableFile& source, platform::WritableFile& destination, HashState* state,
                        platform::ProgressBar* bar, std::uint64_t size, const ByteProgressFn& byte_progress,
                        const StopFn& stop) {
  AlignedBuffer chunk(kSmallChunkSize);
  BufferedWriter writer(destination, kSmallChunkSize);
  std::uint64_t copied = 0;
  for (;;) {
    // Reading stops at a 0-byte read, not at `size`, so a source that has changed size is copied
    // as it reads.
    auto n = source.read(chunk.span());
    if (!n) return EngineError::read_file(n.error().text());
    if (*n == 0) break;
    const auto bytes = chunk.first(*n);
    if (state != nullptr) update_digest(*state, bytes);
    if (auto written = writer.write(bytes); !written) return write_error(written.error());
    if (bar != nullptr) bar->inc(*n);
    copied += *n;
    if (byte_progress) byte_progress(copied, size);
    // A stop is seen only between chunks; what was already written stays, and the caller discards
    // the partial file.
    if (stop()) return EngineError::aborted();
  }
  // An explicit flush reports the last write's error, which the destructor would ignore.
  if (auto flushed = writer.flush(); !flushed) return write_error(flushed.error());
  return {};
}

void pipeline_hash_worker(HashState& state, std::span<const std::byte> bytes) noexcept {
  update_digest(state, bytes);
}

// The calling thread's side of the large-file copy; the pipeline's reader
// runs pipeline_fill_reader on the source.
Result<std::uint64_t> pipeline_copy_chunks(Pipeline& pipeline, HashState* state, platform::WritableFile& destination,
                                           platform::ProgressBar* bar, std::uint64_t size,
                                           const ByteProgressFn& byte_progress, const StopFn& stop) {
  std::uint64_t written = 0;
  // The loop ends when recv returns empty: the channel was closed with nothing left in it, or was
  // abandoned.
  while (std::optional<ReaderMessage> message = pipeline.filled_buffers().recv()) {
    if (auto* failed = std::get_if<ReaderMessage::Failed>(&message->value)) {
      return EngineError::read_file(std::move(failed->error));
    }
    auto& filled = std::get<ReaderMessage::Filled>(message->value);
    const auto bytes = filled.buffer.first(filled.count);
    std::optional<Thread> hasher;
    if (state != nullptr) {
      // The hashing thread only reads `bytes`, which the write also only reads, so both can use
      // the buffer at once.
      auto started = Thread::start([state, bytes] { pipeline_hash_worker(*state, bytes); });
      if (!started) return write_error(started.error());
      hasher.emplace(std::move(*started));
    }
    auto write = destination.write_all(bytes);
    // The join comes before the write result is checked, so on an error return the hashing thread
    // is no longer using the buffer or the state.
    if (hasher) hasher->join();
    if (!write) return write_error(write.error());
    if (bar != nullptr) bar->inc(filled.count);
    written += filled.count;
    if (byte_progress) byte_progress(written, size);
    if (stop()) return EngineError::aborted();
    // The buffer goes back to the reader only after both the write and the hash are done with it,
    // so it is never refilled while still in use.
    pipeline.free_buffers().send(std::move(filled.buffer));
  }
  return written;
}

Result<void> pipeline_copy(platform::ReadableFile& source, platform::WritableFile& destination, HashState* state,
                           platform::ProgressBar* bar, std::uint64_t size, const ByteProgressFn& byte_progress,
                           const StopFn& stop) {
  // The destination is set to the expected length first; if the source gives a different count,
  // say 9 MiB of an expected 10 MiB, it is then cut to what was written.
  if (auto sized = destination.set_length(size); !sized) return write_error(sized.error());
  std::uint64_t written = 0;
  {
    // The pipeline lives in its own block, so it is destroyed before the destination's length is
    // adjusted.
    Pipeline pipeline;
    if (auto started = pipeline.start([&source](Pipeline& p) { pipeline_fill_reader(source, p); }); !started) {
      return write_error(started.error());
    }
    VESK_ASSIGN_OR_RETURN(written, pipeline_copy_chunks(pipeline, state, destination, bar, size, byte_progress, stop));
  }
  if (written != size) {
    if (auto trimmed = destination.set_length(written); !trimmed) return write_error(trimmed.error());
  }
  return {};
}

Result<void> copy_with(platform::ReadableFile& source, platform::WritableFile& destination, HashState* state,
                       platform::ProgressBar* bar, std::uint64_t size, const ByteProgressFn& byte_progress,
                       const StopFn& stop) {
  assert(stop);
  // `size` is the caller's expectation and only picks the path; neither path checks it against the
  // source.
  if (size >= kPipelineThreshold) return pipeline_copy(source, destination, state, bar, size, byte_progress, stop);
  return small_copy(source, destination, state, bar, size, byte_progress, stop);
}

}  // namespace

// Copy failures, failures to start a thread and write errors all become a copy_file error carrying
// the OS text.
EngineError write_error(const OsError& error) { return EngineError::copy_file(error.text()); }

Result<std::string> copy_and_hash(platform::ReadableFile& source, platform::WritableFile& destination,
                                  HashAlgorithm algorithm, platform::ProgressBar* bar, std::uint64_t size,
                                  const ByteProgressFn& byte_progress, const StopFn& stop) {
  HashState state(algorithm);
  // The digest is finished only after the whole copy succeeds; any error or stop returns before
  // it.
  VESK_TRY(copy_with(source, destination, &state, bar, size, byte_progress, stop));
  return finish_digest_hex(std::move(state));
}

Result<void> copy_unhashed(platform::ReadableFile& source, platform::WritableFile& destination,
                           platform::ProgressBar* bar, std::uint64_t size, const ByteProgressFn& byte_progress,
                           const StopFn& stop) {
  // With no state, small_copy skips hashing and pipeline_copy_chunks starts no hashing thread.
  return copy_with(source, destination, nullptr, bar, size, byte_progress, stop);
}

}  // namespace vesk
