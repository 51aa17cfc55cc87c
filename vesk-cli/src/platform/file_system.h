// The OS layer's file system: the one narrow interface through which the
// engine opens, reads, writes and syncs files. The engine takes a
// FileSystem& and never calls the OS itself; tests wrap it to inject faults.
// Raw descriptors never leave platform/. Implementations are thread safe;
// one ReadableFile or WritableFile is used by one thread at a time.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/os_error.h"
#include "base/result.h"
#include "platform/drive_identity.h"
#include "platform/file_info.h"

namespace vesk::platform {

template <class T>
using OsResult = Result<T, OsError>;

// The longest path, in bytes, that one call of the system accepts (Linux:
// PATH_MAX less its terminating NUL); a longer one fails with ENAMETOOLONG.
inline constexpr std::size_t kMaxPathBytes = 4095;

class ReadableFile {
 public:
  virtual ~ReadableFile() = default;

  // Reads up to buf.size() bytes at the current position and advances it;
  // 0 means end of file. Interrupted reads are retried.
  virtual OsResult<std::size_t> read(std::span<std::byte> buf) = 0;

  // Reads up to buf.size() bytes at `offset`, leaving the position alone.
  virtual OsResult<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buf) = 0;

  // The file's current size in bytes.
  virtual OsResult<std::uint64_t> size() = 0;
};

class WritableFile {
 public:
  virtual ~WritableFile() = default;

  // Writes all of `data`, continuing after partial writes and retrying
  // interrupted ones. For a file opened to append, each call's bytes go to
  // the end of the file.
  virtual OsResult<void> write_all(std::span<const std::byte> data) = 0;

  // Forces the written data to stable storage (fdatasync).
  virtual OsResult<void> sync() = 0;

  // Forces the written data and all of the file's metadata to stable
  // storage (fsync): also a change of times alone, which sync() may leave
  // out.
  virtual OsResult<void> sync_all() = 0;

  // The file's current size in bytes.
  virtual OsResult<std::uint64_t> size() = 0;

  // Reads up to buf.size() bytes at `offset` (the file is opened read-write).
  virtual OsResult<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buf) = 0;

  // Sets the file's last access and modification times, to the nanosecond
  // where the file system keeps them.
  virtual OsResult<void> set_times(const FileTimes& times) = 0;
  // Sets the file's permission bits to `bits` (at most 07777) through the
  // open file, not by path (fchmod). Errors: the system's; a drive that
  // cannot hold permission bits answers one that refuses_permission_bits
  // tells apart.
  virtual OsResult<void> set_permissions(std::uint32_t bits) = 0;
  // Sets the file's length to `length` without moving the write position.
  // Growing reserves the blocks (fallocate; plain ftruncate where the file
  // system cannot reserve), so a full disk fails here with ENOSPC rather than
  // in a later write; the new bytes read as zeros. Shrinking cuts the file.
  virtual OsResult<void> set_length(std::uint64_t length) = 0;

  // Tries to take the exclusive lock on the whole file without waiting
  // (flock). True when taken; false when another open of the file holds it,
  // in this process or another. The lock belongs to this open file: it ends
  // when the file is closed, and a failed attempt through another open never
  // releases it. Advisory: it keeps out only those who try it.
  virtual OsResult<bool> try_lock() = 0;

  // Writes all of `data` at `offset`, leaving the position alone (not for a
  // file opened to append). Rewrites bytes already written, e.g. a header
  // whose fields are known only once the data after it is written.
  virtual OsResult<void> write_at(std::uint64_t offset, std::span<const std::byte> data) = 0;
};

// The sector size of unbuffered reads: their offsets, lengths and buffer
// addresses are multiples of it.
inline constexpr std::size_t kSectorSize = 4096;

// A file opened for verification reads that bypass the OS cache, so that
// what is read comes from the storage and not from pages the cache still
// holds. Where the file system refuses unbuffered I/O (tmpfs and the like)
// the file's dirty pages are written out and its cached pages dropped, and
// reads then go through the cache.
class UnbufferedFile {
 public:
  virtual ~UnbufferedFile() = default;

  // The file's size when it was opened; reads never go past it.
  virtual std::uint64_t size_at_open() const = 0;

