#include "core/dispatcher.h"

#include <exception>
#include <utility>

#include "core/agreement.h"
#include "core/job_commands.h"
#include "core/json_out.h"
#include "core/run_args.h"
#include "core/run_commands.h"
#include "core/settings_store.h"
#include "core/source_commands.h"
#include "records/json_text.h"

namespace vesk::app {

namespace {

using nlohmann::json;
using Mode = Dispatcher::Mode;

IpcAnswer value_answer(std::string json_text) { return IpcAnswer{IpcAnswer::Kind::kValue, std::move(json_text)}; }
IpcAnswer null_answer() { return value_answer("null"); }
IpcAnswer error_answer(std::string text) { return IpcAnswer{IpcAnswer::Kind::kError, std::move(text)}; }

IpcAnswer void_answer(const Result<void, std::string>& result) {
  return result.has_value() ? null_answer() : error_answer(result.error());
}

// Reads `lhs` from an ArgReader call, or answers its argument error.
#define VESK_ARG(lhs, expr)                                              \
  VESK_ARG_IMPL(VESK_RESULT_CONCAT(vesk_arg_, __LINE__), lhs, expr)
#define VESK_ARG_IMPL(tmp, lhs, expr)                        \
  auto tmp = (expr);                                         \
  if (!tmp.has_value()) return error_answer(std::move(tmp).error()); \
  lhs = std::move(tmp).value()

IpcAnswer run_forensic_copy_command(const CommandContext& context, ArgReader& args) {
  VESK_ARG(ForensicCopyArgs a, read_forensic_copy_args(args));
  return run_forensic_copy(context, std::move(a));
}

IpcAnswer resume_copy_job_command(const CommandContext& context, ArgReader& args) {
  VESK_ARG(const std::string id, args.string("jobId"));
  if (!is_job_id_form(id)) return error_answer(invalid_job_id_text(id));
  return resume_copy_job(context, id);
}

IpcAnswer run_production_command(const CommandContext& context, ArgReader& args) {
  VESK_ARG(ProductionArgs a, read_production_args(args));
  return run_icloud_production_cmd(context, std::move(a));
}

IpcAnswer save_settings_command(const CommandContext& context, ArgReader& args) {
  VESK_ARG(const json* value, args.value("settings"));
  auto settings = parse_settings_value(*value);
  if (!settings.has_value()) return error_answer(args.error("settings", settings.error()));
  return void_answer(save_settings(context.fs, *settings));
}

IpcAnswer load_settings_command(const CommandContext& context, ArgReader&) {
  auto settings = load_settings(context.fs);
  if (!settings.has_value()) return error_answer(std::move(settings).error());
  return value_answer(settings_json(*settings));
}

IpcAnswer eula_status_command(const CommandContext& context, ArgReader&) {
  auto status = eula_status(context.fs);
  if (!status.has_value()) return error_answer(std::move(status).error());
  return value_answer(eula_status_json(*status));
}

IpcAnswer discard_copy_job_command(const CommandContext& context, ArgReader& args) {
  VESK_ARG(const std::string id, args.string("jobId"));
  auto discarded = discard_copy_job(context.fs, id);
  if (!discarded.has_value()) return error_answer(std::move(discarded).error());
  // null as ever, unless the destination was left alone: the window says so.
  return *discarded ? value_answer(compact_json(lossy_text(**discarded))) : null_answer();
}

IpcAnswer delete_job_output_command(const CommandContext& context, ArgReader& args) {
  VESK_ARG(const std::string id, args.string("jobId"));
  auto result = delete_job_output(context.fs, id);
  if (!result.has_value()) return error_answer(std::move(result).error());
  return value_answer(delete_output_json(*result));
}

IpcAnswer read_clipboard_paths_command(const CommandContext& context, ArgReader&) {
  auto entries = context.shell.read_clipboard_files();
  if (!entries.has_value()) return error_answer(std::move(entries).error());
  const ClipboardFiles existing = existing_clipboard_paths(context.fs, *entries);
  // Every path is valid UTF-8 by now, so none is written lossily. The
  // entries left out are named, so that the page can say which and why.
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["paths"] = nlohmann::ordered_json::array();
  for (const std::string& p : existing.paths) answer["paths"].push_back(lossy_text(p));
  answer["refused"] = nlohmann::ordered_json::array();
  for (const std::string& r : existing.refused) answer["refused"].push_back(lossy_text(r));
  return value_answer(compact_json(answer));
}

IpcAnswer find_icloud_csv_command(const CommandContext& context, ArgReader& args) {
  VESK_ARG(const std::vector<std::string> sources, args.string_array("sources"));
  const std::optional<std::string> found = find_icloud_csv(context.fs, sources);
  return value_answer(compact_json(lossy_optional_text(found)));
}

IpcAnswer open_settings_window_command(const CommandContext& context, ArgReader&) {
  auto opened = context.shell.open_window("settings");
  return opened.has_value() ? null_answer() : error_answer(std::move(opened).error());
}

// Runs `body` and answers once, whatever it throws: an escaped exception
// would end the process, and an unanswered request would hang its page.
void run_and_answer(const Dispatcher::Body& body, const CommandContext& context, std::string_view command,
                    const json& args, const IpcReply& reply) {
  IpcAnswer answer{IpcAnswer::Kind::kError, {}};
  try {
    ArgReader reader(command, args);
    answer = body(context, reader);
  } catch (const std::exception&) {
    answer = error_answer("command `" + std::string(command) + "` failed unexpectedly");
  } catch (...) {
    answer = error_answer("command `" + std::string(command) + "` failed unexpectedly");
  }
  reply(std::move(answer));
}

}  // namespace

Dispatcher::Dispatcher(Shell& shell) : Dispatcher(shell, platform::posix_file_system()) {}

Dispatcher::Dispatcher(Shell& shell, platform::FileSystem& fs)
    : shell_(shell), fs_(fs), context_{shell_, control_state_, fs_, tasks_} {
  register_builtin_commands();
}

Dispatcher::~Dispatcher() {
  // The tasks hold references to the members declared after tasks_.
  tasks_.wait_idle();
}

void Dispatcher::register_command(std::string name, Mode mode, Body body) {
  table_.insert_or_assign(std::move(name), Entry{mode, std::move(body)});
}

void Dispatcher::register_builtin_commands() {
  register_command("app_info", Mode::kInline,
                   [](const CommandContext&, ArgReader&) { return value_answer(app_info_json(app_info())); });
  register_command("eula_status", Mode::kInline, eula_status_command);
  register_command("accept_eula", Mode::kInline,
                   [](const CommandContext& c, ArgReader&) { return void_answer(accept_eula(c.fs)); });
  // The listing reads every journal that has no summary yet, however long:
  // on the window's thread it would freeze the window for that long.
  register_command("list_copy_jobs", Mode::kTask, [this](const CommandContext& c, ArgReader&) {
    // Before the banner can offer a job, what a cut left beside its report
    // is put back or removed; a second listing waits for the first's.
    // Nothing records where a report set aside was kept but this answer:
    // every listing of the application's run carries it, so that the
    // banner says it while it offers the job.
    std::call_once(stored_jobs_settled_, [this, &c] { stored_report_notes_ = settle_stored_jobs(c.fs); });
    return value_answer(list_copy_jobs(c.fs, stored_report_notes_));
  });
  register_command("discard_copy_job", Mode::kInline, discard_copy_job_command);
  register_command("load_settings", Mode::kSettings, load_settings_command);
  register_command("save_settings", Mode::kSettings, save_settings_command);
  register_command("open_settings_window", Mode::kTask, open_settings_window_command);
  register_command("read_clipboard_paths", Mode::kTask, read_clipboard_paths_command);
  register_command("find_icloud_csv", Mode::kTask, find_icloud_csv_command);
  register_command("delete_job_output", Mode::kTask, delete_job_output_command);
  register_command("resume_copy_job", Mode::kTask, resume_copy_job_command);
  register_command("run_forensic_copy", Mode::kTask, run_forensic_copy_command);
  // The control commands only take the slot's lock for one state change, so
  // they answer on the spot: no busy command can hold a pause or a stop up.
  register_command("pause_copy", Mode::kInline, [](const CommandContext& c, ArgReader&) {
    c.control_state.pause();
    return null_answer();
  });
  register_command("resume_copy", Mode::kInline, [](const CommandContext& c, ArgReader&) {
    c.control_state.resume();
    return null_answer();
  });
  register_command("stop_copy", Mode::kInline, [](const CommandContext& c, ArgReader&) {
    c.control_state.stop();
    return null_answer();
  });
  register_command("run_icloud_production_cmd", Mode::kTask, run_production_command);
}

bool Dispatcher::dispatch(std::string_view command, std::string_view args_json, CallerOrigin origin,
                          IpcReply reply) {
  auto it = table_.find(command);
  if (it == table_.end()) return false;
  if (origin != CallerOrigin::kOwn) {
    reply(error_answer("command `" + std::string(command) + "` is not allowed from this page's origin"));
    return true;
  }
  json args = json::object();
  if (args_json.find_first_not_of(" \t\r\n") != std::string_view::npos) {
    auto refuse = [&](std::string_view reason) {
      reply(error_answer("invalid args for command `" + std::string(command) + "`: " + std::string(reason)));
      return true;
    };
    if (!json_nesting_within(args_json, kMaxArgsNesting)) {
      return refuse("the arguments nest more than " + std::to_string(kMaxArgsNesting) + " levels deep");
    }
    std::optional<json> parsed = parse_json_value(args_json);
    if (!parsed) return refuse("the arguments are not valid JSON");
    if (!parsed->is_object()) {
      return refuse("found " + std::string(json_type_name(*parsed)) + ", expected a JSON object of arguments");
    }
    args = std::move(*parsed);
  }
  const Entry& entry = it->second;
  if (entry.mode == Mode::kInline) {
    run_and_answer(entry.body, context_, it->first, args, reply);
    return true;
  }
  // Shared with the task, so that the request is still answered when no
  // thread can be started for it.
  auto shared_reply = std::make_shared<IpcReply>(std::move(reply));
  std::function<void()> work = [this, body = entry.body, name = std::string(it->first), args = std::move(args),
                                shared_reply] { run_and_answer(body, context_, name, args, *shared_reply); };
  bool started = false;
  if (entry.mode == Mode::kTask) {
    started = tasks_.spawn(std::move(work));
  } else {
    std::uint64_t ticket;
    {
      std::lock_guard lock(settings_mu_);
      ticket = settings_next_ticket_++;
    }
    started = tasks_.spawn([this, ticket, work = std::move(work)] { run_settings_in_turn(ticket, work); });
    if (!started) {
      std::lock_guard lock(settings_mu_);
      settings_abandoned_.insert(ticket);
      skip_abandoned_turns_locked();
    }
  }
  if (!started) {
    (*shared_reply)(error_answer("command `" + std::string(command) + "` could not be started: no thread available"));
  }
  return true;
}

void Dispatcher::skip_abandoned_turns_locked() {
  while (settings_abandoned_.erase(settings_now_serving_) > 0) ++settings_now_serving_;
  settings_turn_.notify_all();
}

void Dispatcher::run_settings_in_turn(std::uint64_t ticket, const std::function<void()>& work) {
  {
    std::unique_lock lock(settings_mu_);
    settings_turn_.wait(lock, [&] { return settings_now_serving_ == ticket; });
  }
  // The turn passes on even if the work throws (a reply that throws), or
  // every later settings command would wait for ever.
  struct PassTurn {
    Dispatcher* d;
    ~PassTurn() {
      std::lock_guard lock(d->settings_mu_);
      ++d->settings_now_serving_;
      d->skip_abandoned_turns_locked();
    }
  } pass{this};
  work();
}

}  // namespace vesk::app
