#include "core/active_runs.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace vesk::app {

namespace {

std::atomic<std::size_t>& counter() {
  // Never destroyed: a run thread may still count down after exit began.
  static auto* runs = new std::atomic<std::size_t>(0);
  return *runs;
}

}  // namespace

ActiveRun::ActiveRun() { counter().fetch_add(1); }

ActiveRun::~ActiveRun() { counter().fetch_sub(1); }

std::size_t runs_in_progress() { return counter().load(); }

void end_process_if_runs_in_progress(int exit_code) {
  if (runs_in_progress() == 0) return;
  std::fflush(nullptr);
  ::_exit(exit_code);
}

}  // namespace vesk::app