  // What the file was when it was opened (its device, inode, size and
  // change time), where the open looked; none where it did not.
  virtual std::optional<FileInfo> info_at_open() const { return std::nullopt; }

  // Reads up to buf.size() bytes at `offset`, never past size_at_open();
  // 0 means end of file. `offset`, buf.data() and buf.size() must be
  // multiples of kSectorSize. A count short of both buf.size() and the end
  // is possible; the caller decides what to do with it. No read may be
  // queued (start_read) at the time.
  virtual OsResult<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buf) = 0;

  // Read-ahead, so that several reads can be at the storage at once.
  // start_read queues a read of `buf` at `offset` on read_at's terms; it may
  // proceed in the background, so `buf` must stay alive and untouched until
  // the read is finished or cancelled. finish_read waits for the oldest
  // queued read (there must be one) and answers what read_at would have.
  // cancel_reads drops every queued read, waiting for those already under
  // way; destroying the file does the same. These defaults read
  // synchronously in finish_read.
  virtual void start_read(std::uint64_t offset, std::span<std::byte> buf) { queued_.push_back({offset, buf}); }
  virtual OsResult<std::size_t> finish_read() {
    const auto [offset, buf] = queued_.front();
    queued_.pop_front();
    return read_at(offset, buf);
  }
  virtual void cancel_reads() { queued_.clear(); }

 private:
  std::deque<std::pair<std::uint64_t, std::span<std::byte>>> queued_;
};

enum class CreateMode {
  Truncate,  // create or empty an existing file
  // As New, but the file it creates is readable and writable by its owner
  // only (mode 0600, and no bit of group or others whatever the folder's
  // defaults give), until its bits are set: the copy of a private file is
  // never readable by others while it is written. Never opens a file that
  // is there already: emptying it would change every other name of it too.
  NewPrivate,
  New,       // fail with EEXIST when the path exists
  Append,    // create or open, every write going to the end
  // Open an existing regular file, every write going to the end; never
  // create it (ENOENT), and never follow a final symbolic link (ELOOP).
  ExistingAppend,
};

// How far one sync of a whole volume reaches.
enum class VolumeReach : std::uint8_t {
  // The volume's sync makes everything written to it durable.
  Whole,
  // The volume's sync writes everything back to the device but sends it no
  // cache flush, so that a drive with a volatile write cache may still lose
  // it (FAT, exFAT, NTFS, UDF, HFS+): durable once flush() has followed.
  WholeUnflushed,
  // The volume's sync does not reach the storage, or cannot be vouched for
  // (FUSE drivers, network shares, stacked and unknown file systems): each
  // file's data and each folder that gained a name are synced themselves.
  PerFile,
};

// Whether a move within a volume may go by rename, judged by the file
// system's type.
enum class VolumeRenames : std::uint8_t {
  // The rename is one step that neither a crash nor a power cut splits, in
  // either RenameMode (journaling file systems).
  Atomic,
  // Only RenameMode::MoveNoReplace, whose way each call finds: the drive's
  // own no-replace rename, or a hard link and then the removal of the old
  // name, which leaves the file a name at every step. What a plain rename
  // does there is the store's or the server's behind it, which cannot be
  // told from here (FUSE drivers over a folder, network shares).
  NoReplaceOnly,
  // The rename is separate writes that a cut can split, leaving the file in
  // neither folder (the FAT family, drivers without a journal of their
  // own, types not known): a move copies, syncs, verifies and then removes.
  Never,
};

// A volume held open for the whole of a run. Its sync reports every
// writeback error of the volume since the volume was opened, even one that
// another caller (another program's sync, a sync through a new descriptor)
// has been told of first; each error is reported once per open volume.
// Thread safe.
class Volume {
 public:
  virtual ~Volume() = default;

  // The device number of the volume (FileInfo::device of what lies on it).
  virtual std::uint64_t device() const = 0;

  // How far sync() reaches, judged by the file system's type.
  virtual VolumeReach reach() const = 0;

  // Whether a move within the volume may go by rename (VolumeRenames).
  virtual VolumeRenames renames() const = 0;

