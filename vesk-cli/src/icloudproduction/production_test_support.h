// Shared set-up of the production tests: a throw-away gpg home for making
// encrypted files with `gpg --symmetric`, ZIP archives made by python3's
// zipfile, a loopback HTTP server with a client, hidden console bars, a run
// control, a status log, and golden-file comparison. For tests only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/callbacks.h"
#include "base/copy_control.h"
#include "console/console_bars.h"
#include "icloudproduction/production_file.h"
#include "platform/curl_http_client.h"
#include "platform/file_system.h"
#include "testing/fake_terminal.h"
#include "testing/loopback_http_server.h"
#include "testing/temp_dir.h"

namespace vesk::icloudproduction::prodtest {

inline constexpr const char* kPassphrase = "pr0duction passphrase ~!";

// Every status line of a run, in call order. Thread safe.
class StatusLog {
 public:
  StatusFn fn();
  // Runs `hook` on the calling thread after each later line.
  void on_line(std::function<void(std::string_view)> hook);
  std::vector<std::string> lines() const;
  // The lines without their counts, only those naming `file_name` at the end.
  std::vector<std::string> lines_for(std::string_view file_name) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::function<void(std::string_view)> hook_;
};

class ProductionTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A ZIP archive at `out` with `entries` (name -> content), made by zipfile.
  void make_zip(const std::filesystem::path& out, const std::map<std::string, std::string>& entries);
  // `plain` encrypted with the passphrase by gpg --symmetric into `out`.
  void encrypt(const std::filesystem::path& plain, const std::filesystem::path& out);
  // An encrypted part archive at `dir`/`name` holding `entries`; returns its
  // SHA-256 digest (lower case).
  std::string make_part(const std::string& name, const std::map<std::string, std::string>& entries);
  // Serves the file at `path` under the URL path `url_path`.
  testing::HttpRoute file_route(const std::filesystem::path& path);

  ProductionServices services() { return ProductionServices{fs_, *client_, terminal_}; }

  platform::FileSystem& fs_ = platform::posix_file_system();
  testing::TempDir root_;
  testing::TempDir home_{root_.path()};
  testing::TempDir made_{root_.path()};  // where test inputs are made
  testing::TempDir dest_{root_.path()};
  std::unique_ptr<testing::LoopbackHttpServer> server_;
  std::unique_ptr<platform::CurlHttpClient> client_;
  testing::FakeTerminal terminal_{false};
  console::ConsoleBars bars_{terminal_, console::BarsDrawing::Off, system_clock()};
  std::shared_ptr<CopyControl> control_ = std::make_shared<CopyControl>();
  StatusLog status_;
  ProgressFn progress_ = [](std::string_view, std::uint64_t, std::uint64_t, bool, bool) {};

 private:
  std::filesystem::path zip_script_;
};

// Compares `actual` byte for byte with testdata/{name}. With the environment
// variable VESK_UPDATE_GOLDEN=1 it writes `actual` there instead.
void expect_golden(std::string_view name, const std::string& actual);

// `text` with every occurrence of each key replaced by its value, in order.
std::string substitute(std::string text, const std::vector<std::pair<std::string, std::string>>& pairs);

// The names of every file and folder under `dir` (relative, "/"-separated,
// folders ending in "/"), sorted, with each file's content.
std::map<std::string, std::string> tree(const std::filesystem::path& dir);

}  // namespace vesk::icloudproduction::prodtest
