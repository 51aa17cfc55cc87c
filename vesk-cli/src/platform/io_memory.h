// Memory advice for large I/O buffers. A buffer that the system backs with
// large pages is physically contiguous in large runs, so an unbuffered read
// into it reaches the device as a few large requests instead of one request
// per few hundred small pages. Thread safe.
#pragma once

#include <cstddef>
#include <span>

namespace vesk::platform {

// The size (and the alignment) of the system's large pages.
inline constexpr std::size_t kLargePageSize = std::size_t{2} << 20;

// Asks the system to back `memory` (which should start at a multiple of
// kLargePageSize) with large pages where it can. Best effort: a system that
// cannot or will not does nothing, and the memory works as before.
void advise_large_pages(std::span<std::byte> memory);

}  // namespace vesk::platform
