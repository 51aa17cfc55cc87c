/*
 * Builds and creates the temporary twins of final paths. partial_path appends the marker and a
 * tag, cutting the name at a UTF-8 boundary so it fits 255 bytes. The create functions loop over
 * fresh random tags, look each candidate up, skip and never log a name already held, and record a
 * free one before creating it with CreateMode::New. After 100 tries they give up with
 * AlreadyExists.
 */
#include "fsops/partial_file.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <random>

#include "base/path.h"

namespace vesk::fsops {
namespace {

constexpr std::size_t kNameMax = 255;
constexpr std::size_t kRandomTagDigits = 8;
constexpr int kPartialNameTries = 100;

// "a/b/" names the folder b, and its temporary twin must be "a/b.partial-...".
std::filesystem::path without_trailing_separator(const std::filesystem::path& path) {
  // "a/b/" has an empty filename, and its parent_path is "a/b".
  return path.has_filename() ? path : path.parent_path();
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Whether something already holds `candidate`. Such a name is someone
// else's and is never recorded: what a run records, it may remove later.
bool taken(platform::FileSystem& fs, const std::filesystem::path& candidate) {
  return fs.stat(candidate, platform::LinkMode::NoFollow).has_value();
}

}  // namespace

std::string random_tag() {
  // Uniqueness comes from CreateMode::New and "already exists"; the random part
  // only keeps concurrent writers from colliding on every try.
  static std::atomic<std::uint64_t> counter{0};
  // Each thread seeds its own generator once. The shared counter advances on each thread's first
  // call, so two threads get different seeds even if random_device returns the same value.
  thread_local std::mt19937_64 rng{std::random_device{}() ^ counter.fetch_add(0x9e3779b97f4a7c15)};
  char buf[16];
  // Only the low 32 bits are printed, and %08x zero-pads them to exactly eight lower-case hex
  // digits, the form is_random_partial_name accepts.
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(rng() & 0xffffffffu));
  return buf;
}

std::filesystem::path partial_path(const std::filesystem::path& final_path, std::string_view tag) {
  const std::filesystem::path whole = without_trailing_separator(final_path);
  std::string name = whole.filename().native();
  const std::size_t suffix = kPartialMarker.size() + tag.size();
  // The name is cut only when the marker and tag leave room for it. For example, a 255-byte name
  // with a 17-byte suffix starts from keep = 238.
  if (name.size() + suffix > kNameMax && suffix < kNameMax) {
    std::size_t keep = kNameMax - suffix;
    // Never split a UTF-8 sequence: back up over continuation bytes.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xc0) == 0x80) --keep;
    name.resize(keep);
  }
  name += kPartialMarker;
  name += tag;
  return whole.parent_path() / name;
}

std::filesystem::path random_partial_path(const std::filesystem::path& final_path) {
  return partial_path(final_path, random_tag());
}

bool is_random_partial_name(std::string_view name) {
  const std::size_t tail = kPartialMarker.size() + kRandomTagDigits;
  // The name must be longer than the marker plus eight digits, so ".partial-0123abcd" with nothing
  // before it is rejected.
  if (name.size() <= tail) return false;
  const std::string_view end = name.substr(name.size() - tail);
  if (!end.starts_with(kPartialMarker)) return false;
  for (const char c : end.substr(kPartialMarker.size())) {
    if (!is_lower_hex(c)) return false;
  }
  return true;
}

bool is_tagged_partial_name(std::string_view name, std::string_view tag) {
  const std::size_t tail = kPartialMarker.size() + tag.size();
  // An empty tag never matches, so a name that merely ends in the marker is not taken for a tagged
  // temporary.
  if (tag.empty() || name.size() <= tail) return false;
  const std::string_view end = name.substr(name.size() - tail);
  return end.starts_with(kPartialMarker) && end.substr(kPartialMarker.size()) == tag;
}

namespace {

// create_partial_file with `is_taken` telling a candidate in use and
// `open_new` creating it.
template <class IsTaken, class OpenNew>
platform::OsResult<PartialFile> create_partial_with(const IsTaken& is_taken, const OpenNew& open_new,
                                                    const std::filesystem::path& final_path, TemporaryLog* log) {
  for (int i = 0;; ++i) {
    std::filesystem::path candidate = partial_path(final_path, random_tag());
    if (is_taken(candidate)) {
      if (i + 1 >= kPartialNameTries) return OsError::of(OsErrorKind::AlreadyExists);
      continue;
    }
    // The record comes before creation, so a kill between the two leaves a logged path that may
    // not exist rather than an unlogged file.
    if (log != nullptr) VESK_TRY(log->record(std::span(&candidate, 1)));
    auto file = open_new(candidate);
    if (file) return PartialFile{std::move(candidate), std::move(file).value()};
    // AlreadyExists here means another writer made the name after the lookup, which costs one try.
    // Any other error ends the loop at once.
    if (!file.error().is(OsErrorKind::AlreadyExists) || i + 1 >= kPartialNameTries) return file.error();
  }
}

}  // namespace

platform::OsResult<PartialFile> create_partial_file(platform::FileSystem& fs,
                                                    const std::filesystem::path& final_path, TemporaryLog* log) {
  return create_partial_with([&fs](const std::filesystem::path& p) { return taken(fs, p); },
                             [&fs](const std::filesystem::path& p) {
                               return fs.open_write(p, platform::CreateMode::New);
                             },
                             final_path, log);
}

platform::OsResult<PartialFile> create_partial_file(platform::Folder& held, const std::filesystem::path& held_path,
                                                    const std::filesystem::path& final_path, TemporaryLog* log) {
  const auto below = [&held_path](const std::filesystem::path& p) -> platform::OsResult<std::filesystem::path> {
    auto relative = plain_path_below(p, held_path);
    if (!relative) return OsError{EINVAL};
    return std::move(*relative);
  };
  // A final path outside held_path fails with EINVAL before anything is recorded or created.
  VESK_TRY(below(final_path));
  return create_partial_with(
      [&](const std::filesystem::path& p) {
        auto info = held.stat_beneath(*below(p));
        // Any lookup error other than NotFound also counts as taken, so a name that cannot be
        // inspected is skipped rather than recorded.
        return info.has_value() || !info.error().is(OsErrorKind::NotFound);
      },
      [&](const std::filesystem::path& p) { return held.open_write_beneath(*below(p), platform::CreateMode::New); },
      final_path, log);
}

platform::OsResult<std::filesystem::path> create_partial_dir(platform::FileSystem& fs,
                                                             const std::filesystem::path& final_path,
                                                             TemporaryLog* log) {
  for (int i = 0;; ++i) {
    std::filesystem::path candidate = partial_path(final_path, random_tag());
    if (taken(fs, candidate)) {
      if (i + 1 >= kPartialNameTries) return OsError::of(OsErrorKind::AlreadyExists);
      continue;
    }
    if (log != nullptr) VESK_TRY(log->record(std::span(&candidate, 1)));
    auto made = fs.create_dir(candidate);
    if (made) return candidate;
    if (!made.error().is(OsErrorKind::AlreadyExists) || i + 1 >= kPartialNameTries) return made.error();
  }
}

}  // namespace vesk::fsops
