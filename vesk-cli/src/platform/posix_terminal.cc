/*
 * Tells, for standard output or standard error, whether it is a terminal and how many columns it
 * has, and writes text to it. Any stream other than Out selects standard error.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstddef>
#include <span>

#include "platform/posix_fd.h"
#include "platform/terminal.h"

namespace vesk::platform {
namespace {

int fd_of(StdStream stream) { return stream == StdStream::Out ? STDOUT_FILENO : STDERR_FILENO; }

class PosixTerminal final : public Terminal {
 public:
  bool is_terminal(StdStream stream) override { return ::isatty(fd_of(stream)) == 1; }

  unsigned columns(StdStream stream) override {
    struct winsize ws{};
    // Zero stands for an unknown width, as when the stream is a pipe or a file.
    if (::ioctl(fd_of(stream), TIOCGWINSZ, &ws) != 0) return 0;
    return ws.ws_col;
  }

  void write(StdStream stream, std::string_view text) override {
    (void)write_all_fd(fd_of(stream), std::as_bytes(std::span(text.data(), text.size())));
  }
};

}  // namespace

Terminal& posix_terminal() {
  static PosixTerminal terminal;
  return terminal;
}

}  // namespace vesk::platform
