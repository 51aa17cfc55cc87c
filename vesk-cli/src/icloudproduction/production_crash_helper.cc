// Test helper of production_crash_test: runs one production the way the
// application does, so that the test can kill it at any moment and run it
// again. "<bundle url> <destination> <results file>": on an outcome, writes
// one line per file (its link, then "OK" or its error) and the zip failure
// count to <results file> and exits 0; on an error before the file phase
// exits 2. With VESK_CRASH_HOLD=<text> and VESK_CRASH_HOLD_MARK=<path>, the
// first file opened for writing whose path holds <text> and ".partial-" is
// created, then <path> is written and the process waits to be killed.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "icloudproduction/production_run.h"
#include "platform/curl_http_client.h"
#include "platform/terminal.h"
#include "testing/forwarding_file_system.h"

namespace {

using namespace vesk;

constexpr const char* kPassphrase = "pr0duction passphrase ~!";

// Stops the process for good inside the first matching write.
class HoldingFileSystem final : public testing::ForwardingFileSystem {
 public:
  HoldingFileSystem(platform::FileSystem& base, std::string text, std::filesystem::path mark)
      : ForwardingFileSystem(base), text_(std::move(text)), mark_(std::move(mark)) {}

  platform::OsResult<std::unique_ptr<platform::WritableFile>> open_write(const std::filesystem::path& p,
                                                                         platform::CreateMode mode) override {
    auto opened = ForwardingFileSystem::open_write(p, mode);
    const std::string& text = p.native();
    if (!text_.empty() && text.find(text_) != std::string::npos && text.find(".partial-") != std::string::npos) {
      std::ofstream(mark_) << text << '\n';
      for (;;) ::pause();
    }
    return opened;
  }

 private:
  const std::string text_;
  const std::filesystem::path mark_;
};

int main_body(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: production_crash_helper <bundle url> <destination> <results file>\n");
    return 3;
  }
  const char* hold = std::getenv("VESK_CRASH_HOLD");
  const char* mark = std::getenv("VESK_CRASH_HOLD_MARK");
  HoldingFileSystem fs(platform::posix_file_system(), hold != nullptr ? hold : "", mark != nullptr ? mark : "");
  platform::CurlHttpClient http;
  const icloudproduction::ProductionServices services{fs, http, platform::posix_terminal()};
  const std::filesystem::path destination = argv[2];
  const StatusFn status = [](std::uint64_t, std::uint64_t, std::string_view) {};
  const ProgressFn progress = [](std::string_view, std::uint64_t, std::uint64_t, bool, bool) {};
  auto outcome = icloudproduction::run_icloud_production(services, argv[1], icloudproduction::Passphrase(kPassphrase),
                                                         destination, ThreadSpeed::Full,
                                                         std::make_shared<CopyControl>(), status, progress,
                                                         destination);
  if (!outcome) {
    std::fprintf(stderr, "%s\n", engine_error_text(outcome.error()).c_str());
    return 2;
  }
  std::vector<std::string> lines;
  for (const ProductionFileOutcome& f : outcome->files) lines.push_back(f.url + "\t" + f.error.value_or("OK"));
  std::sort(lines.begin(), lines.end());
  lines.push_back("zip failures\t" + std::to_string(outcome->zip_failures.size()));
  // Whole or absent, so that a kill while writing it is rerun like any other.
  const std::string partial = std::string(argv[3]) + ".tmp";
  {
    std::ofstream out(partial);
    for (const std::string& line : lines) out << line << '\n';
    if (!out.flush()) return 2;
  }
  std::filesystem::rename(partial, argv[3]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return main_body(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 3;
  }
}
