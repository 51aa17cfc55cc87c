#include "icloudproduction/temporary_manifest.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "base/path.h"

namespace vesk::icloudproduction {
namespace {

// Paths may hold line feeds but never a NUL: each entry ends with one. An
// entry is "{root index}/{path relative to that root}".
constexpr std::string_view kHeader = "vesk production temporaries 2\n";
// The first version listed absolute paths.
constexpr std::string_view kHeaderV1 = "vesk production temporaries 1\n";
constexpr std::size_t kReadChunk = 64 * 1024;

// The names of `relative` when it is a plain path below its root: not
// empty, not absolute, no "." or "..".
bool is_plain_relative(const std::filesystem::path& relative) {
  if (relative.empty() || relative.is_absolute()) return false;
  bool any = false;
  for (const std::filesystem::path& part : relative) {
    if (part.empty()) continue;
    if (part == "." || part == "..") return false;
    any = true;
  }
  return any;
}

// What stands at `folder` or below it that a tree removal leaves alone,
// looked for without following a link: the first folder on another drive
// than `device`, or with a folder bound on it, named and said which; none
// when there is none.
std::optional<std::string> mount_left_alone(platform::FileSystem& fs, const std::filesystem::path& folder,
                                            std::uint64_t device) {
  auto info = fs.stat(folder, platform::LinkMode::NoFollow);
  if (!info || info->type != platform::FileType::Directory) return std::nullopt;
  if (info->device != device) return path_display(folder) + " is on another drive and was left alone with all it holds";
  if (info->mount_root) {
    return path_display(folder) + " has another folder mounted on it and was left alone with all it holds";
  }
  auto entries = fs.list_dir(folder);
  if (!entries) return std::nullopt;
  for (const platform::DirEntry& e : *entries) {
    if (!e.info || e.info->type != platform::FileType::Directory) continue;
    if (auto found = mount_left_alone(fs, folder / e.name, device)) return found;
  }
  return std::nullopt;
}

// Why the listed temporary `whole` could not be removed: a mount below it,
// which the removal left alone, is named.
std::string removal_failure(platform::FileSystem& fs, const std::filesystem::path& whole, const OsError& error) {
  if (auto parent = fs.stat(whole.parent_path(), platform::LinkMode::NoFollow)) {
    if (auto mount = mount_left_alone(fs, whole, parent->device)) return *mount;
  }
  return path_display(whole) + ": " + error.text();
}

}  // namespace

TemporaryManifest::TemporaryManifest(platform::FileSystem& fs, std::filesystem::path destination,
                                     std::filesystem::path work_folder,
                                     std::function<bool(const std::filesystem::path&)> owned)
    : fs_(fs), path_(destination / kTemporaryManifestName), owned_(std::move(owned)) {
  roots_.push_back(std::move(destination));
  if (!work_folder.empty() && !path_equal(work_folder, roots_.front())) roots_.push_back(std::move(work_folder));
  take_over();
}

void TemporaryManifest::take_over() {
  // Each of the run's folders is opened once and held for the whole run:
  // the manifest, every removal it asks for, and the run's own removals at
  // its end are reached from those handles, so a folder renamed or replaced
  // by a link meanwhile leads nowhere else. A folder that is not there
  // holds nothing to remove.
  auto destination = fs_.open_folder(roots_.front());
  folders_.push_back(destination ? std::move(destination).value() : nullptr);
  for (std::size_t i = 1; i < roots_.size(); ++i) {
    auto folder = fs_.open_folder(roots_[i]);
    folders_.push_back(folder ? std::move(folder).value() : nullptr);
  }
  // Opened as it is, never through a link and without waiting on a FIFO or
  // device, and read through the same open file that holds the lock.
  auto held = folders_.front() ? folders_.front()->open_write_beneath(std::string(kTemporaryManifestName),
                                                                      platform::CreateMode::ExistingAppend)
                               : platform::OsResult<std::unique_ptr<platform::WritableFile>>(destination.error());
  if (!held) {
    if (held.error().is(OsErrorKind::NotFound)) return;
    refusal_ = path_display(path_) + " is not a list of this program's temporaries (" + held.error().text() +
               "): move or rename it, then run the production again";
    return;
  }
  auto locked = (*held)->try_lock();
  if (!locked || !*locked) {
    refusal_ = "another production is running on this destination: " + path_display(path_) +
               " lists its temporaries and is in use";
    return;
  }
  auto size = (*held)->size();
  std::string head(kHeader.size(), '\0');
  auto got = (*held)->read_at(0, std::as_writable_bytes(std::span(head)));
  const bool v2 = got && *got == head.size() && head == kHeader;
  const bool v1 = got && *got == head.size() && head == kHeaderV1;
  if (!size || *size > kMaxManifestBytes || (!v1 && !v2)) {
    refusal_ = path_display(path_) + " is not a list of this program's temporaries" +
               (size && *size > kMaxManifestBytes ? std::string(" (it is larger than any run writes)") : "") +
               ": move or rename it, then run the production again";
    return;
  }

  std::optional<std::string> failed;
  // The entries are read and removed a chunk at a time; only an entry that
  // spans two chunks is held whole.
  std::string pending;
  std::vector<std::byte> buf(kReadChunk);
  for (std::uint64_t at = kHeader.size(); at < *size;) {
    auto n = (*held)->read_at(at, std::span(buf.data(), std::min<std::uint64_t>(buf.size(), *size - at)));
    if (!n || *n == 0) break;
    at += *n;
    pending.append(reinterpret_cast<const char*>(buf.data()), *n);
    std::size_t start = 0;
    // An entry cut short by the kill has no NUL yet: its temporary was never
    // created.
    for (std::size_t end; (end = pending.find('\0', start)) != std::string::npos; start = end + 1) {
      auto not_removed = remove_entry(std::string_view(pending).substr(start, end - start), v1);
      if (not_removed && !failed) failed = std::move(not_removed);
    }
    pending.erase(0, start);
  }
  // Kept while a listed temporary could not be removed, so that a later run
  // tries again; this run then records nothing.
  if (failed) {
    refusal_ = path_display(path_) + " lists temporaries of an earlier production that could not be removed (" +
               *failed + "): move or rename it, then run the production again";
    return;
  }
  if (lists_others_) {
    // The other run's entries stay listed for it, and this run's follow
    // them; an entry a kill cut short is ended first, so that none of ours
    // runs into it. The first version's form cannot take this one's.
    if (v1) {
      refusal_ = path_display(path_) +
                 " lists temporaries of an earlier production: move or rename it, then run the production again";
      return;
    }
    if (!pending.empty()) {
      const char end = '\0';
      if (!(*held)->write_all(std::as_bytes(std::span(&end, 1))) || !(*held)->sync()) {
        refusal_ = path_display(path_) + " could not be continued: move or rename it, then run the production again";
        return;
      }
    }
    written_ = *size + (pending.empty() ? 0 : 1);
    file_ = std::move(*held);
    return;
  }
  // Removed while the lock is held: no other run can have taken the name.
  (void)folders_.front()->remove_beneath(std::string(kTemporaryManifestName), platform::RemoveScope::File);
}

std::optional<std::string> TemporaryManifest::remove_entry(std::string_view entry, bool absolute_form) {
  std::optional<std::pair<std::size_t, std::filesystem::path>> where;
  if (absolute_form) {
    const std::filesystem::path p{std::string(entry)};
    for (std::size_t i = 0; i < roots_.size() && !where; ++i) {
      if (auto relative = plain_path_below(p, roots_[i])) where.emplace(i, std::move(*relative));
    }
  } else if (const std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
    const std::string_view index = entry.substr(0, slash);
    const std::filesystem::path relative{std::string(entry.substr(slash + 1))};
    if (index.size() == 1 && index[0] >= '0' && static_cast<std::size_t>(index[0] - '0') < roots_.size() &&
        is_plain_relative(relative)) {
      where.emplace(static_cast<std::size_t>(index[0] - '0'), relative);
    }
  }
  // Anything else names nothing this program made there: it is left alone.
  if (!where || !fsops::is_random_partial_name(where->second.filename().native())) return std::nullopt;
  const std::filesystem::path whole = roots_[where->first] / where->second;
  if (owned_ && !owned_(whole)) {
    lists_others_ = true;
    return std::nullopt;
  }
  platform::Folder* folder = folders_[where->first].get();
  if (folder == nullptr) return std::nullopt;
  auto removed = folder->remove_beneath(where->second, platform::RemoveScope::Tree);
  if (removed || removed.error().is(OsErrorKind::NotFound)) return std::nullopt;
  // A link on the way is no folder the run made: nothing of it went.
  if (removed.error().is(OsErrorKind::NotAFolder)) return std::nullopt;
  return removal_failure(fs_, whole, removed.error());
}

TemporaryManifest::~TemporaryManifest() {
  std::lock_guard lock(mu_);
  if (!file_) return;
  // Every thread of the run has ended: what is still there was left by a
  // failed removal, and is this run's own.
  // Each goes from the folder the run held since it began (record() held
  // it before the first temporary there was made), so that a folder
  // replaced by a link meanwhile leads these removals nowhere else.
  bool all_gone = true;
  for (const Listed& l : listed_) {
    auto removed = folders_[l.root]->remove_beneath(l.relative, platform::RemoveScope::Tree);
    all_gone &= removed.has_value() || removed.error().is(OsErrorKind::NotFound);
  }
  // The name goes before the lock does: a run that takes the destination
  // over once the lock is free finds no list of ours to remove, nor removes
  // its own list by our name.
  if (all_gone && !lists_others_) {
    (void)folders_.front()->remove_beneath(std::string(kTemporaryManifestName), platform::RemoveScope::File);
  }
  file_.reset();
}

std::optional<std::string> TemporaryManifest::refusal() const { return refusal_; }

platform::OsResult<void> TemporaryManifest::record(std::span<const std::filesystem::path> paths) {
  std::lock_guard lock(mu_);
  if (refusal_) return OsError::of(OsErrorKind::Busy);
  std::vector<Listed> entries;
  std::string text;
  for (const std::filesystem::path& p : paths) {
    std::optional<Listed> found;
    for (std::size_t i = 0; i < roots_.size() && !found; ++i) {
      if (auto relative = plain_path_below(p, roots_[i])) found = Listed{i, std::move(*relative)};
    }
    // A temporary outside the run's folders could never be removed by a
    // later run: it is not made.
    if (!found || !fsops::is_random_partial_name(p.filename().native()) || (owned_ && !owned_(p))) {
      return OsError::of(OsErrorKind::Permission);
    }
    text += std::to_string(found->root) + "/" + found->relative.native();
    text.push_back('\0');
    entries.push_back(std::move(*found));
  }
  if (written_ + text.size() > kMaxManifestBytes) return OsError::of(OsErrorKind::NoSpace);
  // A folder that was not there when the run began is held from now on,
  // before its first temporary is made.
  if (!file_ && !folders_.front()) {
    VESK_ASSIGN_OR_RETURN(folders_.front(), fs_.open_folder(roots_.front()));
  }
  for (const Listed& l : entries) {
    if (!folders_[l.root]) {
      VESK_ASSIGN_OR_RETURN(folders_[l.root], fs_.open_folder(roots_[l.root]));
    }
  }
  if (!file_) {
    platform::Folder& destination = *folders_.front();
    const std::string name(kTemporaryManifestName);
    VESK_ASSIGN_OR_RETURN(auto file, destination.open_write_beneath(name, platform::CreateMode::New));
    auto header = std::as_bytes(std::span(kHeader));
    if (auto w = file->write_all(header); !w) {
      file.reset();
      (void)destination.remove_beneath(name, platform::RemoveScope::File);
      return w.error();
    }
    // Held for the whole run: another run on this destination then leaves
    // these temporaries alone.
    if (auto locked = file->try_lock(); !locked || !*locked) {
      file.reset();
      (void)destination.remove_beneath(name, platform::RemoveScope::File);
      return locked ? OsError::of(OsErrorKind::Busy) : locked.error();
    }
    file_ = std::move(file);
    written_ = kHeader.size();
    VESK_TRY(file_->sync());
    VESK_TRY(fs_.sync_path(path_.parent_path()));
  }
  // Listed before the write, so that even a failed write leaves the
  // destructor checking these paths.
  listed_.insert(listed_.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  VESK_TRY(file_->write_all(std::as_bytes(std::span(text))));
  written_ += text.size();
  return file_->sync();
}

}  // namespace vesk::icloudproduction
