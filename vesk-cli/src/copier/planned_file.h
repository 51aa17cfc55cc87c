// PlannedFile: one local file that a copy run is to copy, as planning made
// it; the plan is the list of them and a file's position is its plan index.
// A file keeps its name and the index of its folder (PlannedDir); the folder
// holds the paths that all its files share, so that a file costs its name's
// bytes and not several copies of its whole path. Plain values; shared
// read-only between the run's threads once planned.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "icloudcopy/apple_csv.h"

namespace vesk::copier {

class HeldDestination;

// What every file of one local source shares.
struct PlannedRoot {
  // The folder taken off a file's source to give its relative path: the
  // parent for a file source, the source folder itself for a folder source.
  std::filesystem::path root;
  // The folder that receives the relative paths: the destination, joined
  // with the source folder's final name for a folder source.
  std::filesystem::path dest_folder;
  // The Apple hash map of the source; null when it has none.
  std::shared_ptr<const icloudcopy::AppleHashMap> apple_map;
  // For a move: the source as the run holds it, `root` and each folder below
  // it opened as the walk listed them; every file is read and removed from
  // its folder there. Null for a copy.
  std::shared_ptr<const HeldDestination> source_hold{};
};

// One source folder of planned files, or one planned file of its own.
struct PlannedDir {
  // The source folder and the destination folder its files go to; for a
  // file planned on its own (its name empty), its whole source and its
  // whole planned destination.
  std::string source;
  std::string dest;
  std::uint32_t root = 0;  // index into CopyPlan::roots
};

struct PlannedFile {
  std::uint32_t dir = 0;  // index into CopyPlan::dirs
  // The name joined to both of its folder's paths (path_join); empty for a
  // file planned on its own.
  std::string name;
  // A destination remembered by the journal: reused without a conflict check.
  std::optional<std::filesystem::path> resume_dest;
  // The size in bytes as listed when planning.
  std::uint64_t size = 0;
  // A move whose source and destination lie on one volume.
  bool same_volume = false;
  // The walk found a symbolic link at the file's name: its data is read
  // through the link.
  bool link = false;
};

}  // namespace vesk::copier
