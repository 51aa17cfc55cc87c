// The I/O pool of a copy run: a ThreadPool with more threads than there are
// processors and 64 MiB stacks, built for one phase of a run (planning and
// folder creation, or the folder-times pass) and released after it; listing,
// metadata reads and folder creation run on it. Pure functions; thread safe.
#pragma once

#include <cstddef>
#include <memory>

#include "base/result.h"
#include "pool/thread_pool.h"
#include "records/records.h"

namespace vesk::copier {

// The stack of each I/O pool thread: 64 MiB.
inline constexpr std::size_t kIoPoolStackBytes = std::size_t{64} << 20;

// The I/O pool's thread count for `speed`, with `processors` the thread count
// of the default pool: Full 2 x processors but at least 16; Half processors
// / 2 but at least 2; Slow 1.
std::size_t io_thread_count(ThreadSpeed speed, std::size_t processors = default_pool_size());

// A pool of `threads` threads (at least 1) with kIoPoolStackBytes stacks.
// Errors: DirectoryNotReadable with the system's text of the build failure.
Result<std::unique_ptr<ThreadPool>> build_io_pool(std::size_t threads);

}  // namespace vesk::copier
