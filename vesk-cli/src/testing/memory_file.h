// MemoryFile: a ReadableFile over bytes held in memory, for the fuzz
// targets (which feed a reader the fuzzer's input without touching the
// disk) and tests. Header only, so that the fuzz build, which leaves the
// test helpers out, can use it. The bytes must outlive the file; one
// MemoryFile is used by one thread at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/file_system.h"

namespace vesk::testing {

class MemoryFile final : public platform::ReadableFile {
 public:
  MemoryFile(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  platform::OsResult<std::size_t> read(std::span<std::byte> buf) override {
    auto n = read_at(pos_, buf);
    pos_ += *n;
    return n;
  }
  platform::OsResult<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buf) override {
    if (offset >= size_) return std::size_t{0};
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size_ - offset));
    if (n > 0) std::memcpy(buf.data(), data_ + offset, n);
    return n;
  }
  platform::OsResult<std::uint64_t> size() override { return std::uint64_t{size_}; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::uint64_t pos_ = 0;
};

}  // namespace vesk::testing
