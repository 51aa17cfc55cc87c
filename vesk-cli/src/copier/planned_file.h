// PlannedFile: one local file that a copy run is to copy, as planning made
// it; the plan is the list of them and a file's position is its plan index.
// Plain value; shared read-only between the run's threads once planned.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "icloudcopy/apple_csv.h"

namespace vesk::copier {

struct PlannedFile {
  // The source file.
  std::filesystem::path source;
  // The folder taken off `source` to give the relative path: the parent for
  // a file source, the source folder itself for a folder source.
  std::filesystem::path root;
  // The final name of the source folder; empty for a file source.
  std::filesystem::path source_name;
  // Where the file is planned to go: destination / source_name / relative path.
  std::filesystem::path dest_path;
  // A destination remembered by the journal: reused without a conflict check.
  std::optional<std::filesystem::path> resume_dest;
  // The Apple hash map of the file's source; null when it has none.
  std::shared_ptr<const icloudcopy::AppleHashMap> apple_map;
  // The size in bytes as listed when planning.
  std::uint64_t size = 0;
  // A move whose source and destination lie on one volume.
  bool same_volume = false;
};

}  // namespace vesk::copier
