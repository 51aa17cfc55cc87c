// Text sinks of the reports: the one place report text goes through on its
// way to a file, the standard output or memory. Report blocks write to a
// TextSink and stop at its first error, so the same text reaches every kind
// of sink. A sink is used by one thread at a time; the live report guards
// its writer with its own mutex.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace vesk::report {

class TextSink {
 public:
  virtual ~TextSink() = default;

  // Appends `text`. Fails with the first error of the underlying writer;
  // callers stop writing at an error.
  virtual platform::OsResult<void> write(std::string_view text) = 0;
};

// An in-memory sink; never fails.
class StringSink final : public TextSink {
 public:
  platform::OsResult<void> write(std::string_view text) override {
    text_.append(text);
    return {};
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The size of every report writer's buffer.
inline constexpr std::size_t kReportBufferSize = 8192;

// A buffered sink: texts collect in a buffer of `capacity` bytes and go to
// `target` only when the next text does not fit, or on flush(). A text at
// least as long as the buffer goes to the target directly after the buffer.
// Not thread safe. Nothing is written on destruction: the owner flushes.
class BufferedWriter final : public TextSink {
 public:
  // Writes all of its argument or fails.
  using Target = std::function<platform::OsResult<void>(std::string_view)>;

  explicit BufferedWriter(Target target, std::size_t capacity = kReportBufferSize);

  // Buffers `text`, first writing out the buffer when `text` does not fit.
  // A failed write of the buffer keeps it and drops `text`.
  platform::OsResult<void> write(std::string_view text) override;

  // Writes out the buffer. On failure the buffer is kept, so a later flush
  // tries again with whatever it then holds.
  platform::OsResult<void> flush();

  // Drops the buffered text unwritten.
  void discard() { buffer_.clear(); }

  std::size_t buffered() const { return buffer_.size(); }

 private:
  Target target_;
  std::size_t capacity_;
  std::string buffer_;
};

}  // namespace vesk::report
