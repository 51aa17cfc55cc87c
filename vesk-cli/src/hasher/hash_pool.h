// The data-parallel pool that BLAKE3 updates spread over: one thread per
// logical processor, started at the first call and kept until the process
// ends, shared by every file being hashed. It is a pool of its own rather
// than the calling thread's: a wait on a pool thread runs other queued tasks
// of that pool, and a copy worker must never take up another file's copy in
// the middle of a digest. Thread safe.
#pragma once

#include "pool/thread_pool.h"

namespace vesk {

// The pool, or nullptr when a single processor makes it pointless or its
// threads could not be started (updates then run on the calling thread).
// Tasks given to it must not wait for other tasks of it.
ThreadPool* hash_pool();

}  // namespace vesk
