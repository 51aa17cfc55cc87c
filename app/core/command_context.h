// What every command body may use besides its arguments: the shell (events,
// windows, clipboard), the run-control slot, the file system and the task
// runner that owns the command threads. One CommandContext lives in the
// Dispatcher for the life of the application; its members are thread safe.
#pragma once

#include "core/run_control.h"
#include "core/shell.h"
#include "core/task_runner.h"
#include "platform/file_system.h"

namespace vesk::app {

struct CommandContext {
  Shell& shell;
  CopyControlState& control_state;
  platform::FileSystem& fs;
  TaskRunner& tasks;
};

}  // namespace vesk::app
