/*
 * Runs a production in the background and ends every run with one `production-complete` emit.
 * spawn_production_task moves the services, parameters and control into a shared Run and starts
 * production_task on a TaskRunner thread. production_task wraps run_production_job in a
 * ProgressBatcher and turns its result, or any exception, into a completion payload.
 * run_production_job refuses a report path that is taken, creates the destination, times the
 * pipeline (the injected one or the engine's), and writes the report through write_report, which
 * lists the report's temporary in a manifest first. The payloads are compact JSON written by hand,
 * with a fixed key order.
 */
#include "core/production_task.h"

#include <chrono>
#include <ctime>
#include <exception>
#include <span>
#include <system_error>
#include <utility>

#include "base/path.h"
#include "base/time_text.h"
#include "core/active_runs.h"
#include "core/file_progress.h"
#include "core/payload_json.h"
#include "core/progress_batcher.h"
#include "icloudproduction/file_tree.h"
#include "icloudproduction/production_run.h"
#include "icloudproduction/temporary_manifest.h"
#include "report/production_report.h"
#include "report/report_file.h"

namespace vesk::app {

namespace {

constexpr const char* kReportTimeFormat = "%Y-%m-%d %H:%M:%S";

// The completion envelope. `results_json` is already JSON text and is spliced in raw, so it must
// come from summary_json or be absent, which writes null.
std::string complete_json(bool success, bool stopped, const std::optional<std::string>& error,
                          const std::optional<std::string>& results_json) {
  std::string out = "{";
  json::key(out, "success");
  json::boolean(out, success);
  json::key(out, "stopped");
  json::boolean(out, stopped);
  json::key(out, "error");
  json::opt_text(out, error);
  json::key(out, "results");
  out += results_json ? *results_json : "null";
  out += '}';
  return out;
}

// One file's entry: a missing decrypted path is written as null, and `collisions` is always an
// array, empty when there are none.
std::string file_result_json(const ProductionFileOutcome& f) {
  std::string out = "{";
  json::key(out, "file_name");
  json::text(out, f.file_name);
  json::key(out, "url");
  json::text(out, f.url);
  json::key(out, "dest_path");
  json::text(out, path_display(f.dest_path));
  json::key(out, "decrypted_path");
  if (f.decrypted_path) {
    json::text(out, path_display(*f.decrypted_path));
  } else {
    out += "null";
  }
  json::key(out, "hash_verified");
  json::boolean(out, f.hash_verified);
  json::key(out, "apple_hash");
  json::opt_text(out, f.apple_hash);
  json::key(out, "downloaded_hash");
  json::opt_text(out, f.downloaded_hash);
  json::key(out, "collisions");
  out += '[';
  // A comma goes before every element except the first, which keeps the array valid.
  for (std::size_t i = 0; i < f.collisions.size(); ++i) {
    if (i > 0) out += ',';
    json::text(out, f.collisions[i]);
  }
  out += ']';
  json::key(out, "error");
  json::opt_text(out, f.error);
  out += '}';
  return out;
}

// The results object: the counts in a fixed order, the zip failures as folder and error pairs,
// each file's entry, then report_path or null.
std::string summary_json(const ProductionOutcome& o, const std::optional<std::string>& report_path) {
  std::string out = "{";
  json::count(out, "total", o.total);
  json::count(out, "verified", o.verified);
  json::count(out, "decrypted", o.decrypted);
  json::count(out, "failed", o.failed);
  json::count(out, "collision_count", o.collision_count);
  json::count(out, "renamed_count", o.renamed_count);
  json::count(out, "zipped", o.zipped);
  json::key(out, "zip_failures");
  out += '[';
  for (std::size_t i = 0; i < o.zip_failures.size(); ++i) {
    if (i > 0) out += ',';
    out += '{';
    json::key(out, "folder");
    json::text(out, o.zip_failures[i].folder);
    json::key(out, "error");
    json::text(out, o.zip_failures[i].error);
    out += '}';
  }
  out += ']';
  json::key(out, "files");
  out += '[';
  for (std::size_t i = 0; i < o.files.size(); ++i) {
    if (i > 0) out += ',';
    out += file_result_json(o.files[i]);
  }
  out += ']';
  json::key(out, "report_path");
  json::opt_text(out, report_path);
  out += '}';
  return out;
}

// Goes through time_t, so the text keeps whole seconds only.
std::string local_text(std::chrono::system_clock::time_point t) {
  return local_time_text(std::chrono::system_clock::to_time_t(t), kReportTimeFormat);
}

// Swallows any exception from emit, so the noexcept task and the spawner cannot throw because of
// it.
void emit_complete(Shell& shell, std::string payload) {
  try {
    shell.emit("production-complete", std::move(payload));
  } catch (...) {
  }
}

std::string abnormal_end(std::string_view what) {
  return "the production run ended abnormally: " + std::string(what);
}

// Adapts the engine's run to the ProductionPipeline signature. fs, terminal and clock are captured
// by reference and the HTTP client pointer by value, so the callable must not outlive `services`.
// A null client gives a download error before anything runs.
ProductionPipeline engine_pipeline(const RunServices& services) {
  return [&fs = services.fs, http = services.http, &terminal = services.terminal, &clock = services.clock](
             std::string_view url, icloudproduction::Passphrase password, const std::filesystem::path& destination,
             ThreadSpeed speed, std::shared_ptr<CopyControl> control, const StatusFn& status,
             const ProgressFn& progress, const std::filesystem::path& work) -> Result<ProductionOutcome> {
    if (http == nullptr) return EngineError::download("no HTTP client");
    const icloudproduction::ProductionServices prod{fs, *http, terminal, clock};
    return icloudproduction::run_icloud_production(prod, url, std::move(password), destination, speed,
                                                   std::move(control), status, progress, work);
  };
}

// Writes the production's report. Its temporary is listed, before it is
// created, in a manifest in the report's folder: after a kill the next
// report written there removes it, and nothing else of its name. The
// report's folder is no destination of the production: of what a manifest
// there lists, only a temporary of this report (directly in the folder,
// named after it) is the report's own, as for a copy job's report; the
// rest is left alone. Once the report has its path the manifest goes.
Result<void> write_report(const RunServices& services, const report::ProductionReportInput& report) {
  // Without reports, or without a path, the write goes through with no manifest and no claim.
  if (!report.report_enabled || !report.report_path) {
    return report::write_production_report(services.fs, services.out, report);
  }
  std::error_code error;
  // Made absolute so that the manifest's folder is well defined for a relative path: for example,
  // report.txt with /w as the working folder gives /w/report.txt and a manifest in /w.
  const std::filesystem::path path = std::filesystem::absolute(*report.report_path, error);
  if (error) return EngineError::write_report(error.message());
  icloudproduction::TemporaryManifest temporaries(
      services.fs, path.parent_path(), {},
      [&path](const std::filesystem::path& temporary) {
        return report::report_temporary_name(path, temporary).has_value();
      });
  // A refusal from the manifest ends the write with its text, before any temporary exists.
  if (auto refused = temporaries.refusal()) return EngineError::write_report(*refused);
  report::ReportClaim claim;
  // Called by the report writer for its temporary. The path is made absolute before it is
  // recorded; if that fails, the OS error code is returned to the writer instead.
  claim.record_temporary = [&temporaries](const std::filesystem::path& temporary) -> platform::OsResult<void> {
    std::error_code made_absolute;
    const std::filesystem::path whole = std::filesystem::absolute(temporary, made_absolute);
    if (made_absolute) return OsError{made_absolute.value()};
    return temporaries.record(std::span(&whole, 1));
  };
  return report::write_production_report(services.fs, services.out, report, claim);
}

}  // namespace

std::string production_complete_json(const ProductionOutcome& outcome, const std::optional<std::string>& report_path) {
  return complete_json(true, false, std::nullopt, summary_json(outcome, report_path));
}

std::string production_failed_json(const ProductionJobError& failure, const std::optional<std::string>& report_path) {
  // A stop gives stopped with no error text and no report note, even when a report was written.
  if (failure.error.kind() == EngineError::Kind::Aborted) return complete_json(false, true, std::nullopt, std::nullopt);
  std::string text = engine_error_text(failure.error);
  // The note needs both a written report and a path, and report_written is already false when
  // reports are off.
  if (failure.report_written && report_path) {
    text += " (A report of the failed run was saved to " + *report_path + ".)";
  }
  return complete_json(false, false, text, std::nullopt);
}

std::string production_abnormal_json(std::string_view why) {
  return complete_json(false, false, std::string(why), std::nullopt);
}

Result<ProductionOutcome, ProductionJobError> run_production_job(const RunServices& services, ProductionParams params,
                                                                 std::shared_ptr<CopyControl> control,
                                                                 const StatusFn& status) {
  // File progress goes straight to the shell, while status lines go through the caller's batcher.
  const ProgressFn progress = file_progress_emitter(services.shell);
  // A production keeps no record of the reports of earlier runs, so its
  // report never replaces anything: checked before hours of work, and again
  // when the report takes its path.
  if (params.report_path) {
    const std::filesystem::path path(*params.report_path);
    auto state = report::report_file_state(services.fs, path, {});
    // Any state other than Absent refuses the run before the pipeline. If the state query itself
    // fails, the run goes on and the later claim checks again.
    if (state.has_value() && *state != report::ReportFileState::Absent) {
      return ProductionJobError{EngineError::write_report(report::report_path_taken_text(path)), false};
    }
  }
  // A failure here returns before any report input exists, so no report is written and no note
  // follows.
  if (auto made = icloudproduction::create_dir_all(services.fs, params.destination); !made) {
    return ProductionJobError{
        EngineError::create_directory(path_display(params.destination) + ": " + made.error().text()), false};
  }
  report::ProductionReportInput report;
  report.bundle_url = params.gpg_url;
  report.destination = path_display(params.destination);
  report.report_enabled = params.report_path.has_value();
  if (params.report_path) report.report_path = std::filesystem::path(*params.report_path);
  // Wall time gives the report's texts and monotonic time gives elapsed_ms, so a change of the
  // wall clock cannot skew the duration.
  report.started_at = local_text(services.clock.wall_now());
  const auto started = services.clock.monotonic_now();

  // An injected pipeline in services.production takes precedence. The destination is also passed
  // as the work folder.
  const ProductionPipeline pipeline = services.production ? services.production : engine_pipeline(services);
  auto outcome = pipeline(params.gpg_url, std::move(params.password), params.destination, params.speed, control,
                          status, progress, params.destination);

  report.finished_at = local_text(services.clock.wall_now());
  report.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(services.clock.monotonic_now() - started).count());