  // Forces everything written to the volume to stable storage as far as
  // reach() says (syncfs through the descriptor held since the open).
  virtual OsResult<void> sync() = 0;

  // Sends the volume's device a cache flush, making durable what sync()
  // wrote back before it (an fsync of the folder held since the open, which
  // on the WholeUnflushed file systems ends in a flush of the device).
  // Errors: the system's.
  virtual OsResult<void> flush() = 0;
};

// Forces everything written to `volume` to stable storage: its sync, and
// where that leaves the writes in the device's cache (WholeUnflushed) one
// flush after it. Errors: the first failure. Thread safe.
inline OsResult<void> sync_to_storage(Volume& volume) {
  VESK_TRY(volume.sync());
  if (volume.reach() == VolumeReach::WholeUnflushed) return volume.flush();
  return {};
}

// Whether FileSystem::copy_file forces the copy's data to stable storage.
enum class CopySync : std::uint8_t {
  No,
  // fdatasync through the descriptor that wrote the copy, before it is
  // closed, so that no writeback error of the copy can be missed.
  Data,
};

// How a FileSystem::copy_file call ended without an error.
enum class CopyEnd : std::uint8_t {
  Done,     // every byte of the source was copied
  Stopped,  // the stop callback asked to stop; the destination was removed
};

// Whether `error`, from setting a file's permission bits, is the drive's
// refusal to hold them rather than a failure: a FAT file system through a
// FUSE driver answers ENOSYS; others EPERM, EACCES or EOPNOTSUPP (which is
// ENOTSUP on Linux). The file keeps the bits it was created with.
inline bool refuses_permission_bits(const OsError& error) {
  return error.code == EPERM || error.code == EACCES || error.code == ENOSYS || error.code == EOPNOTSUPP;
}

// What a FileSystem::copy_file call that ended without an error reports.
struct CopyEnded {
  CopyEnd end = CopyEnd::Done;
  // For a Done copy whose drive cannot hold permission bits: the drive's
  // refusal of the source's bits (EPERM, EACCES, ENOSYS, EOPNOTSUPP). The
  // copy is kept, with the bits it was created with.
  std::optional<OsError> mode_refused;
};

// A file opened beneath a held folder to be copied or hashed, with the
// metadata of the very file opened (read through the open file): its device
// and inode tell whether a name leads to it later.
struct OpenedSource {
  std::unique_ptr<ReadableFile> file;
  FileInfo info;
};

// A folder held open. Whatever is done through it starts from the folder
// itself, not from its path: a folder renamed, or a link or another folder
// put in its place since it was opened, changes nothing of where it acts.
// Below it no symbolic link is ever followed, and no mount is crossed: a
// folder on the way that another drive or a bound folder is mounted on, or
// that lies on another device than this folder, fails the call with EXDEV,
// and so does a file to be opened or written there. Files are opened
// without waiting: a FIFO, socket or device node where a file is to be
// opened, read or written is refused (EINVAL) with nothing written to it.
// Thread safe.
class Folder {
 public:
  virtual ~Folder() = default;

  // The folder's metadata as read through the handle when it was opened:
  // its device and inode are its identity.
  virtual const FileInfo& info() const = 0;

  // What the folder's drive keeps of it across mounts (DriveIdentity),
  // read through the handle; what cannot be read is left out. Nothing is
  // known of a folder that does not say (the default).
  virtual DriveIdentity drive_identity() const { return {}; }

  // FileSystem::remove_beneath from this folder.
  virtual OsResult<void> remove_beneath(const std::filesystem::path& relative, RemoveScope scope) = 0;

  // The first part of `relative` (names only, as remove_beneath takes them)
  // that is a symbolic link, given as its path from this folder, e.g.
  // "a/b" for "a/b/c" when b is a link; none when no part is (a part that
  // is not there ends the search: what is missing is no link). Each folder
  // of `relative` is opened from the one before it, never through a link.
  // Errors: EINVAL for a `relative` that is not names only; ENOTDIR when a
  // part on the way is neither a folder nor a link; the system's error when
  // a folder on the way cannot be opened.
  virtual OsResult<std::optional<std::filesystem::path>> link_beneath(const std::filesystem::path& relative) = 0;

