// The plan of a copy run once its local sources are walked: the planned
// files (PlannedFile, one per plan index), the folder sources kept for the
// folder-times pass, what the run does with a file whose destination an
// earlier planned file has too, and the per-file result slots that the copy
// workers fill. Also the small pure helpers that order and size the work.
// The plan is built on the driver's thread and only read by the workers;
// ResultSlots says how the workers share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/path.h"
#include "copier/planned_file.h"
#include "platform/file_system.h"
#include "records/records.h"

namespace vesk::copier {

// One folder source, for the folder-times pass.
struct FolderPlan {
  std::filesystem::path source;  // as given
  std::filesystem::path name;    // its final name
  std::vector<std::filesystem::path> subfolders;  // from walk_source_dir
  // In a move, the times of `source` and its subfolders read at planning:
  // taking their files away changes them, so they cannot be read afterwards.
  std::map<std::filesystem::path, platform::OsResult<platform::FileTimes>, PathLess> move_times;
  // In a move, the source as the run holds it: the folders it emptied are
  // removed from there.
  std::shared_ptr<const HeldDestination> source_hold{};
};

// A planned file whose dest_path an earlier planned file of the run has
// too: two writers must never share one path, so the later file is dealt
// with as a conflict with the earlier one under the run's conflict mode.
struct SharedDestination {
  enum class Action : std::uint8_t {
    Skip,      // Skip and KeepNewer: a skipped result, nothing written
    Fail,      // Overwrite: a failed result rather than replace a file of this run
    Reserved,  // KeepBoth: written to `reserved` instead
  };
  Action action = Action::Skip;
  // Reserved only: a numbered name beside the shared path that no other
  // file of the run uses or may choose.
  std::filesystem::path reserved;
};

struct CopyPlan {
  std::vector<PlannedRoot> roots;
  std::vector<PlannedDir> dirs;
  std::vector<PlannedFile> files;
  // By plan index, the files that do not have their destination to
  // themselves; rare, so only they have an entry.
  std::map<std::size_t, SharedDestination> shared;
  // By plan index, the moves whose copy the journal records as verified
  // while their source is still there, with that record: they are finished
  // against it (finish_recorded_move), not copied again over that copy.
  std::map<std::size_t, FileCopyResult> recorded_moves;
  std::vector<FolderPlan> folders;
};

// The source path of `file`, a file of `plan`.
std::string planned_source(const CopyPlan& plan, const PlannedFile& file);

// Where `file`, a file of `plan`, is planned to go: the destination, the
// source folder's final name and the relative path.
std::string planned_dest(const CopyPlan& plan, const PlannedFile& file);

// The planned files' results, one slot per plan index: filled from the
// journal before the copy phase or by the worker that handled the file.
// The results are kept where the run's result list will hold them, so
// that the list is not built beside them. Thread safety: before and after
// the copy phase one thread uses the slots; during it, each worker fills
// only the slots of the files it handled, once each, and nobody reads.
class ResultSlots {
 public:
  // `count` empty slots, with room for `ahead` more results before them
  // (the URL sources' results, which the result list has first).
  ResultSlots(std::size_t count, std::size_t ahead);

  std::size_t size() const { return filled_.size(); }
  bool empty(std::size_t index) const { return filled_[index] == 0; }
  void put(std::size_t index, FileCopyResult result) {
    results_[index] = std::move(result);
    filled_[index] = 1;
  }

  // `ahead` (no more than the room made for it), then the filled slots'
  // results in plan order; `on_empty` is called with the index of each
  // empty slot, in order. Leaves no slots (size() is 0).
  std::vector<FileCopyResult> take_all(std::vector<FileCopyResult> ahead,
                                       const std::function<void(std::size_t)>& on_empty);

 private:
  std::vector<FileCopyResult> results_;
  std::vector<char> filled_;
};

// `indices` in a stable sort by the planned files' size, largest first.
std::vector<std::size_t> sort_by_size_desc(std::vector<std::size_t> indices, std::span<const PlannedFile> files);

// The sum over `indices` of size x `work_factor`, each product and the sum
// saturating at the largest 64-bit value.
std::uint64_t total_work_bytes(std::span<const std::size_t> indices, std::span<const PlannedFile> files,
                               std::uint64_t work_factor);

// The indices of the empty slots, in plan order.
std::vector<std::size_t> pending_indices(const ResultSlots& slots);

}  // namespace vesk::copier
