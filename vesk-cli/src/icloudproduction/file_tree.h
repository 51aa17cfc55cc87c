// Folder helpers of the production archives over the platform FileSystem:
// creating a folder with its missing parents, removing a whole tree, and the
// temporary names under which a file or folder is built before it is
// published under its final name (so that a later run never takes a half
// written file or half extracted folder for a finished one). Free functions
// without shared state; thread safe as the FileSystem is.
#pragma once

#include <filesystem>
#include <memory>

#include "fsops/partial_file.h"
#include "platform/create_dir_all.h"
#include "platform/file_system.h"

namespace vesk::icloudproduction {

// Folders are made with their missing parents by the platform's one helper.
using platform::create_dir_all;

// Removes `path` and, when it is a folder, everything in it. Symbolic links
// are removed, never followed, and a folder of another drive mounted below
// `path` stays with all it holds (EXDEV). Goes on after a failure and
// returns the first error; a missing `path` is success.
platform::OsResult<void> remove_tree(platform::FileSystem& fs, const std::filesystem::path& path);

// Temporaries are made by fsops (partial_file.h): a new file or folder
// beside its final path, named "{final name}.partial-{8 hex digits}".
using fsops::create_partial_dir;
using fsops::create_partial_file;
using fsops::PartialFile;

// Removes a partial file or folder tree when it goes out of scope, unless
// release() was called once it was published under its final name.
class PartialGuard {
 public:
  PartialGuard(platform::FileSystem& fs, std::filesystem::path path) : fs_(fs), path_(std::move(path)) {}
  PartialGuard(const PartialGuard&) = delete;
  PartialGuard& operator=(const PartialGuard&) = delete;
  ~PartialGuard() {
    if (!path_.empty()) (void)remove_tree(fs_, path_);
  }
  void release() { path_.clear(); }

 private:
  platform::FileSystem& fs_;
  std::filesystem::path path_;
};

}  // namespace vesk::icloudproduction
