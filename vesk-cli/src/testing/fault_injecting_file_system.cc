/*
 * Wraps a base FileSystem so that each forwarded call first asks take_fault whether to fail with
 * an errno. The files, folders and volumes it opens are wrapped the same way and reach the file
 * system's counters and switches through a reference, so the file system must outlive every object
 * it opened. take_fault counts the call of its Op, fires a pending writeback error when that call
 * number comes up, and then checks the Op's switch. Volume syncs and sync_volume then call
 * hear_writeback to learn whether an error arrived past their cursor, which reports each error to
 * a given volume once. All shared state sits behind the file system's single mutex.
 */
#include "testing/fault_injecting_file_system.h"

#include <utility>

#include "testing/forwarding_file_system.h"

namespace vesk::testing {
namespace {

using platform::OsResult;

// Forwards every call, failing those that have a switch of their own.
class FaultInjectingWritableFile final : public ForwardingWritableFile {
 public:
  FaultInjectingWritableFile(std::unique_ptr<platform::WritableFile> base, FaultInjectingFileSystem& fs)
      : ForwardingWritableFile(std::move(base)), fs_(fs) {}

  // Shares the FileWrite count and switch with write_at, so "fail the 2nd FileWrite" hits
  // whichever of the two comes second.
  OsResult<void> write_all(std::span<const std::byte> data) override {
    // On a fault the base never sees the data, so nothing is written, yet the call has still been
    // counted.
    if (const int code = fs_.take_fault(FaultInjectingFileSystem::Op::FileWrite)) return OsError{code};
    return ForwardingWritableFile::write_all(data);
  }
  OsResult<void> sync() override {
    if (const int code = fs_.take_fault(FaultInjectingFileSystem::Op::FileSync)) return OsError{code};
    return ForwardingWritableFile::sync();
  }
  // Shares FileSync with sync, so one switch covers both kinds of file sync.
  OsResult<void> sync_all() override {
    if (const int code = fs_.take_fault(FaultInjectingFileSystem::Op::FileSync)) return OsError{code};
    return ForwardingWritableFile::sync_all();
  }
  OsResult<void> set_times(const platform::FileTimes& times) override {
    if (const int code = fs_.take_fault(FaultInjectingFileSystem::Op::FileSetTimes)) return OsError{code};
    return ForwardingWritableFile::set_times(times);
  }
  OsResult<void> set_permissions(std::uint32_t bits) override {
    if (const int code = fs_.take_fault(FaultInjectingFileSystem::Op::FilePermissions)) return OsError{code};
    return ForwardingWritableFile::set_permissions(bits);
  }
  OsResult<void> set_length(std::uint64_t length) override {
    if (const int code = fs_.take_fault(FaultInjectingFileSystem::Op::FileSetLength)) return OsError{code};
    return ForwardingWritableFile::set_length(length);
  }
  OsResult<bool> try_lock() override {
    if (const int code = fs_.take_fault(FaultInjectingFileSystem::Op::FileTryLock)) return OsError{code};
    return ForwardingWritableFile::try_lock();
  }
  OsResult<void> write_at(std::uint64_t offset, std::span<const std::byte> data) override {
    if (const int code = fs_.take_fault(FaultInjectingFileSystem::Op::FileWrite)) return OsError{code};
    return ForwardingWritableFile::write_at(offset, data);
  }

 private:
  FaultInjectingFileSystem& fs_;
};

// A volume whose syncs and flushes count and fail by switch, and whose syncs
// report writeback errors.
class FaultInjectingVolume final : public platform::Volume {
 public:
  // heard_ starts at the current cursor, so an error somebody already heard is never reported
  // here. For example, with three errors and the newest heard the cursor is 3 and nothing is
  // reported. With the newest unheard it is 0, and the next sync reports the newest code.
  FaultInjectingVolume(std::unique_ptr<platform::Volume> base, FaultInjectingFileSystem& fs)
      : base_(std::move(base)), fs_(fs), heard_(fs.writeback_cursor()) {}

