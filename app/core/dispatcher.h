// The IPC dispatcher: the one entry through which the pages reach the
// application's commands. One table maps each command name to its body and
// to how it runs: inline (answered before dispatch returns, on the calling
// thread), as a task on a thread of its own, or serialised with the other
// settings tasks in arrival order. Each body reads its arguments by key in
// the documented order; the first argument that is missing or of the wrong
// JSON type is answered as an error naming the command, the key and the JSON
// type (never the value: a request can carry a passphrase) and nothing of
// the command runs. No request, argument or answer is logged.
//
// Thread safety: dispatch may be called from any thread, concurrently; every
// reply is called exactly once, from the dispatching thread (inline
// commands) or from the command's own thread (task commands).
//
// Lifetime: destroying the dispatcher waits for every task started through
// its task runner, runs included. An application that quits during a run
// must therefore end the process without destroying it: the run's journal
// then has no session end, and its job stays resumable.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/arg_reader.h"
#include "core/command_context.h"
#include "core/ipc.h"
#include "core/job_commands.h"
#include "core/run_control.h"
#include "core/shell.h"
#include "core/task_runner.h"
#include "platform/file_system.h"

namespace vesk::app {

class Dispatcher {
 public:
  enum class Mode : std::uint8_t {
    kInline,    // runs and answers on the dispatching thread
    kTask,      // runs and answers on a thread of its own
    kSettings,  // like kTask, but one at a time, in the order dispatched
  };

  // A command body: reads its arguments from `args` (stopping at the first
  // error, which it returns as its answer) and answers.
  using Body = std::function<IpcAnswer(const CommandContext& context, ArgReader& args)>;

  // Uses the machine's file system.
  explicit Dispatcher(Shell& shell);
  // Uses `fs` for every file the commands touch (tests inject faults).
  Dispatcher(Shell& shell, platform::FileSystem& fs);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;
  ~Dispatcher();

  // Handles one request: `command` matched exactly (byte for byte) against
  // the table, `args_json` the request's JSON object of arguments ("" counts
  // as {}). Returns false, answering nothing, for a name not in the table
  // (the shell then answers "Command {} not found"). Otherwise returns true
  // after answering (inline commands, a refused origin, arguments that are
  // not valid JSON, not an object or nested deeper than kMaxArgsNesting) or
  // after starting the command's task. A request from
  // a foreign origin is answered with an error naming the command, and
  // nothing of the command runs.
  bool dispatch(std::string_view command, std::string_view args_json, CallerOrigin origin, IpcReply reply);

  // Adds `name` to the table, or replaces its entry. Not thread safe against
  // dispatch: register before the first request.
  void register_command(std::string name, Mode mode, Body body);

  // The slot that the run commands install their controls into.
  CopyControlState& control_state() { return control_state_; }

  // Blocks until every task started through the dispatcher's task runner
  // (commands, and the runs they started there) has ended. For tests.
  void wait_idle() { tasks_.wait_idle(); }

 private:
  struct Entry {
    Mode mode;
    Body body;
  };

  void register_builtin_commands();
  void run_settings_in_turn(std::uint64_t ticket, const std::function<void()>& work);
  // Passes over the turns of settings commands that never started.
  void skip_abandoned_turns_locked();

  Shell& shell_;
  platform::FileSystem& fs_;
  CopyControlState control_state_;
  TaskRunner tasks_;
  CommandContext context_;
  std::map<std::string, Entry, std::less<>> table_;
  // Set once the first listing of jobs has settled what cuts left beside
  // the stored jobs' reports: the page lists them as the application starts.
  std::once_flag stored_jobs_settled_;
  // What that settling told of each job (where a report set aside was kept
  // beside its path); written once, before any listing reads it.
  StoredReportNotes stored_report_notes_;

  // Settings commands take a ticket when dispatched and run when it is
  // their turn, so that the file sees the saves in the order they were sent.
  std::mutex settings_mu_;
  std::condition_variable settings_turn_;
  std::uint64_t settings_next_ticket_ = 0;   // guarded by settings_mu_
  std::uint64_t settings_now_serving_ = 0;   // guarded by settings_mu_
  std::set<std::uint64_t> settings_abandoned_;  // guarded by settings_mu_
};

}  // namespace vesk::app
