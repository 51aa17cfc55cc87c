/*
 * Runs a callable on a pthread with an optional stack size and joins it when the owning Thread is
 * destroyed or assigned over. The callable moves to the heap, and the new thread takes ownership
 * of it and deletes it when done.
 */
#include <pthread.h>

#include <thread>
#include <utility>

#include "platform/thread.h"

namespace vesk {

struct Thread::Native {
  pthread_t handle;
};

namespace {

void* thread_main(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  // An exception cannot leave the thread's start function, so it is dropped here.
  try {
    (*body)();
  } catch (...) {
  }
  return nullptr;
}

}  // namespace

void Thread::NativeDelete::operator()(Native* native) const { delete native; }

Thread::Thread(NativePtr native) : native_(std::move(native)) {}

Thread::Thread(Thread&& other) noexcept = default;

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // The thread this object held is joined first, so that it is not left running with no owner.
    join();
    native_ = std::move(other.native_);
  }
  return *this;
}

Thread::~Thread() { join(); }

Result<Thread, OsError> Thread::start(std::function<void()> body, std::size_t stack_bytes) {
  pthread_attr_t attr;
  if (const int rc = ::pthread_attr_init(&attr); rc != 0) return OsError{rc};
  struct AttrGuard {
    pthread_attr_t* a;
    ~AttrGuard() { ::pthread_attr_destroy(a); }
  } attr_guard{&attr};
  if (stack_bytes != 0) {
    if (const int rc = ::pthread_attr_setstacksize(&attr, stack_bytes); rc != 0) return OsError{rc};
  }
  NativePtr native(new Native{});
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  // If creation fails, `owned` still holds the body and deletes it on return.
  if (const int rc = ::pthread_create(&native->handle, &attr, &thread_main, owned.get()); rc != 0) return OsError{rc};
  // The new thread owns the body now.
  (void)owned.release();
  return Thread(std::move(native));
}

void Thread::join() {
  if (!native_) return;
  ::pthread_join(native_->handle, nullptr);
  // Resetting makes any later join, including the destructor's, return at once.
  native_.reset();
}

std::size_t processor_count() {
  const unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency answers 0 when it cannot tell, so at least one is reported.
  return n == 0 ? 1 : n;
}

}  // namespace vesk
