// AlignedBuffer: an owned block of memory whose start is a multiple of 4096,
// as unbuffered reads need (of the large page size for buffers that long,
// which are backed by large pages where the system allows). Move-only; it travels between threads by being
// moved through a Channel, never shared while written.
#pragma once

#include <cstddef>
#include <span>
#include <utility>

namespace vesk {

class AlignedBuffer {
 public:
  static constexpr std::size_t kAlignment = 4096;

  // `size` bytes, uninitialised, aligned to kAlignment. Allocation failure
  // ends the process like any other out-of-memory.
  explicit AlignedBuffer(std::size_t size);
  AlignedBuffer(AlignedBuffer&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  AlignedBuffer& operator=(AlignedBuffer&& o) noexcept;
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  ~AlignedBuffer();

  std::byte* data() { return data_; }
  const std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<std::byte> span() { return {data_, size_}; }
  std::span<const std::byte> first(std::size_t n) const { return {data_, n}; }

 private:
  void release();

  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace vesk
