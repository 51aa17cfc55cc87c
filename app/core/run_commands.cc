/*
 * Binds the three run commands to the process's own services. Each call builds a fresh RunServices
 * from the context's shell and file system, plus the system clock, the POSIX terminal, standard
 * output and one shared HTTP client. It then hands those services, the context's control slot and
 * its task list to the matching *_with function, which does the work.
 */
#include "core/run_commands.h"

#include <utility>

#include "core/copy_command.h"
#include "core/production_command.h"
#include "platform/curl_http_client.h"
#include "platform/standard_output.h"
#include "platform/terminal.h"

namespace vesk::app {

namespace {

platform::HttpClient& process_http_client() {
  // Never destroyed: runs may still use it while the process exits.
  static auto* client = new platform::CurlHttpClient();
  return *client;
}

RunServices process_run_services(const CommandContext& context) {
  // The last member is left empty, so the engine's own production pipeline is used. The production
  // test's failed download goes through that path.
  return RunServices{context.shell,
                     system_clock(),
                     context.fs,
                     platform::posix_terminal(),
                     platform::posix_standard_output(),
                     &process_http_client(),
                     {}};
}

}  // namespace

IpcAnswer run_forensic_copy(const CommandContext& context, ForensicCopyArgs args) {
  return run_forensic_copy_with(process_run_services(context), context.control_state, context.tasks, args);
}

IpcAnswer resume_copy_job(const CommandContext& context, const std::string& job_id) {
  return resume_copy_job_with(process_run_services(context), context.control_state, context.tasks, job_id);
}

IpcAnswer run_icloud_production_cmd(const CommandContext& context, ProductionArgs args) {
  // The production arguments are moved on to the run rather than copied.
  return run_icloud_production_with(process_run_services(context), context.control_state, context.tasks,
                                    std::move(args));
}

}  // namespace vesk::app
