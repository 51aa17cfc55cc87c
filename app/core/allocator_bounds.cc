#include "core/allocator_bounds.h"

#include <malloc.h>

namespace vesk::app {

namespace {

constexpr int kMmapThreshold = 1 << 20;
// Twice the above, as the allocator's own rule has it: a file's buffers
// freed and taken again do not trim and regrow an arena each time.
constexpr int kTrimThreshold = 2 << 20;

}  // namespace

void bound_retained_memory() {
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

void release_freed_memory() { malloc_trim(0); }

}  // namespace vesk::app