  // FileSystem::open_write for `relative` below this folder, its folders
  // and its last name opened without following a link (ELOOP or ENOTDIR
  // when one stands there; EINVAL for a `relative` that is not names only).
  virtual OsResult<std::unique_ptr<WritableFile>> open_write_beneath(const std::filesystem::path& relative,
                                                                     CreateMode mode) = 0;

  // FileSystem::copy_file from `from` (reached as any path is) onto
  // `relative` below this folder, its folders opened without following a
  // link (ELOOP or ENOTDIR when one stands there; EINVAL for a `relative`
  // that is not names only), and the copy a new file at its last name
  // (EEXIST when anything, a link among them, stands there).
  virtual OsResult<CopyEnded> copy_file_beneath(const std::filesystem::path& from,
                                                const std::filesystem::path& relative,
                                                const std::function<bool()>& stop, CopySync sync) = 0;

  // FileSystem::rename of `from` (reached as any path is) to `relative`
  // below this folder, its folders opened without following a link (ELOOP
  // or ENOTDIR when one stands there; EINVAL for a `relative` that is not
  // names only). A link at the last name is never followed: NoReplace
  // refuses it (EEXIST), Replace replaces the link itself.
  virtual OsResult<void> rename_beneath(const std::filesystem::path& from, const std::filesystem::path& relative,
                                        RenameMode mode) = 0;

  // The metadata of `relative` below this folder, its last name not
  // followed when it is a link, its folders opened without following a
  // link (ELOOP or ENOTDIR when one stands there; EINVAL for a `relative`
  // that is not names only).
  virtual OsResult<FileInfo> stat_beneath(const std::filesystem::path& relative) = 0;

  // FileSystem::create_dir for `relative` below this folder, its folders
  // opened without following a link (ELOOP or ENOTDIR when one stands
  // there; EINVAL for a `relative` that is not names only). EEXIST when
  // anything, a link among them, is at its last name.
  virtual OsResult<void> create_dir_beneath(const std::filesystem::path& relative) = 0;

  // FileSystem::open_unbuffered for `relative` below this folder, its
  // folders and its last name opened without following a link (ELOOP or
  // ENOTDIR when one stands there; EINVAL for a `relative` that is not
  // names only), so that a check reads the file this folder holds.
  virtual OsResult<std::unique_ptr<UnbufferedFile>> open_unbuffered_beneath(const std::filesystem::path& relative) = 0;

  // Sets the last access and modification times of the file or folder at
  // `relative` below this folder, reached without following a link (ELOOP
  // or ENOTDIR when one stands there; EINVAL for a `relative` that is not
  // names only, or for anything but a regular file or a folder there). No
  // write access to it is needed, as with FileSystem::set_times.
  virtual OsResult<void> set_times_beneath(const std::filesystem::path& relative, const FileTimes& times) = 0;
  // The same for the held folder itself, through its handle.
  virtual OsResult<void> set_times(const FileTimes& times) = 0;

  // Forces the names created, renamed or removed in this folder to stable
  // storage (fsync of the handle held); with `relative`, the file or folder
  // at `relative` below it, data and metadata, reached as
  // set_times_beneath reaches it.
  virtual OsResult<void> sync() = 0;
  virtual OsResult<void> sync_beneath(const std::filesystem::path& relative) = 0;

  // Renames `from` to `to`, both below this folder, as rename_beneath does
  // (`mode` as it takes it): the folders of both opened without following
  // a link (ELOOP or ENOTDIR when one stands there; EINVAL for a path that
  // is not names only), and a link at `from` moved as the link it is.
  virtual OsResult<void> move_beneath(const std::filesystem::path& from, const std::filesystem::path& to,
                                      RenameMode mode) = 0;

  // The way back: renames the file at `relative` below this folder to `to`
  // (reached as any path is), never replacing anything there (EEXIST), as
  // RenameMode::NoReplace does on every drive. Its folders are opened
  // without following a link (ELOOP or ENOTDIR when one stands there;
  // EINVAL for a `relative` that is not names only), and a link at its last
  // name is not moved (ELOOP): what leaves the folder is what lies in it.
  virtual OsResult<void> rename_out_beneath(const std::filesystem::path& relative,
                                            const std::filesystem::path& to) = 0;

