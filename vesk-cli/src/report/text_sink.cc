/*
 * Implements the buffered report sink. write gathers text into buffer_, and flush hands buffer_ to
 * target_ and empties it only when the target succeeds.
 */
#include "report/text_sink.h"

#include <utility>

namespace vesk::report {

BufferedWriter::BufferedWriter(Target target, std::size_t capacity)
    : target_(std::move(target)), capacity_(capacity) {
  buffer_.reserve(capacity_);
}

platform::OsResult<void> BufferedWriter::write(std::string_view text) {
  if (buffer_.size() + text.size() > capacity_) VESK_TRY(flush());
  // Flushing before this keeps the order. With capacity 8192 and 100 bytes buffered, a 9000-byte
  // text first sends those 100 bytes, then goes straight to the target.
  if (text.size() >= capacity_) return target_(text);
  buffer_.append(text);
  return {};
}

platform::OsResult<void> BufferedWriter::flush() {
  if (buffer_.empty()) return {};
  VESK_TRY(target_(buffer_));
  buffer_.clear();
  return {};
}

}  // namespace vesk::report
