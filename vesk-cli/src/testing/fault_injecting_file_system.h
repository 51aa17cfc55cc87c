// FaultInjectingFileSystem: a FileSystem that forwards every call to another
// one, except the calls a test has told it to fail. Tests run as root, where
// chmod cannot make a permission error, so failures are injected here
// instead. Switches are named by operation: "fail the nth call of remove_file
// from now on with EACCES". Thread safe; the files it opens forward as well,
// and their set_times, set_permissions and try_lock are counted as the
// operations FileSetTimes, FilePermissions and FileTryLock, and the volumes it opens count their syncs as
// VolumeSync and their flushes as VolumeFlush. It also plays the kernel's report of writeback errors (see
// writeback_error) and can make its volumes answer another reach.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>

#include "platform/file_system.h"

namespace vesk::testing {

class FaultInjectingFileSystem final : public platform::FileSystem {
 public:
  enum class Op : std::size_t {
    OpenRead,
    OpenWrite,
    Stat,
    ListDir,
    SetTimes,
    RemoveFile,
    Rename,
    FreeSpace,
    FileSetTimes,
    FilePermissions,  // set_permissions of a file this file system opened
    CreateDir,
    RemoveDir,
    OpenSource,
    OpenUnbuffered,
    FileSetLength,
    FileWrite,  // write_all or write_at of a file this file system opened
    FileSync,  // sync or sync_all of a file this file system opened
    FileTryLock,
    CopyFile,
    CopyFileMode,  // the permission bits of copy_file, counted with every copy_file
    SyncPath,
    SyncVolume,
    OpenVolume,
    VolumeSync,   // sync of a volume that open_volume opened
    VolumeFlush,  // flush of a volume that open_volume opened
    kCount,
  };

  explicit FaultInjectingFileSystem(platform::FileSystem& base) : base_(base) {}

  // Makes the `nth` call of `op` after this one fail with errno `code`
  // (nth = 1: the next call). nth = 0 fails every call from now on.
  void fail(Op op, int code, int nth = 1);
  // Removes every switch; counts go on.
  void clear();
  // How many calls of `op` were made, failed ones included.
  int calls(Op op) const;
  // From now on free_space answers `bytes` (unless failed by a switch).
  void set_free_space(std::uint64_t bytes);
  // From now on the volumes it opens answer `reach`, whatever the base says.
  void set_reach(platform::VolumeReach reach);

  // Who hears of a writeback error first.
  enum class FirstHeard : std::uint8_t {
    Syncer,  // whichever sync of the volume comes next
    Other,   // another program's sync, at once
  };
  // At the `nth` call of `op` from now on (which itself goes through), the
  // storage fails to write back what was written: an error `code` that the
  // volumes' syncs report as Linux does. A volume opened before the error
  // hears of it at its next sync, once; sync_volume, which opens the volume
  // anew at every call, and a volume opened after the error hear of it only
  // while nobody has (with FirstHeard::Other, never).
  void writeback_error(Op op, int code, int nth, FirstHeard first);

  platform::OsResult<std::unique_ptr<platform::ReadableFile>> open_read(const std::filesystem::path& path) override;
  // Counted and failed as OpenRead.
  platform::OsResult<std::unique_ptr<platform::ReadableFile>> open_read_no_follow(
      const std::filesystem::path& path) override;
  platform::OsResult<std::unique_ptr<platform::WritableFile>> open_write(const std::filesystem::path& path,
                                                                         platform::CreateMode mode) override;
  platform::OsResult<platform::FileInfo> stat(const std::filesystem::path& path, platform::LinkMode links) override;
  platform::OsResult<std::vector<platform::DirEntry>> list_dir(const std::filesystem::path& path) override;
  platform::OsResult<void> set_times(const std::filesystem::path& path, const platform::FileTimes& times) override;
  platform::OsResult<void> remove_file(const std::filesystem::path& path) override;
  platform::OsResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to,
                                  platform::RenameMode mode) override;
  platform::OsResult<std::uint64_t> free_space(const std::filesystem::path& path) override;
  platform::OsResult<void> create_dir(const std::filesystem::path& path) override;
  platform::OsResult<void> remove_dir(const std::filesystem::path& path) override;
  // Takes the faults of remove_dir for an empty folder, of remove_file otherwise.
  platform::OsResult<void> remove_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                                          platform::RemoveScope scope) override;

  // Its folders' remove_beneath takes the faults of remove_beneath, and their
  // open_write_beneath those of open_write; opening one is never failed.
  platform::OsResult<std::unique_ptr<platform::Folder>> open_folder(const std::filesystem::path& path) override;
  platform::OsResult<std::unique_ptr<platform::ReadableFile>> open_source(const std::filesystem::path& path) override;
  platform::OsResult<std::unique_ptr<platform::UnbufferedFile>> open_unbuffered(
      const std::filesystem::path& path) override;
  // A fault of CopyFileMode lets the copy through and reports its code as
  // the drive's refusal of the permission bits (CopyEnded::mode_refused).
  platform::OsResult<platform::CopyEnded> copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                                    const std::function<bool()>& stop,
                                                    platform::CopySync sync) override;
  platform::OsResult<void> sync_path(const std::filesystem::path& path) override;
  platform::OsResult<void> sync_volume(const std::filesystem::path& path) override;
  platform::OsResult<std::unique_ptr<platform::Volume>> open_volume(const std::filesystem::path& path) override;

  // The errno to fail the current call of `op` with, or 0 to let it through.
  // Counts the call. Used by the forwarding files as well.
  int take_fault(Op op);

  // The writeback error that a volume whose last report was `*heard` is
  // told of now (0 when none), advancing `*heard`. Used by the volumes.
  int hear_writeback(std::uint64_t& heard);
  // Where a volume opened now starts: every error so far heard, unless the
  // newest was heard by nobody.
  std::uint64_t writeback_cursor() const;
  std::optional<platform::VolumeReach> reach() const;

 private:
  struct PendingWriteback {
    Op op = Op::kCount;
    int code = 0;
    int at = 0;  // the call number of `op`
    FirstHeard first = FirstHeard::Syncer;
  };

  struct Switch {
    int code = 0;      // 0: off
    int fail_at = 0;   // the call number that fails; 0 with code set: every call
  };

  platform::FileSystem& base_;
  mutable std::mutex mu_;
  std::array<int, static_cast<std::size_t>(Op::kCount)> calls_{};
  std::array<Switch, static_cast<std::size_t>(Op::kCount)> switches_{};
  std::optional<std::uint64_t> free_space_;
  std::optional<platform::VolumeReach> reach_;
  std::optional<PendingWriteback> pending_writeback_;
  std::uint64_t writeback_seq_ = 0;  // errors so far
  int writeback_code_ = 0;           // the newest error's
  bool writeback_heard_ = false;     // somebody was told of the newest
};

}  // namespace vesk::testing
