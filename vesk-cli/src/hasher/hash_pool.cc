#include "hasher/hash_pool.h"

#include <memory>

namespace vesk {
namespace {

// Ample for the subtree hashing's stack arrays, also under the sanitizers.
constexpr std::size_t kHashPoolStackBytes = std::size_t{8} << 20;

}  // namespace

ThreadPool* hash_pool() {
  // Never destroyed: a digest may still be running on another thread while
  // the process exits, and joining idle threads at exit buys nothing.
  static ThreadPool* const pool = []() -> ThreadPool* {
    const std::size_t threads = default_pool_size();
    if (threads < 2) return nullptr;
    auto created = ThreadPool::create(threads, kHashPoolStackBytes);
    return created.has_value() ? created->release() : nullptr;
  }();
  return pool;
}

}  // namespace vesk
