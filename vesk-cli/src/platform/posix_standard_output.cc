/*
 * Gives the process one shared writer for standard output, whose mutex callers hold through lock()
 * so that their writes do not interleave.
 */
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <span>

#include "platform/posix_fd.h"
#include "platform/standard_output.h"

namespace vesk::platform {
namespace {

class PosixStandardOutput final : public StandardOutput {
 public:
  // With SIGPIPE ignored, a closed reader makes the write fail with EPIPE instead of ending the
  // process.
  PosixStandardOutput() { ::signal(SIGPIPE, SIG_IGN); }

  std::unique_lock<std::mutex> lock() override { return std::unique_lock<std::mutex>(mu_); }

  OsResult<void> write(std::string_view text) override {
    return write_all_fd(STDOUT_FILENO, std::as_bytes(std::span(text.data(), text.size())));
  }

 private:
  std::mutex mu_;
};

}  // namespace

StandardOutput& posix_standard_output() {
  static PosixStandardOutput out;
  return out;
}

}  // namespace vesk::platform
