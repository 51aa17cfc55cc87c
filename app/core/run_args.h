// Reading the arguments of the run commands, in the order the commands
// document; the first argument that is missing or of the wrong JSON type is
// the error. Not thread safe; one reader per request.
#pragma once

#include "core/arg_reader.h"
#include "core/run_commands.h"

namespace vesk::app {

// sources, destination, algorithm, hashMode, conflictMode, threadSpeed,
// icloudCsvPaths, sourceHashes, reportEnabled, reportPath (optional),
// moveFiles. A `sourceHashes` element is null, an object with the text
// fields `algorithm` and `value` (other keys ignored, neither repeated), or
// a two-element array of texts.
ArgResult<ForensicCopyArgs> read_forensic_copy_args(const ArgReader& args);

// gpgUrl, gpgPassword, destination, threadSpeed, reportPath (optional).
ArgResult<ProductionArgs> read_production_args(const ArgReader& args);

}  // namespace vesk::app
