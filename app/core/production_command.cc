/*
 * Starts a production run: it builds the run's parameters with the speed mapped and the passphrase
 * moved into a Passphrase, wipes the argument's text, installs a fresh run control, spawns the
 * background task and answers null at once.
 */
#include "core/production_command.h"

#include <utility>

#include "core/copy_command.h"
#include "core/production_task.h"

namespace vesk::app {

IpcAnswer run_icloud_production_with(const RunServices& services, CopyControlState& state, TaskRunner& tasks,
                                     ProductionArgs args) {
  ProductionParams params{std::move(args.gpg_url), icloudproduction::Passphrase(args.gpg_password),
                          std::filesystem::path(args.destination), map_thread_speed(args.thread_speed),
                          std::move(args.report_path)};
  icloudproduction::wipe_text(args.gpg_password);
  spawn_production_task(services, tasks, std::move(params), state.install());
  return IpcAnswer{IpcAnswer::Kind::kValue, "null"};
}

}  // namespace vesk::app
