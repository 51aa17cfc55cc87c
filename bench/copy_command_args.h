// The arguments of run_forensic_copy for the benchmarks that drive the back
// end through its dispatcher: one local source copied into `destination`
// with hashing on, the settings' defaults otherwise, and no report.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace vesk::bench {

inline nlohmann::json copy_command_args(const std::string& source, const std::string& destination,
                                        const std::string& algorithm) {
  return {{"sources", {source}},
          {"destination", destination},
          {"algorithm", algorithm},
          {"hashMode", "full"},
          {"conflictMode", "skip"},
          {"threadSpeed", "full"},
          {"icloudCsvPaths", nlohmann::json::array()},
          {"sourceHashes", nlohmann::json::array()},
          {"reportEnabled", false},
          {"moveFiles", false}};
}

}  // namespace vesk::bench
