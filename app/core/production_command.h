// The start of an iCloud production run: the thread speed mapped ("half",
// "slow", anything else Full), the report settings from the report path,
// the passphrase moved at once into the engine's Passphrase (the argument's
// text wiped), a fresh run control installed, and the run started as a task
// of its own. Nothing is checked before the run starts; its errors come
// with `production-complete`. Thread safe.
#pragma once

#include "core/run_commands.h"
#include "core/run_control.h"
#include "core/run_services.h"
#include "core/task_runner.h"

namespace vesk::app {

// Answers null once the run has started.
IpcAnswer run_icloud_production_with(const RunServices& services, CopyControlState& state, TaskRunner& tasks,
                                     ProductionArgs args);

}  // namespace vesk::app
