// libFuzzer target of the Apple CSV reader: any bytes as an account CSV,
// read both as a hash map and as a production list, each GPG_Size cell
// parsed. Built with VESK_FUZZ (clang only).
#include <cstddef>
#include <cstdint>
#include <memory>

#include "icloudcopy/apple_csv.h"
#include "testing/forwarding_file_system.h"
#include "testing/memory_file.h"

namespace {

// Every file opened for reading holds the fuzzer's input.
class InputFileSystem final : public vesk::testing::ForwardingFileSystem {
 public:
  InputFileSystem(const std::uint8_t* data, std::size_t size)
      : ForwardingFileSystem(vesk::platform::posix_file_system()), data_(data), size_(size) {}
  vesk::platform::OsResult<std::unique_ptr<vesk::platform::ReadableFile>> open_read(
      const std::filesystem::path&) override {
    return std::unique_ptr<vesk::platform::ReadableFile>(std::make_unique<vesk::testing::MemoryFile>(data_, size_));
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk::icloudcopy;
  InputFileSystem fs(data, size);
  const std::filesystem::path path = "input-account-download-details.csv";
  auto map = load_apple_hash_csv(fs, path);
  auto list = load_production_csv(fs, path);
  // Every production row names a file, a link and a digest, and a row that
  // qualifies for the list qualifies for the hash map too.
  if (list) {
    if (list->empty() || !map) __builtin_trap();
    for (const ProductionEntry& e : *list) {
      if (e.file_name.empty() || e.file_link.empty() || e.gpg_sha256.empty()) __builtin_trap();
    }
  }
  return 0;
}
