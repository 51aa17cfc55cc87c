// Figures of the test process itself, read from /proc/self: how many threads
// it has and how many bytes it has made the storage read. For tests only;
// safe from any thread.
#pragma once

#include <cstdint>

namespace vesk::testing {

// The number of threads of this process now.
std::uint64_t live_thread_count();

// The "read_bytes" line of /proc/self/io: bytes this process caused to be
// fetched from storage (reads served by the page cache do not count).
std::uint64_t storage_read_bytes();

}  // namespace vesk::testing