  if (!outcome) {
    EngineError error = std::move(outcome).error();
    // Aborted becomes Stopped with no text, and any other error becomes Failed with its text.
    if (error.kind() == EngineError::Kind::Aborted) {
      report.status = {report::ProductionReportStatus::Kind::Stopped, {}};
    } else {
      report.status = {report::ProductionReportStatus::Kind::Failed, engine_error_text(error)};
    }
    // If this report write fails, that failure is dropped and the pipeline's error is what the run
    // reports. With reports off, the write still runs, but `report_enabled` keeps it from counting
    // as written.
    const bool written = write_report(services, report).has_value();
    return ProductionJobError{std::move(error), written && report.report_enabled};
  }
  // A pipeline that absorbed a stop still returns an outcome: the report reads Stopped while the
  // payload reports success.
  report.status.kind = control->is_stopped() ? report::ProductionReportStatus::Kind::Stopped
                                             : report::ProductionReportStatus::Kind::Completed;
  report.outcome = std::move(outcome).value();
  // After a successful pipeline, a failed report write fails the whole run, with report_written
  // false.
  if (auto written = write_report(services, report); !written) {
    return ProductionJobError{std::move(written).error(), false};
  }
  return std::move(report.outcome);
}

void production_task(const RunServices& services, ProductionParams params,
                     std::shared_ptr<CopyControl> control) noexcept {
  std::string payload;
  try {
    try {
      // Copied before params is moved into the job, for the summary's report_path and the failure
      // note.
      const std::optional<std::string> report_path = params.report_path;
      auto result = [&] {
        // The batcher lives only inside this lambda. On the normal path stop_and_join runs before
        // the payload is built, so the batched status lines go out before `production-complete`.
        ProgressBatcher batcher(services.shell, services.clock, nullptr);
        auto r = run_production_job(services, std::move(params), std::move(control), batcher.status_fn());
        batcher.stop_and_join();
        return r;
      }();
      payload = result ? production_complete_json(*result, report_path)
                       : production_failed_json(result.error(), report_path);
    } catch (const std::exception& e) {
      payload = production_abnormal_json(abnormal_end(e.what()));
    } catch (...) {
      payload = production_abnormal_json(abnormal_end("unknown error"));
    }
  } catch (...) {
    payload = R"({"success":false,"stopped":false,"error":null,"results":null})";
  }
  // Outside both try blocks, so every path through the task ends with this one emit.
  emit_complete(services.shell, std::move(payload));
}

void spawn_production_task(const RunServices& services, TaskRunner& tasks, ProductionParams params,
                           std::shared_ptr<CopyControl> control) {
  // Run holds everything the thread needs: a copy of the RunServices value, the parameters, the
  // control, and an ActiveRun created with the Run and released with it.
  struct Run {
    RunServices services;
    ProductionParams params;
    std::shared_ptr<CopyControl> control;
    std::unique_ptr<ActiveRun> active = std::make_unique<ActiveRun>();
  };
  // A shared_ptr keeps the task's lambda copyable while a single Run is shared.
  auto run = std::make_shared<Run>(Run{services, std::move(params), std::move(control)});
  std::string refused = "the system refused a new thread";
  try {
    // Only a successful spawn returns here. A false return and a thrown exception both fall
    // through to the failure payload.
    if (tasks.spawn([run] { production_task(run->services, std::move(run->params), std::move(run->control)); })) {
      return;
    }
  } catch (const std::exception& e) {
    refused = e.what();
  }
  // The task never ran, so this emit on the caller's thread is the run's only
  // `production-complete`.
  emit_complete(services.shell, production_abnormal_json(abnormal_end("failed to spawn thread: " + refused)));
}

}  // namespace vesk::app
