#include "icloudproduction/temporary_manifest.h"

#include <cerrno>
#include <string>
#include <string_view>

#include "icloudproduction/file_tree.h"

namespace vesk::icloudproduction {
namespace {

// Paths may hold line feeds but never a NUL: each entry ends with one.
constexpr std::string_view kHeader = "vesk production temporaries 1\n";
// A manifest lists a path per temporary of one run: far below this.
constexpr std::uint64_t kMaxManifestBytes = std::uint64_t{256} << 20;

std::vector<std::filesystem::path> read_listed(platform::FileSystem& fs, const std::filesystem::path& path) {
  std::vector<std::filesystem::path> listed;
  const auto info = fs.stat(path, platform::LinkMode::NoFollow);
  if (!info || info->type != platform::FileType::Regular || info->size > kMaxManifestBytes) return listed;
  auto file = fs.open_read(path);
  if (!file) return listed;
  std::string text(info->size, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    auto n = (*file)->read(std::as_writable_bytes(std::span(text).subspan(got)));
    if (!n || *n == 0) break;
    got += *n;
  }
  text.resize(got);
  if (!text.starts_with(kHeader)) return listed;
  std::string_view rest = std::string_view(text).substr(kHeader.size());
  // An entry cut short by the kill has no NUL yet: its temporary was never
  // created.
  for (std::size_t end; (end = rest.find('\0')) != std::string_view::npos; rest.remove_prefix(end + 1)) {
    std::filesystem::path p(std::string(rest.substr(0, end)));
    if (p.is_absolute() && fsops::is_random_partial_name(p.filename().native())) listed.push_back(std::move(p));
  }
  return listed;
}

bool is_manifest(platform::FileSystem& fs, const std::filesystem::path& path) {
  auto file = fs.open_read(path);
  if (!file) return false;
  std::string head(kHeader.size(), '\0');
  auto n = (*file)->read(std::as_writable_bytes(std::span(head)));
  return n && *n == head.size() && head == kHeader;
}

}  // namespace

TemporaryManifest::TemporaryManifest(platform::FileSystem& fs, std::filesystem::path destination)
    : fs_(fs), path_(destination / kTemporaryManifestName) {
  if (!is_manifest(fs_, path_)) return;
  auto held = fs_.open_write(path_, platform::CreateMode::ExistingAppend);
  if (!held) return;
  if (auto locked = (*held)->try_lock(); !locked || !*locked) return;
  bool all_gone = true;
  for (const std::filesystem::path& p : read_listed(fs_, path_)) all_gone &= remove_tree(fs_, p).has_value();
  // Kept while a listed temporary could not be removed, so that a later run
  // tries again; the first record() then fails on the existing name.
  if (all_gone) (void)fs_.remove_file(path_);
}

TemporaryManifest::~TemporaryManifest() {
  std::lock_guard lock(mu_);
  if (!file_) return;
  file_.reset();
  // Every thread of the run has ended: what is still there was left by a
  // failed removal, and is this run's own.
  bool all_gone = true;
  for (const std::filesystem::path& p : listed_) all_gone &= remove_tree(fs_, p).has_value();
  if (all_gone) (void)fs_.remove_file(path_);
}

platform::OsResult<void> TemporaryManifest::record(std::span<const std::filesystem::path> paths) {
  std::lock_guard lock(mu_);
  if (!file_) {
    VESK_ASSIGN_OR_RETURN(auto file, fs_.open_write(path_, platform::CreateMode::New));
    auto header = std::as_bytes(std::span(kHeader));
    if (auto w = file->write_all(header); !w) {
      file.reset();
      (void)fs_.remove_file(path_);
      return w.error();
    }
    // Held for the whole run: another run on this destination then leaves
    // these temporaries alone.
    if (auto locked = file->try_lock(); !locked || !*locked) {
      file.reset();
      (void)fs_.remove_file(path_);
      return locked ? OsError{EBUSY} : locked.error();
    }
    file_ = std::move(file);
    VESK_TRY(file_->sync());
    VESK_TRY(fs_.sync_path(path_.parent_path()));
  }
  std::string entries;
  for (const std::filesystem::path& p : paths) {
    entries += p.native();
    entries.push_back('\0');
  }
  // Listed before the write, so that even a failed write leaves the
  // destructor checking these paths.
  listed_.insert(listed_.end(), paths.begin(), paths.end());
  VESK_TRY(file_->write_all(std::as_bytes(std::span(entries))));
  return file_->sync();
}

}  // namespace vesk::icloudproduction