  std::uint64_t device() const override { return base_->device(); }
  // Read at every call, so a set_reach made after opening also changes volumes already open.
  platform::VolumeReach reach() const override { return fs_.reach().value_or(base_->reach()); }
  platform::VolumeRenames renames() const override { return base_->renames(); }
  OsResult<void> sync() override {
    if (const int code = fs_.take_fault(FaultInjectingFileSystem::Op::VolumeSync)) return OsError{code};
    // A failing base sync returns before hear_writeback, so heard_ stays put and the error is
    // reported by a later sync that gets through.
    VESK_TRY(base_->sync());
    // mu_ keeps concurrent syncs of this volume from reporting the same error twice. It is held
    // while hear_writeback takes the file system's lock, so the order is always volume lock, then
    // file system lock.
    std::lock_guard lock(mu_);
    // If several errors arrived since heard_, only the newest code is returned, and heard_ jumps
    // past all of them.
    if (const int code = fs_.hear_writeback(heard_)) return OsError{code};
    return {};
  }
  OsResult<void> flush() override {
    if (const int code = fs_.take_fault(FaultInjectingFileSystem::Op::VolumeFlush)) return OsError{code};
    return base_->flush();
  }

 private:
  std::unique_ptr<platform::Volume> base_;
  FaultInjectingFileSystem& fs_;
  std::mutex mu_;
  std::uint64_t heard_;  // guarded by mu_
};

// A folder whose removals and opens take the file system's switches.
class FaultInjectingFolder final : public platform::Folder {
 public:
  FaultInjectingFolder(std::unique_ptr<platform::Folder> base, FaultInjectingFileSystem& fs)
      : base_(std::move(base)), fs_(fs) {}

  const platform::FileInfo& info() const override { return base_->info(); }
  platform::DriveIdentity drive_identity() const override { return base_->drive_identity(); }
  OsResult<void> remove_beneath(const std::filesystem::path& relative, platform::RemoveScope scope) override {
    // Uses the same mapping as FaultInjectingFileSystem::remove_beneath: EmptyFolder counts as
    // RemoveDir, every other scope as RemoveFile.
    const auto op = scope == platform::RemoveScope::EmptyFolder ? FaultInjectingFileSystem::Op::RemoveDir
                                                                : FaultInjectingFileSystem::Op::RemoveFile;
    if (const int code = fs_.take_fault(op)) return OsError{code};
    return base_->remove_beneath(relative, scope);
  }
  // Neither counted nor failable.
  OsResult<std::optional<std::filesystem::path>> link_beneath(const std::filesystem::path& relative) override {
    return base_->link_beneath(relative);
  }
  OsResult<std::unique_ptr<platform::WritableFile>> open_write_beneath(const std::filesystem::path& relative,
                                                                       platform::CreateMode mode) override {
    if (const int code = fs_.take_fault(FaultInjectingFileSystem::Op::OpenWrite)) return OsError{code};
    // A failed base open still counted as an OpenWrite call. A successful one is wrapped, so its
    // writes, syncs and the rest take the file operations' switches.
    VESK_ASSIGN_OR_RETURN(auto file, base_->open_write_beneath(relative, mode));
    return std::unique_ptr<platform::WritableFile>(new FaultInjectingWritableFile(std::move(file), fs_));
  }
  OsResult<platform::CopyEnded> copy_file_beneath(const std::filesystem::path& from,
                                                  const std::filesystem::path& relative,
                                                  const std::function<bool()>& stop,
                                                  platform::CopySync sync) override {
    if (const int code = fs_.take_fault(FaultInjectingFileSystem::Op::CopyFile)) return OsError{code};
    // Taken only after the CopyFile check passes, so CopyFileMode's count advances with every copy
    // that gets past it, even with no switch set.
    const int mode_refused = fs_.take_fault(FaultInjectingFileSystem::Op::CopyFileMode);
    auto copied = base_->copy_file_beneath(from, relative, stop, sync);
    // The refusal is attached only to a copy that reached Done. A stopped or failed copy returns
    // as the base made it, and that CopyFileMode call number is spent either way.
    if (mode_refused != 0 && copied && copied->end == platform::CopyEnd::Done) {
      copied->mode_refused = OsError{mode_refused};
    }
    return copied;
  }
  OsResult<void> rename_beneath(const std::filesystem::path& from, const std::filesystem::path& relative,
                                platform::RenameMode mode) override {
    if (const int code = fs_.take_fault(FaultInjectingFileSystem::Op::Rename)) return OsError{code};
    return base_->rename_beneath(from, relative, mode);
  }
  OsResult<void> rename_out_beneath(const std::filesystem::path& relative, const std::filesystem::path& to) override {
    if (const int code = fs_.take_fault(FaultInjectingFileSystem::Op::Rename)) return OsError{code};
    return base_->rename_out_beneath(relative, to);
  }
  OsResult<void> set_times_beneath(const std::filesystem::path& relative,
                                          const platform::FileTimes& times) override {
    if (const int code = fs_.take_fault(FaultInjectingFileSystem::Op::SetTimes)) return OsError{code};
    return base_->set_times_beneath(relative, times);
  }
  // The folder's own times take SetTimes, like set_times_beneath, not FileSetTimes.
  OsResult<void> set_times(const platform::FileTimes& times) override {
    if (const int code = fs_.take_fault(FaultInjectingFileSystem::Op::SetTimes)) return OsError{code};
    return base_->set_times(times);
  }
  OsResult<void> sync() override {
    if (const int code = fs_.take_fault(FaultInjectingFileSystem::Op::SyncPath)) return OsError{code};
    return base_->sync();
  }
  OsResult<void> sync_beneath(const std::filesystem::path& relative) override {
    if (const int code = fs_.take_fault(FaultInjectingFileSystem::Op::SyncPath)) return OsError{code};
    return base_->sync_beneath(relative);
  }
  OsResult<void> move_beneath(const std::filesystem::path& from, const std::filesystem::path& to,
                              platform::RenameMode mode) override {
    // Counted and failed as Rename, like both rename methods.
    if (const int code = fs_.take_fault(FaultInjectingFileSystem::Op::Rename)) return OsError{code};
    return base_->move_beneath(from, to, mode);
  }
  OsResult<platform::FileInfo> stat_beneath(const std::filesystem::path& relative) override {
    if (const int code = fs_.take_fault(FaultInjectingFileSystem::Op::Stat)) return OsError{code};
    return base_->stat_beneath(relative);
  }
  OsResult<void> create_dir_beneath(const std::filesystem::path& relative) override {
    if (const int code = fs_.take_fault(FaultInjectingFileSystem::Op::CreateDir)) return OsError{code};
    return base_->create_dir_beneath(relative);
  }
  OsResult<std::unique_ptr<platform::UnbufferedFile>> open_unbuffered_beneath(
      const std::filesystem::path& relative) override {
    if (const int code = fs_.take_fault(FaultInjectingFileSystem::Op::OpenUnbuffered)) return OsError{code};
    return base_->open_unbuffered_beneath(relative);
  }
  OsResult<platform::OpenedSource> open_source_beneath(const std::filesystem::path& relative,
                                                       platform::LinkMode last) override {
    if (const int code = fs_.take_fault(FaultInjectingFileSystem::Op::OpenSource)) return OsError{code};
    return base_->open_source_beneath(relative, last);
  }
  // Birth marks are neither counted nor failable.
  platform::BirthMarks birth_marks() const override { return base_->birth_marks(); }
  platform::BirthMarks birth_marks_like(const platform::BirthMarks& model) const override {
    return base_->birth_marks_like(model);
  }

