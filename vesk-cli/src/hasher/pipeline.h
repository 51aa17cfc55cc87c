// The read-ahead pipeline of one large file: 4 MiB AlignedBuffers (three,
// or four for verification reads) circulating between a reader thread and
// the calling thread (the consumer) through two channels, `free_buffers`
// (consumer to reader, unbounded) and `filled_buffers` (reader to consumer,
// capacity the buffer count). The reader never
// touches the digest and the consumer never touches the file; buffers
// change hands only through the channels. A Pipeline belongs to the thread
// that made it; its destructor stops and joins the reader, whatever the
// outcome, so no thread outlives the call that used it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "base/os_error.h"
#include "base/result.h"
#include "hasher/aligned_buffer.h"
#include "hasher/channel.h"
#include "platform/file_system.h"
#include "platform/thread.h"

namespace vesk {

// Files of this size or more take the pipeline.
inline constexpr std::uint64_t kPipelineThreshold = 8'388'608;
// The chunk of the small-file paths.
inline constexpr std::size_t kSmallChunkSize = 262'144;
// The pipeline's buffers: how many, and how long each.
inline constexpr std::size_t kPipelineBufferCount = 3;
inline constexpr std::size_t kPipelineBufferSize = 4'194'304;
// Verification reads bypass the cache and its read-ahead: their own
// read-ahead keeps every buffer but the consumer's at the storage at once,
// so that the device always has the next requests. 16 MiB per file.
inline constexpr std::size_t kUnbufferedBufferCount = 4;

// The detail of an unbuffered read that stopped short of one sector inside
// the file.
inline constexpr char kShortSectorRead[] = "unbuffered read returned less than one sector";

// What the reader sends: a buffer whose first `count` bytes (1 to its
// length) hold the next data of the file, or the text of a read failure
// (after which the reader has ended; the buffer stays with it).
struct ReaderMessage {
  struct Filled {
    AlignedBuffer buffer;
    std::size_t count;
  };
  struct Failed {
    std::string error;
  };
  std::variant<Filled, Failed> value;
};

class Pipeline {
 public:
  // Puts `buffers` buffers into free_buffers. Starts no thread.
  explicit Pipeline(std::size_t buffers = kPipelineBufferCount);
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  // shutdown().
  ~Pipeline();

  // Starts the reader thread running `reader`, which must take its buffers
  // from free_buffers() and send to filled_buffers(); the thread closes
  // filled_buffers() when `reader` returns, and turns an escaping exception
  // into a Failed message. Fails with the system's error when the thread
  // cannot be started. Call at most once.
  Result<void, OsError> start(std::function<void(Pipeline&)> reader);

  Channel<AlignedBuffer>& free_buffers() { return free_buffers_; }
  Channel<ReaderMessage>& filled_buffers() { return filled_buffers_; }

  // Closes the consumer's ends of both channels (a reader waiting on either
  // sees it closed and ends) and waits for the reader to end. Idempotent.
  void shutdown();

 private:
  Channel<AlignedBuffer> free_buffers_;
  Channel<ReaderMessage> filled_buffers_;
  Thread reader_;
};

// The reader of cached files: fills each free buffer by sequential reads
// from `file`'s current position until it is full or a read returns 0,
// sends it, and repeats; ends at the end of the file (however long it has
// grown), on a read error (sent as Failed) or when a channel is closed.
void pipeline_fill_reader(platform::ReadableFile& file, Pipeline& pipeline);

// The reader of verification reads: positioned reads of a buffer each from
// offset 0, never past the size found at opening, one queued (start_read)
// for every free buffer it holds, sent in file order as they finish. A read
// that stops short inside the file keeps only whole sectors (the next read
// starts at that sector boundary, and the reads queued after it are
// cancelled and made again); one that brings less than a sector is sent as
// Failed with kShortSectorRead. Ends at the size found at opening, at a read
// of 0 bytes, on an error or when a channel is closed; no read is under way
// when it returns.
void pipeline_reader(platform::UnbufferedFile& file, Pipeline& pipeline);

// The bytes of `n`, read at `offset` by an unbuffered read, that may be
// kept: all of them when they reach `size`; otherwise whole sectors only,
// and an error (kShortSectorRead) when that is none.
Result<std::size_t, std::string> keep_unbuffered_read(std::uint64_t offset, std::size_t n, std::uint64_t size);

}  // namespace vesk
