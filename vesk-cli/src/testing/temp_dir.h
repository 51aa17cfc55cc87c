// TempDir: a fresh folder under the test temp root, removed with everything
// in it when the object goes out of scope. For tests only; not thread safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vesk::testing {

class TempDir {
 public:
  // Under $TMPDIR (or /tmp) unless `parent` is given.
  TempDir();
  explicit TempDir(const std::filesystem::path& parent);
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `contents` to `path`, creating or replacing the file.
void write_file(const std::filesystem::path& path, std::string_view contents);
// The whole contents of `path`; fails the calling test when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace vesk::testing
