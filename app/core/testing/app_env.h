// AppEnvScope: points the application folder and the jobs folder of one test
// at a fresh temporary folder (through APPDATA) and restores the environment
// afterwards. For tests only; not thread safe (it changes the environment).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "testing/temp_dir.h"

namespace vesk::app::testing {

class AppEnvScope {
 public:
  AppEnvScope();
  AppEnvScope(const AppEnvScope&) = delete;
  AppEnvScope& operator=(const AppEnvScope&) = delete;
  ~AppEnvScope();

  // $APPDATA of the test.
  const std::filesystem::path& appdata() const { return root_.path(); }
  // The application folder: $APPDATA/com.corvane.vesk (not created).
  std::filesystem::path app_folder() const { return root_.path() / "com.corvane.vesk"; }
  // The jobs folder: app_folder()/jobs (not created).
  std::filesystem::path jobs_folder() const { return app_folder() / "jobs"; }

 private:
  vesk::testing::TempDir root_;
  std::optional<std::string> saved_appdata_;
};

}  // namespace vesk::app::testing