 private:
  std::unique_ptr<platform::Folder> base_;
  FaultInjectingFileSystem& fs_;
};

}  // namespace

// Never counted or failed; only the base can make it fail.
OsResult<std::unique_ptr<platform::Folder>> FaultInjectingFileSystem::open_folder(const std::filesystem::path& path) {
  VESK_ASSIGN_OR_RETURN(auto folder, base_.open_folder(path));
  return std::unique_ptr<platform::Folder>(new FaultInjectingFolder(std::move(folder), *this));
}

void FaultInjectingFileSystem::set_reach(platform::VolumeReach reach) {
  std::lock_guard lock(mu_);
  reach_ = reach;
}

std::optional<platform::VolumeReach> FaultInjectingFileSystem::reach() const {
  std::lock_guard lock(mu_);
  return reach_;
}

// The error fires at call calls_ + nth. For example, after 5 FileWrite calls with nth = 2 it fires
// at the 7th. Only one error can be pending, so a new call replaces one that has not fired yet.
void FaultInjectingFileSystem::writeback_error(Op op, int code, int nth, FirstHeard first) {
  std::lock_guard lock(mu_);
  pending_writeback_ = PendingWriteback{op, code, calls_[static_cast<std::size_t>(op)] + nth, first};
}

int FaultInjectingFileSystem::hear_writeback(std::uint64_t& heard) {
  std::lock_guard lock(mu_);
  // Nothing newer than what this caller heard: returns 0 and leaves `heard` alone.
  if (writeback_seq_ <= heard) return 0;
  heard = writeback_seq_;
  // Once anybody hears the newest error, volumes opened afterwards start past it (see
  // writeback_cursor).
  writeback_heard_ = true;
  return writeback_code_;
}

std::uint64_t FaultInjectingFileSystem::writeback_cursor() const {
  std::lock_guard lock(mu_);
  // Returning 0 rather than writeback_seq_ when the newest is unheard puts a new volume behind it.
  // Its first sync then reports the newest code once; older errors are folded into that one
  // report.
  return writeback_heard_ ? writeback_seq_ : 0;
}

void FaultInjectingFileSystem::fail(Op op, int code, int nth) {
  std::lock_guard lock(mu_);
  const auto i = static_cast<std::size_t>(op);
  // Replaces any earlier switch for op. For example, after 3 calls with nth = 1, fail_at is 4, the
  // next call. nth = 0 leaves fail_at at 0, which means every call.
  switches_[i] = Switch{code, nth == 0 ? 0 : calls_[i] + nth};
}

void FaultInjectingFileSystem::clear() {
  std::lock_guard lock(mu_);
  // Pending writeback errors, the free-space and reach overrides, and the call counts all stay as
  // they are.
  switches_ = {};
}

int FaultInjectingFileSystem::calls(Op op) const {
  std::lock_guard lock(mu_);
  return calls_[static_cast<std::size_t>(op)];
}

void FaultInjectingFileSystem::set_free_space(std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  free_space_ = bytes;
}

int FaultInjectingFileSystem::take_fault(Op op) {
  std::lock_guard lock(mu_);
  const auto i = static_cast<std::size_t>(op);
  // Counted before any check, so calls that fail are in calls() too.
  const int call = ++calls_[i];
  // The error fires on the call itself. The switch check below can still fail that same call. With
  // FirstHeard::Other it is marked heard at once, so only volumes already open, whose cursor is
  // below the new sequence, ever report it.
  if (pending_writeback_ && pending_writeback_->op == op && pending_writeback_->at == call) {
    ++writeback_seq_;
    writeback_code_ = pending_writeback_->code;
    writeback_heard_ = pending_writeback_->first == FirstHeard::Other;
    pending_writeback_.reset();
  }
  const Switch& s = switches_[i];
  if (s.code == 0) return 0;
  // A switch with a call number stays set after it fires, but no later call matches, so it fails
  // once. fail_at 0 fails every call until clear or a new fail.
  if (s.fail_at == 0 || s.fail_at == call) return s.code;
  return 0;
}

OsResult<std::unique_ptr<platform::ReadableFile>> FaultInjectingFileSystem::open_read(
    const std::filesystem::path& path) {
  if (const int code = take_fault(Op::OpenRead)) return OsError{code};
  return base_.open_read(path);
}

OsResult<std::unique_ptr<platform::ReadableFile>> FaultInjectingFileSystem::open_read_no_follow(
    const std::filesystem::path& path) {
  // Shares the OpenRead count and switch with open_read.
  if (const int code = take_fault(Op::OpenRead)) return OsError{code};
  return base_.open_read_no_follow(path);
}

OsResult<std::unique_ptr<platform::WritableFile>> FaultInjectingFileSystem::open_write(
    const std::filesystem::path& path, platform::CreateMode mode) {
  if (const int code = take_fault(Op::OpenWrite)) return OsError{code};
  VESK_ASSIGN_OR_RETURN(auto file, base_.open_write(path, mode));
  return std::unique_ptr<platform::WritableFile>(new FaultInjectingWritableFile(std::move(file), *this));
}

OsResult<platform::FileInfo> FaultInjectingFileSystem::stat(const std::filesystem::path& path,
                                                            platform::LinkMode links) {
  if (const int code = take_fault(Op::Stat)) return OsError{code};
  return base_.stat(path, links);
}

OsResult<std::vector<platform::DirEntry>> FaultInjectingFileSystem::list_dir(const std::filesystem::path& path) {
  if (const int code = take_fault(Op::ListDir)) return OsError{code};
  return base_.list_dir(path);
}

OsResult<void> FaultInjectingFileSystem::set_times(const std::filesystem::path& path,
                                                   const platform::FileTimes& times) {
  if (const int code = take_fault(Op::SetTimes)) return OsError{code};
  return base_.set_times(path, times);
}

OsResult<void> FaultInjectingFileSystem::remove_file(const std::filesystem::path& path) {
  if (const int code = take_fault(Op::RemoveFile)) return OsError{code};
  return base_.remove_file(path);
}

OsResult<void> FaultInjectingFileSystem::rename(const std::filesystem::path& from, const std::filesystem::path& to,
                                                platform::RenameMode mode) {
  if (const int code = take_fault(Op::Rename)) return OsError{code};
  return base_.rename(from, to, mode);
}

OsResult<std::uint64_t> FaultInjectingFileSystem::free_space(const std::filesystem::path& path) {
  if (const int code = take_fault(Op::FreeSpace)) return OsError{code};
  {
    std::lock_guard lock(mu_);
    // A switch is checked first, so it fails the call even with an override set. With an override
    // the base is not asked.
    if (free_space_) return *free_space_;
  }
  return base_.free_space(path);
}

OsResult<void> FaultInjectingFileSystem::create_dir(const std::filesystem::path& path) {
  if (const int code = take_fault(Op::CreateDir)) return OsError{code};
  return base_.create_dir(path);
}

OsResult<void> FaultInjectingFileSystem::remove_dir(const std::filesystem::path& path) {
  if (const int code = take_fault(Op::RemoveDir)) return OsError{code};
  return base_.remove_dir(path);
}

OsResult<void> FaultInjectingFileSystem::remove_beneath(const std::filesystem::path& root,
                                                        const std::filesystem::path& relative,
                                                        platform::RemoveScope scope) {
  // Same mapping as the folders' remove_beneath, so a switch on RemoveDir also fails removals of
  // empty folders beneath a root.
  const Op op = scope == platform::RemoveScope::EmptyFolder ? Op::RemoveDir : Op::RemoveFile;
  if (const int code = take_fault(op)) return OsError{code};
  return base_.remove_beneath(root, relative, scope);
}

OsResult<std::unique_ptr<platform::ReadableFile>> FaultInjectingFileSystem::open_source(
    const std::filesystem::path& path) {
  if (const int code = take_fault(Op::OpenSource)) return OsError{code};
  return base_.open_source(path);
}

OsResult<std::unique_ptr<platform::UnbufferedFile>> FaultInjectingFileSystem::open_unbuffered(
    const std::filesystem::path& path) {
  if (const int code = take_fault(Op::OpenUnbuffered)) return OsError{code};
  return base_.open_unbuffered(path);
}

OsResult<platform::CopyEnded> FaultInjectingFileSystem::copy_file(const std::filesystem::path& from,
                                                                  const std::filesystem::path& to,
                                                                  const std::function<bool()>& stop,
                                                                  platform::CopySync sync) {
  if (const int code = take_fault(Op::CopyFile)) return OsError{code};
  // As in the folder's copy_file_beneath: CopyFileMode is counted only once CopyFile lets the call
  // through, and it is applied only to a copy that ended Done.
  const int mode_refused = take_fault(Op::CopyFileMode);
  auto copied = base_.copy_file(from, to, stop, sync);
  if (mode_refused != 0 && copied && copied->end == platform::CopyEnd::Done) copied->mode_refused = OsError{mode_refused};
  return copied;
}

OsResult<void> FaultInjectingFileSystem::sync_path(const std::filesystem::path& path) {
  if (const int code = take_fault(Op::SyncPath)) return OsError{code};
  return base_.sync_path(path);
}

OsResult<void> FaultInjectingFileSystem::sync_volume(const std::filesystem::path& path) {
  if (const int code = take_fault(Op::SyncVolume)) return OsError{code};
  // The cursor is taken before the base sync, with the same rule as a freshly opened volume. The
  // local copy is dropped afterwards, so every call starts over from the current cursor.
  const std::uint64_t opened = writeback_cursor();
  VESK_TRY(base_.sync_volume(path));
  std::uint64_t heard = opened;
  // Until somebody hears it, an unheard error is reported by every sync_volume call. Once it has
  // been heard, it is reported no more.
  if (const int code = hear_writeback(heard)) return OsError{code};
  return {};
}

OsResult<std::unique_ptr<platform::Volume>> FaultInjectingFileSystem::open_volume(const std::filesystem::path& path) {
  if (const int code = take_fault(Op::OpenVolume)) return OsError{code};
  VESK_ASSIGN_OR_RETURN(auto volume, base_.open_volume(path));
  // The new volume's cursor is fixed in its constructor, so errors already heard before this open
  // never reach it.
  return std::unique_ptr<platform::Volume>(new FaultInjectingVolume(std::move(volume), *this));
}

}  // namespace vesk::testing
