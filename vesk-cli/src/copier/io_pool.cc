/*
 * Turns a ThreadSpeed into the I/O pool's thread count and builds that pool, reporting a failed
 * build as a DirectoryNotReadable error.
 */
#include "copier/io_pool.h"

#include <algorithm>

namespace vesk::copier {

std::size_t io_thread_count(ThreadSpeed speed, std::size_t processors) {
  switch (speed) {
    case ThreadSpeed::Full: return std::max<std::size_t>(2 * processors, 16);
    case ThreadSpeed::Half: return std::max<std::size_t>(processors / 2, 2);
    case ThreadSpeed::Slow: return 1;
  }
  // Reached only when speed holds a value outside the three cases, which then gets one thread.
  return 1;
}

Result<std::unique_ptr<ThreadPool>> build_io_pool(std::size_t threads) {
  auto pool = ThreadPool::create(threads, kIoPoolStackBytes);
  if (!pool) return EngineError::directory_not_readable(pool.error().text());
  return std::move(pool).value();
}

}  // namespace vesk::copier