  // FileSystem::open_source for `relative` below this folder, its folders
  // opened without following a link (ELOOP or ENOTDIR when one stands
  // there; EINVAL for a `relative` that is not names only). With
  // LinkMode::NoFollow a link at its last name is refused (ELOOP) and the
  // file must lie on this folder's drive with nothing mounted on it
  // (EXDEV); with LinkMode::Follow a link there is followed from the folder
  // that holds it, wherever it leads. Anything but a regular file is
  // refused without waiting on it (EINVAL; a folder EISDIR).
  virtual OsResult<OpenedSource> open_source_beneath(const std::filesystem::path& relative, LinkMode last) = 0;
  // The folder's BirthMarks, read through the handle: what drive_identity
  // would tell of them, without the look at the drive and the mount that
  // makes it slow. What the drive does not keep is left out; nothing is
  // known of a folder that does not say (the default).
  virtual BirthMarks birth_marks() const { return {}; }
  // The same, of the kinds `model` holds, for a folder on the drive of the
  // folder `model` was read of (birth_marks): what that read has found out
  // of the drive is not asked again.
  virtual BirthMarks birth_marks_like(const BirthMarks& model) const {
    (void)model;
    return birth_marks();
  }
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens an existing regular file for buffered sequential reading.
  virtual OsResult<std::unique_ptr<ReadableFile>> open_read(const std::filesystem::path& path) = 0;

  // open_read for a file the application keeps itself (its settings, its
  // agreement record, a job's journal), where whatever else is found at the
  // path must neither be read nor hold the caller up: a final symbolic link
  // is not followed (ELOOP), and the open never waits on a FIFO or device,
  // which is refused (EINVAL; a folder EISDIR).
  virtual OsResult<std::unique_ptr<ReadableFile>> open_read_no_follow(const std::filesystem::path& path) = 0;

  // Opens `path` for writing as `mode` says (mode 0666 before the umask).
  virtual OsResult<std::unique_ptr<WritableFile>> open_write(const std::filesystem::path& path,
                                                             CreateMode mode) = 0;

  // The metadata of `path`; with LinkMode::Follow that of the file a final
  // symbolic link leads to.
  virtual OsResult<FileInfo> stat(const std::filesystem::path& path, LinkMode links) = 0;

  // The entries of the folder `path` in the order the file system returns
  // them, "." and ".." left out, each with its metadata read without
  // following a link. An entry whose metadata cannot be read is
  // listed with that error; only a failure to open or read the folder itself
  // fails the call.
  virtual OsResult<std::vector<DirEntry>> list_dir(const std::filesystem::path& path) = 0;

  // Sets the last access and modification times of the file or folder at
  // `path` (links followed), to the nanosecond.
  virtual OsResult<void> set_times(const std::filesystem::path& path, const FileTimes& times) = 0;

  // Removes the file (not folder) at `path`.
  virtual OsResult<void> remove_file(const std::filesystem::path& path) = 0;

