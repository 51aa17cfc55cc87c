// SmallTmpfs: a tmpfs of a chosen size mounted on a fresh folder for one
// test, to meet a real "no space left on device"; unmounted and removed
// when it goes. Mounting needs CAP_SYS_ADMIN: when it cannot be made,
// mounted() is false and why_not() says why, for the test to skip.
// For tests only; not thread safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace vesk::testing {

class SmallTmpfs {
 public:
  explicit SmallTmpfs(std::uint64_t size_bytes);
  // Mounted on the existing folder `at` instead, which stays (empty) when
  // the tmpfs goes: another drive standing inside a tree.
  SmallTmpfs(std::uint64_t size_bytes, std::filesystem::path at);
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  ~SmallTmpfs();

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  void mount(std::uint64_t size_bytes);

  std::filesystem::path path_;
  bool mounted_ = false;
  bool made_ = false;  // path_ was made for it, and goes with it
  std::string why_not_;
};

}  // namespace vesk::testing
