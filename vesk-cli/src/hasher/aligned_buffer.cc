#include "hasher/aligned_buffer.h"

#include <new>

#include "platform/io_memory.h"

namespace vesk {
namespace {

// Buffers of a large page or more start at a large page, so that the
// system can back them with large pages (see platform/io_memory.h).
std::size_t alignment_for(std::size_t size) {
  return size >= platform::kLargePageSize ? platform::kLargePageSize : AlignedBuffer::kAlignment;
}

}  // namespace

AlignedBuffer::AlignedBuffer(std::size_t size)
    : data_(static_cast<std::byte*>(::operator new(size, std::align_val_t{alignment_for(size)}))), size_(size) {
  if (alignment_for(size) == platform::kLargePageSize) platform::advise_large_pages({data_, size_});
}

AlignedBuffer& AlignedBuffer::operator=(AlignedBuffer&& o) noexcept {
  if (this != &o) {
    release();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

AlignedBuffer::~AlignedBuffer() { release(); }

void AlignedBuffer::release() {
  if (data_ != nullptr) ::operator delete(data_, std::align_val_t{alignment_for(size_)});
  data_ = nullptr;
}

}  // namespace vesk
