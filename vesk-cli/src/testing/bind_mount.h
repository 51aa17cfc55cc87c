// BindMount: a folder bound on another folder for one test, as a user's
// bind mount stands inside a tree: the same drive, the same device number,
// and yet another folder's files. Unbound when it goes. Binding needs
// CAP_SYS_ADMIN: when it cannot be made, mounted() is false and why_not()
// says why, for the test to skip. For tests only; not thread safe.
#pragma once

#include <filesystem>
#include <string>

namespace vesk::testing {

class BindMount {
 public:
  // Binds the existing folder `from` on the existing folder `at`.
  BindMount(const std::filesystem::path& from, std::filesystem::path at);
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;
  ~BindMount();

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace vesk::testing
