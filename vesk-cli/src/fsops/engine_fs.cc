/*
 * Stateless helpers over platform::FileSystem. A failed time call becomes a prefixed warning
 * string, volumes are compared by stat's device number, and free space is checked against a
 * saturating margin. They also choose numbered "keep both" names and remove a verified move's
 * source.
 */
#include "fsops/engine_fs.h"


#include "base/path.h"
#include "base/saturating.h"

namespace vesk::fsops {

std::optional<std::string> set_file_times(platform::WritableFile& file, const platform::FileTimes& times) {
  const auto r = file.set_times(times);
  if (!r) return "file times set: " + r.error().text();
  return std::nullopt;
}

std::optional<std::string> set_file_times_by_path(platform::FileSystem& fs, const std::filesystem::path& path,
                                                  const platform::FileTimes& times) {
  const auto r = fs.set_times(path, times);
  if (!r) return "file times set: " + r.error().text();
  return std::nullopt;
}

std::optional<std::string> copy_times_by_path(platform::FileSystem& fs, const std::filesystem::path& source,
                                              const std::filesystem::path& destination) {
  // Follows links, so a link gives the times of the file it leads to. A failed stat returns its
  // text without the "file times set" prefix.
  const auto info = fs.stat(source, platform::LinkMode::Follow);
  if (!info) return info.error().text();
  return set_file_times_by_path(fs, destination, info->times);
}

std::optional<std::uint64_t> volume_id(platform::FileSystem& fs, const std::filesystem::path& path) {
  const auto info = fs.stat(path, platform::LinkMode::Follow);
  if (!info) return std::nullopt;
  return info->device;
}

bool same_volume(platform::FileSystem& fs, const std::filesystem::path& a, const std::filesystem::path& b) {
  const auto va = volume_id(fs, a);
  const auto vb = volume_id(fs, b);
  // Two unreadable paths give two empty optionals, and this counts them as different volumes
  // rather than equal.
  return va && vb && *va == *vb;
}

Result<void> check_free_space(platform::FileSystem& fs, std::uint64_t required,
                              const std::filesystem::path& destination, const std::filesystem::path& existing) {
  const auto available = fs.free_space(existing.empty() ? destination : existing);
  if (!available) return EngineError::directory_not_found(available.error().text());
  // A request near the top of the range must not wrap round to a small need.
  const std::uint64_t needed = saturating_add(required, kFreeSpaceMargin);
  // For example, a required UINT64_MAX - 10 gives needed UINT64_MAX. With margin + 99 bytes free,
  // a request of 99 passes and 100 fails.
  if (*available < needed) {
    return EngineError::insufficient_space(path_display(destination), needed, *available);
  }
  return {};
}

std::filesystem::path numbered_path(const std::filesystem::path& path, std::uint64_t n) {
  // stem() and extension() split at the last dot, and a name whose only dot leads is all stem:
  // "archive.tar.gz" gives "archive.tar (1).gz".
  return path.parent_path() / (path.stem().native() + " (" + std::to_string(n) + ")" + path.extension().native());
}

std::filesystem::path keep_both_path(platform::FileSystem& fs, const std::filesystem::path& path) {
  return keep_both_path(fs, path, {});
}

std::filesystem::path keep_both_path(platform::FileSystem& fs, const std::filesystem::path& path,
                                     const std::function<bool(const std::filesystem::path&)>& taken) {
  // A bare file name is given the parent ".", so "plain.txt" yields "./plain (1).txt".
  const std::filesystem::path beside =
      path.parent_path().empty() ? std::filesystem::path(".") / path.filename() : path;
  for (std::uint64_t n = 1;; ++n) {
    std::filesystem::path candidate = numbered_path(beside, n);
    // A name that `taken` claims is skipped without touching the disk. Only unclaimed names are
    // stat'ed, and any stat failure, not only ENOENT, counts as free.
    if (taken && taken(candidate)) continue;
    // NoFollow reads a link as itself, so a dangling link still holds its name.
    if (!fs.stat(candidate, platform::LinkMode::NoFollow)) return candidate;
  }
}

MoveOutcome finish_move(platform::FileSystem& fs, bool moving, const std::filesystem::path& source,
                        bool verified) {
  // Both flags must hold. A plain copy or an unverified one leaves the source and reports neither
  // a move nor an error.
  if (!moving || !verified) return {};
  const auto r = fs.remove_file(source);
  if (!r) return MoveOutcome{false, r.error().text()};
  return MoveOutcome{true, std::nullopt};
}

void finish_file_bar(const console::ConsoleBar& bar) { bar.finish_and_clear(); }

}  // namespace vesk::fsops
