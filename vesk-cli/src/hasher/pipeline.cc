#include "hasher/pipeline.h"

#include <deque>
#include <exception>

namespace vesk {

Pipeline::Pipeline(std::size_t buffers) : filled_buffers_(buffers) {
  for (std::size_t i = 0; i < buffers; ++i) {
    free_buffers_.send(AlignedBuffer(kPipelineBufferSize));
  }
}

Pipeline::~Pipeline() { shutdown(); }

Result<void, OsError> Pipeline::start(std::function<void(Pipeline&)> reader) {
  auto started = Thread::start([this, reader = std::move(reader)] {
    // The consumer must hear of a reader that failed, not only its end.
    try {
      reader(*this);
    } catch (const std::exception& e) {
      filled_buffers_.send(ReaderMessage{ReaderMessage::Failed{e.what()}});
    } catch (...) {
      filled_buffers_.send(ReaderMessage{ReaderMessage::Failed{"unknown error in the reader thread"}});
    }
    filled_buffers_.close();
  });
  if (!started) return started.error();
  reader_ = std::move(*started);
  return {};
}

void Pipeline::shutdown() {
  // The consumer is done with the reader whatever it still holds: queued
  // free buffers are dropped too, so a reader waiting for one ends at once
  // instead of reading a chunk nobody will take.
  filled_buffers_.abandon();
  free_buffers_.abandon();
  reader_.join();
}

void pipeline_fill_reader(platform::ReadableFile& file, Pipeline& pipeline) {
  for (;;) {
    std::optional<AlignedBuffer> buffer = pipeline.free_buffers().recv();
    if (!buffer) return;
    std::size_t filled = 0;
    while (filled < buffer->size()) {
      auto n = file.read(buffer->span().subspan(filled));
      if (!n.has_value()) {
        pipeline.filled_buffers().send(ReaderMessage{ReaderMessage::Failed{n.error().text()}});
        return;
      }
      if (*n == 0) break;
      filled += *n;
    }
    if (filled == 0) return;
    if (!pipeline.filled_buffers().send(ReaderMessage{ReaderMessage::Filled{std::move(*buffer), filled}})) return;
  }
}

Result<std::size_t, std::string> keep_unbuffered_read(std::uint64_t offset, std::size_t n, std::uint64_t size) {
  if (offset + n >= size) return n;
  const std::size_t whole = n / platform::kSectorSize * platform::kSectorSize;
  if (whole == 0) return unexpected(std::string(kShortSectorRead));
  return whole;
}

void pipeline_reader(platform::UnbufferedFile& file, Pipeline& pipeline) {
  const std::uint64_t size = file.size_at_open();
  // Buffers whose reads are queued, oldest first.
  std::deque<AlignedBuffer> reading;
  // Declared after `reading` so that it runs first on every return: no read
  // may still be writing into a buffer as it is freed.
  struct CancelOnExit {
    platform::UnbufferedFile& file;
    ~CancelOnExit() { file.cancel_reads(); }
  } cancel_on_exit{file};
  std::uint64_t offset = 0;  // where the oldest queued read starts
  std::uint64_t next = 0;    // where the next read will start
  for (;;) {
    // Every free buffer gets a read at once, so that several are at the
    // storage together; wait for one only when none is being read.
    while (next < size) {
      std::optional<AlignedBuffer> buffer =
          reading.empty() ? pipeline.free_buffers().recv() : pipeline.free_buffers().try_recv();
      if (!buffer) break;
      file.start_read(next, buffer->span());
      next += buffer->size();
      reading.push_back(std::move(*buffer));
    }
    if (reading.empty()) return;
    auto n = file.finish_read();
    AlignedBuffer buffer = std::move(reading.front());
    reading.pop_front();
    if (!n.has_value()) {
      pipeline.filled_buffers().send(ReaderMessage{ReaderMessage::Failed{n.error().text()}});
      return;
    }
    if (*n == 0) return;
    auto kept = keep_unbuffered_read(offset, *n, size);
    if (!kept.has_value()) {
      pipeline.filled_buffers().send(ReaderMessage{ReaderMessage::Failed{kept.error()}});
      return;
    }
    offset += *kept;
    if (offset < size && *kept < buffer.size()) {
      // A short read inside the file: the next read starts at the sector
      // boundary where it stopped, so the reads queued after it are wrong.
      file.cancel_reads();
      for (AlignedBuffer& b : reading) pipeline.free_buffers().send(std::move(b));
      reading.clear();
      next = offset;
    }
    if (!pipeline.filled_buffers().send(ReaderMessage{ReaderMessage::Filled{std::move(buffer), *kept}})) return;
  }
}

}  // namespace vesk

