#include <sys/mman.h>

#include "platform/io_memory.h"

namespace vesk::platform {

void advise_large_pages(std::span<std::byte> memory) {
  // Transparent huge pages are often enabled only on request (madvise
  // mode); a refusal (disabled, or no such support) leaves ordinary pages.
  (void)::madvise(memory.data(), memory.size(), MADV_HUGEPAGE);
}

}  // namespace vesk::platform