  // Renames `from` to `to` within one volume (EXDEV across volumes), as
  // `mode` says about an existing target. NoReplace holds on every drive,
  // also one that refuses the system's no-replace rename (network shares,
  // most FUSE drivers): EEXIST whenever anything is at `to`, and nothing
  // there is ever replaced, except in the one race window that a drive
  // refusing hard links as well leaves open (posix_rename.h). On success
  // `from` is gone, save in the rare case that a drive answered the link
  // that placed the file but refused to remove its old name: the file is
  // then at `to` and still at `from`, as two names of one file.
  // MoveNoReplace is NoReplace without that window: EOPNOTSUPP on a drive
  // that makes neither the no-replace rename nor hard links.
  // NoReplaceWhileOpen is NoReplace that leaves `from` where a hard link
  // placed the file (RenameMode).
  virtual OsResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to,
                                RenameMode mode) = 0;

  // The bytes available to this process on the volume that holds `path`.
  virtual OsResult<std::uint64_t> free_space(const std::filesystem::path& path) = 0;

  // Creates the one folder `path` (mode 0777 before the umask); its parent
  // must exist (ENOENT otherwise). EEXIST when anything, folder or not,
  // exists at `path` already: the caller decides whether that is a failure.
  virtual OsResult<void> create_dir(const std::filesystem::path& path) = 0;

  // Removes the folder `path`, which must be empty (ENOTEMPTY otherwise); a
  // symbolic link is not followed (ENOTDIR).
  virtual OsResult<void> remove_dir(const std::filesystem::path& path) = 0;

  // Removes `relative` beneath the folder `root` (itself reached as any path
  // is) without ever leaving it: each folder of `relative` is opened from
  // the one before it and never through a symbolic link (ENOTDIR when
  // one stands there) nor into a mount, another drive or a folder bound
  // there (EXDEV), and the last name is removed as what it is, a
  // link itself and never what it leads to. `relative` must be names only:
  // not empty, not absolute, no "." or ".." (EINVAL otherwise). With
  // RemoveScope::File the last name must not be a folder (EISDIR); with
  // RemoveScope::EmptyFolder it must be an empty folder; with
  // RemoveScope::Tree a folder goes with everything in it, the first error
  // returned after trying the rest, except a mount: a folder on another
  // drive than the one holding the last name, or one with a folder bound on
  // it (FileInfo::mount_root), stays with all it holds, and so do the
  // folders above it (EXDEV). ENOENT when the name is not there.
  virtual OsResult<void> remove_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                                        RemoveScope scope) = 0;

  // Opens the folder `path` (links followed, as any path is reached) and
  // holds it (see Folder). ENOTDIR when it is not a folder.
  virtual OsResult<std::unique_ptr<Folder>> open_folder(const std::filesystem::path& path) = 0;

  // Opens an existing regular file to be copied or hashed: read only,
  // sequential, and without updating its access time where the OS allows
  // (O_NOATIME needs ownership; without it the file is opened normally).
  virtual OsResult<std::unique_ptr<ReadableFile>> open_source(const std::filesystem::path& path) = 0;

  // Opens an existing regular file for verification reads that bypass the
  // cache (see UnbufferedFile), also without updating its access time.
  virtual OsResult<std::unique_ptr<UnbufferedFile>> open_unbuffered(const std::filesystem::path& path) = 0;

  // The system's file copy: copies the regular file `from` onto `to`
  // (created new, as CreateMode::NewPrivate does: EEXIST when anything,
  // a link among them, stands at `to`, which is never emptied or written
  // through) in the kernel where it can, and then gives `to` the permission
  // bits of `from` (without set-user-ID, set-group-ID and sticky bits); a
  // drive that refuses them keeps the copy and the refusal is reported in
  // CopyEnded::mode_refused. `stop`, when not
  // empty, is asked after every chunk (a few MiB) and may block; true ends
  // the copy with CopyEnd::Stopped. After a stop or any failure, `to` is
  // removed. The source is opened as open_source opens it, so a FIFO never
  // blocks. With CopySync::Data a failed sync of the copy fails the call too.
  virtual OsResult<CopyEnded> copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                        const std::function<bool()>& stop, CopySync sync) = 0;

  // Forces the file or folder at `path` (links followed), data and metadata,
  // to stable storage (fsync). A folder's sync makes the names created,
  // renamed or removed in it durable.
  virtual OsResult<void> sync_path(const std::filesystem::path& path) = 0;

  // Forces everything written to the volume that holds `path` (links
  // followed), file data, names and metadata alike, to stable storage
  // (syncfs, and a flush of the device where syncfs sends none, as
  // sync_to_storage does): one call makes a whole batch of new files
  // durable.
  virtual OsResult<void> sync_volume(const std::filesystem::path& path) = 0;

  // Opens the volume that holds the folder `path` (links followed) and keeps
  // it open until the Volume is destroyed: a run opens each volume it
  // writes to before its first write there, so that its syncs miss no error
  // of its own writes.
  virtual OsResult<std::unique_ptr<Volume>> open_volume(const std::filesystem::path& path) = 0;
};

// The real file system of this machine (POSIX). Lives for the whole process.
FileSystem& posix_file_system();

}  // namespace vesk::platform
