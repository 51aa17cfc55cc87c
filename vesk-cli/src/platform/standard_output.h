// The OS layer's standard output as a destination for whole texts such as a
// report: unlike Terminal::write, a failed write is returned to the caller.
// A broken pipe is an error value here, never a signal that ends the process.
// Thread safe: callers that must not be interleaved with other output hold
// lock() around their writes; write() itself takes no lock.
#pragma once

#include <mutex>
#include <string_view>

#include "platform/file_system.h"

namespace vesk::platform {

class StandardOutput {
 public:
  virtual ~StandardOutput() = default;

  // Locks the process-wide standard-output mutex, which every writer through
  // this interface holds while writing, so that a held lock keeps others out.
  virtual std::unique_lock<std::mutex> lock() = 0;

  // Writes all of `text`, retrying interrupted and partial writes. Fails with
  // the OS error (EPIPE when the reader is gone, EBADF when there is no
  // standard output). The caller holds lock().
  virtual OsResult<void> write(std::string_view text) = 0;
};

// The process's real standard output. The first call sets SIGPIPE to be
// ignored for the whole process, so that writing to a closed pipe fails with
// EPIPE instead of killing the process. Lives for the whole process.
StandardOutput& posix_standard_output();

}  // namespace vesk::platform
