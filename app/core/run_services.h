// What a background run of the application needs of the outside world: the
// shell its events go through, the clock of its progress batcher and run
// times, the file system, the terminal and standard output the engine may
// write to, the HTTP client of URL sources and productions, and the
// production pipeline (the engine's, or a test's stand-in). Every member is
// a reference or a callable that outlives the runs and is thread safe.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "base/callbacks.h"
#include "base/copy_control.h"
#include "base/result.h"
#include "core/shell.h"
#include "icloudproduction/passphrase.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/http_client.h"
#include "platform/standard_output.h"
#include "platform/terminal.h"
#include "records/production_outcome.h"
#include "records/records.h"

namespace vesk::app {

// The production pipeline's signature (icloudproduction::run_icloud_production
// without its services): bundle URL, passphrase (handed over), destination,
// speed, control, status and progress callbacks, work folder.
using ProductionPipeline = std::function<Result<ProductionOutcome>(
    std::string_view bundle_url, icloudproduction::Passphrase password, const std::filesystem::path& destination,
    ThreadSpeed speed, std::shared_ptr<CopyControl> control, const StatusFn& status, const ProgressFn& progress,
    const std::filesystem::path& work_folder)>;

struct RunServices {
  Shell& shell;
  Clock& clock;
  platform::FileSystem& fs;
  platform::Terminal& terminal;
  platform::StandardOutput& out;
  // URL sources and productions; may be null only where neither runs.
  platform::HttpClient* http = nullptr;
  // Empty: the engine's pipeline over fs, http and terminal.
  ProductionPipeline production;
};

}  // namespace vesk::app
