// The three commands that start work in the background: a copy or move from
// the main page's form, the resumption of a stored job, and an iCloud
// production. The dispatcher reads their arguments (in the documented order)
// and calls these on the command's own task thread; each answers as soon as
// its run has started (JSON null) or with the error that kept it from
// starting, and announces the run's end by its completion event. Thread
// safe: each call is independent; runs share only the control slot.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/command_context.h"
#include "core/ipc.h"

namespace vesk::app {

// One element of `sourceHashes`: the expected digest of a URL source.
struct SourceHashInput {
  std::string algorithm;
  std::string value;

  friend bool operator==(const SourceHashInput&, const SourceHashInput&) = default;
};

// The arguments of `run_forensic_copy`, as sent (texts not yet mapped).
struct ForensicCopyArgs {
  std::vector<std::string> sources;
  std::string destination;
  std::string algorithm;
  std::string hash_mode;
  std::string conflict_mode;
  std::string thread_speed;
  std::vector<std::optional<std::string>> icloud_csv_paths;
  std::vector<std::optional<SourceHashInput>> source_hashes;
  bool report_enabled = false;
  std::optional<std::string> report_path;
  bool move_files = false;

  friend bool operator==(const ForensicCopyArgs&, const ForensicCopyArgs&) = default;
};

// The arguments of `run_icloud_production_cmd`. `gpg_password` is a secret:
// never log, show or store it.
struct ProductionArgs {
  std::string gpg_url;
  std::string gpg_password;
  std::string destination;
  std::string thread_speed;
  std::optional<std::string> report_path;

  friend bool operator==(const ProductionArgs&, const ProductionArgs&) = default;
};

// `run_forensic_copy`: creates the job and starts its run. Answers null, or
// the engine error's display text when the job cannot be created.
IpcAnswer run_forensic_copy(const CommandContext& context, ForensicCopyArgs args);

// `resume_copy_job`: opens the stored job `job_id` (its form already checked
// by the dispatcher) and starts a new run of it. Answers null, or the engine
// error's display text when the job cannot be opened.
IpcAnswer resume_copy_job(const CommandContext& context, const std::string& job_id);

// `run_icloud_production_cmd`: starts a production run. Answers null.
IpcAnswer run_icloud_production_cmd(const CommandContext& context, ProductionArgs args);

}  // namespace vesk::app
