// libFuzzer target of the ZIP reader: any bytes as an archive, every entry
// read to its end (or to an error). Built with VESK_FUZZ (clang only).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "icloudproduction/zip_entry_name.h"
#include "icloudproduction/zip_reader.h"
#include "testing/memory_file.h"

namespace {

// Decompression bombs are valid input; reading past this per entry only
// slows the fuzzer down.
constexpr std::uint64_t kMaxOutputPerEntry = 8 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk::icloudproduction::zip;
  auto reader = ZipReader::open(std::make_unique<vesk::testing::MemoryFile>(data, size));
  if (!reader) return 0;
  std::vector<std::byte> buf(8192);
  for (std::size_t i = 0; i < reader->size(); ++i) {
    const ZipEntry& e = reader->entry(i);
    (void)safe_relative_path(e.name);
    (void)names_target_folder(e.name);
    (void)is_folder_entry(e);
    auto entry = reader->open_entry(i);
    if (!entry) continue;
    std::uint64_t total = 0;
    while (total < kMaxOutputPerEntry) {
      auto n = entry->read(buf);
      if (!n || *n == 0) break;
      total += *n;
    }
  }
  return 0;
}
