// Thread: a thread of the engine, started through the OS layer so that the
// stack size and the way threads start belong to one place. The body runs
// inside a catch-all: an exception that escapes it ends the thread, never
// the process. A Thread is owned by one thread at a time; join and
// destruction must not be called from the thread itself.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "base/os_error.h"
#include "base/result.h"

namespace vesk {

class Thread {
 public:
  // No thread.
  Thread() = default;
  Thread(Thread&& other) noexcept;
  // Joins the thread this one held, then takes `other`'s.
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Joins the thread when it was not joined yet.
  ~Thread();

  // Starts `body` on a new thread. `stack_bytes` of 0 takes the system's
  // default stack; any other size is rounded up by the system to its page
  // size and minimum. Errors: the system's error when the size is refused or
  // the thread cannot be started.
  static Result<Thread, OsError> start(std::function<void()> body, std::size_t stack_bytes = 0);

  // True while the thread was started and not yet joined.
  bool joinable() const { return native_ != nullptr; }

  // Waits for the thread's end. Does nothing when not joinable.
  void join();

 private:
  struct Native;
  struct NativeDelete {
    void operator()(Native* native) const;
  };
  using NativePtr = std::unique_ptr<Native, NativeDelete>;
  explicit Thread(NativePtr native);

  NativePtr native_;
};

// The number of logical processors, at least 1.
std::size_t processor_count();

}  // namespace vesk
