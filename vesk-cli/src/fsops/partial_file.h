// Temporary names under which a file or folder is written before it is
// published under its final name by a rename, so that no later run, resume
// or reader ever takes a half-written file for a finished one. A temporary
// lives beside its final path and is named after it: the final name, then
// ".partial-" and a tag. The tag is eight random hexadecimal digits for the
// production's temporaries, or a copy job's identifier for that job's
// downloads, so that a resumed job can find and remove what it left and
// nothing of another job's. A run never finds its temporaries by their
// names: it writes each one's path down (TemporaryLog) before creating it,
// and removes after a kill only what it wrote down, so that a file of the
// user's or of the content that merely looks like a temporary is never
// touched. Free functions without shared state; thread safe as the
// FileSystem is.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace vesk::fsops {

inline constexpr std::string_view kPartialMarker = ".partial-";

// The temporary path of `final_path` for `tag`: beside it, named
// "{final name}.partial-{tag}". A final name so long that the temporary's
// name would pass the file system's limit of 255 bytes is cut (at a
// character boundary) before the marker. A trailing separator is ignored.
// Pure.
std::filesystem::path partial_path(const std::filesystem::path& final_path, std::string_view tag);

// A random-tagged temporary path of `final_path` (partial_path with eight
// random lower-case hexadecimal digits). Not created.
std::filesystem::path random_partial_path(const std::filesystem::path& final_path);

// Eight random lower-case hexadecimal digits, the tag of a random-tagged
// temporary.
std::string random_tag();

// Where a run writes down the temporaries it is about to create, so that a
// later run, a resume or the removal of a job's output can remove exactly
// those after a kill. Implementations are thread safe.
class TemporaryLog {
 public:
  virtual ~TemporaryLog() = default;
  // Writes `paths` down, durably, before any of them is created. An error
  // means they must not be created.
  virtual platform::OsResult<void> record(std::span<const std::filesystem::path> paths) = 0;
};

// Whether `name` is the name of a random-tagged temporary: it ends with
// ".partial-" and eight lower-case hexadecimal digits, with something
// before. Pure.
bool is_random_partial_name(std::string_view name);

// Whether `name` is the name of a temporary tagged with `tag`: it ends with
// ".partial-{tag}", with something before. Pure.
bool is_tagged_partial_name(std::string_view name, std::string_view tag);

// A new file at a random-tagged temporary path of `final_path`, created
// with CreateMode::New so that no other writer shares it. With a `log`, the
// path is recorded there before it is created (its error is returned).
struct PartialFile {
  std::filesystem::path path;
  std::unique_ptr<platform::WritableFile> file;
};
platform::OsResult<PartialFile> create_partial_file(platform::FileSystem& fs,
                                                    const std::filesystem::path& final_path,
                                                    TemporaryLog* log = nullptr);

// The same from the held folder `held`, whose path is `held_path` and below
// which `final_path` lies (EINVAL otherwise): the temporary is looked at and
// created from it down without following a link (Folder::open_write_beneath).
platform::OsResult<PartialFile> create_partial_file(platform::Folder& held, const std::filesystem::path& held_path,
                                                    const std::filesystem::path& final_path,
                                                    TemporaryLog* log = nullptr);

// The same for a folder: a new, empty folder at a random-tagged temporary
// path of `final_path`, recorded in `log` first when one is given.
platform::OsResult<std::filesystem::path> create_partial_dir(platform::FileSystem& fs,
                                                             const std::filesystem::path& final_path,
                                                             TemporaryLog* log = nullptr);

}  // namespace vesk::fsops
