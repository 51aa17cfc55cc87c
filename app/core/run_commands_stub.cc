// Placeholder bodies of the run commands until the run tasks land: each
// answers that the command is not available, and starts nothing.
#include "core/run_commands.h"

namespace vesk::app {

namespace {

IpcAnswer not_available(std::string_view command) {
  return IpcAnswer{IpcAnswer::Kind::kError, "command `" + std::string(command) + "` is not available yet"};
}

}  // namespace

IpcAnswer run_forensic_copy(const CommandContext&, ForensicCopyArgs) { return not_available("run_forensic_copy"); }

IpcAnswer resume_copy_job(const CommandContext&, const std::string&) { return not_available("resume_copy_job"); }

IpcAnswer run_icloud_production_cmd(const CommandContext&, ProductionArgs) {
  return not_available("run_icloud_production_cmd");
}

}  // namespace vesk::app
