// PowerCutFileSystem: the real file system seen through what a power cut
// would leave of it. Its volumes are folders of the real file system; below
// them it remembers, for every file, its bytes as of its last sync and, for
// every folder, its names as of its last sync, and it counts every operation
// that changes or syncs anything. At a chosen operation the power goes: that
// operation and every later one fails with EIO, and cut() then rebuilds each
// volume as exactly its durable state (a file whose name was never synced is
// gone; one whose data was never synced is empty or holds its last synced
// bytes; a folder whose name was durable is still the same folder, with its
// identity). Each volume reports a device of its own, so that a move between
// two of them is a move across volumes (rename answers EXDEV there). Paths
// outside the volumes pass through untracked. A volume may lie inside
// another, as a drive mounted in one of its folders: list it first. With set_reach(PerFile) the
// volumes behave as a FUSE or network drive does: a sync of a whole volume
// counts but makes nothing durable, only syncs of files and folders do.
// With set_reach(WholeUnflushed) they behave as a FAT or NTFS drive with a
// volatile write cache does: a held volume's sync writes everything back,
// but it is durable only once that volume's flush() has followed; what the
// sync wrote back and no flush followed is lost at the cut. With
// set_renames(TwoWrites...) a volume renames as a FAT driver does: the new
// entry and the old entry's removal are two writes, one of which the drive
// may write back at once, before any sync, and a cut keeps it alone. With
// set_split_removals a volume removes a file as a FAT driver does: the
// file's clusters are marked free at once (and taken by other data, here
// zeros), while its entry goes only with its folder's next sync, so that a
// cut between the two leaves the name with other bytes under it. With
// set_lengths(AheadOfData) a volume commits a file's new length with its
// metadata and writes its data back later, as a journaling drive may: every
// sync on the volume makes the length of each file on it durable, and after
// the cut a file holds its last synced bytes, then NUL bytes up to the last
// length made durable.
// Test-only; thread safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/forwarding_file_system.h"

namespace vesk::testing {

class PowerCutFileSystem final : public ForwardingFileSystem {
 public:
  // Everything below `volumes` (existing folders) is durable as it is now.
  explicit PowerCutFileSystem(std::vector<std::filesystem::path> volumes);

  // The power goes at the `nth` changing or syncing operation from now on
  // (1: the next one); 0 never.
  void cut_at(std::uint64_t nth);
  // Changing and syncing operations made so far, the failed ones included.
  std::uint64_t operations() const;
  // Whether the power has gone.
  bool powered_off() const;
  // Calls `hook` as the power goes, before the operation it cuts fails: a
  // test ends a real driver below the volumes there, as the cut ends it.
  void on_power_off(std::function<void()> hook);
  // How far a sync of a whole volume reaches from now on (Whole at first),
  // as the volumes' open_volume answers too: on every volume, or on the
  // volume `volume` (one of those given) alone.
  void set_reach(platform::VolumeReach reach);
  void set_reach(const std::filesystem::path& volume, platform::VolumeReach reach);
  // How a rename within a volume reaches the storage.
  enum class RenameWrites : std::uint8_t {
    Atomic,               // with the folders' next sync, both entries at once
    NewEntryFirstDurable,  // the new entry durable at once, the removal with the next sync
    OldEntryFirstDurable,  // the removal durable at once, the new entry with the next sync
  };
  // From now on renames on the volume `volume` (one of those given) reach
  // the storage as `writes` says, and its open_volume answers
  // VolumeRenames::Never for a split rename.
  void set_renames(const std::filesystem::path& volume, RenameWrites writes);
  // From now on removals of files on the volume `volume` (one of those
  // given) free the file's data at once and its entry with the folder's
  // next sync (see above).
  void set_split_removals(const std::filesystem::path& volume);
  // How a file's length reaches the storage.
  enum class LengthWrites : std::uint8_t {
    WithData,     // with the file's own sync, as its bytes do
    AheadOfData,  // with every sync on its volume, its bytes with its own sync only
  };
  // From now on lengths on the volume `volume` (one of those given) reach
  // the storage as `writes` says.
  void set_lengths(const std::filesystem::path& volume, LengthWrites writes);
  // Rebuilds every volume as its durable state and turns the power on again
  // with that state durable; counting starts again. Call when nothing is
  // open on the volumes.
  void cut();

  platform::OsResult<std::unique_ptr<platform::ReadableFile>> open_read(const std::filesystem::path& p) override;
  platform::OsResult<std::unique_ptr<platform::WritableFile>> open_write(const std::filesystem::path& p,
                                                                         platform::CreateMode mode) override;
  platform::OsResult<platform::FileInfo> stat(const std::filesystem::path& p, platform::LinkMode links) override;
  platform::OsResult<std::vector<platform::DirEntry>> list_dir(const std::filesystem::path& p) override;
  platform::OsResult<void> set_times(const std::filesystem::path& p, const platform::FileTimes& times) override;
  platform::OsResult<void> remove_file(const std::filesystem::path& p) override;
  platform::OsResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to,
                                  platform::RenameMode mode) override;
  platform::OsResult<std::uint64_t> free_space(const std::filesystem::path& p) override;
  platform::OsResult<void> create_dir(const std::filesystem::path& p) override;
  platform::OsResult<void> remove_dir(const std::filesystem::path& p) override;
  platform::OsResult<std::unique_ptr<platform::ReadableFile>> open_source(const std::filesystem::path& p) override;
  platform::OsResult<std::unique_ptr<platform::UnbufferedFile>> open_unbuffered(
      const std::filesystem::path& p) override;
  platform::OsResult<platform::CopyEnded> copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                                    const std::function<bool()>& stop,
                                                    platform::CopySync sync) override;
  platform::OsResult<void> sync_path(const std::filesystem::path& p) override;
  platform::OsResult<void> sync_volume(const std::filesystem::path& p) override;
  platform::OsResult<std::unique_ptr<platform::Volume>> open_volume(const std::filesystem::path& p) override;
  // A folder on a volume makes its writes and renames by path through the
  // model, so that they are counted and what they make durable is known:
  // the tests that cut the power swap nothing in a held folder's place. A
  // link on the way is refused as the held folder refuses it.
  platform::OsResult<std::unique_ptr<platform::Folder>> open_folder(const std::filesystem::path& p) override;

 private:
  class File;
  class ModelVolume;
  // A sync of the whole volume `v` held open, as far as its reach goes.
  // Requires mu_.
  platform::OsResult<void> sync_volume_locked(std::size_t v);
  // A flush of the device of volume `v`: what its syncs wrote back becomes
  // durable. Requires mu_.
  platform::OsResult<void> flush_volume_locked(std::size_t v);
  using NodeId = std::uint64_t;
  struct Node {
    bool folder = false;
    std::optional<std::string> data;      // a file's bytes as of its last sync
    // A file's length made durable after its last sync, ahead of its bytes
    // (LengthWrites::AheadOfData).
    std::optional<std::uint64_t> length;
    std::map<std::string, NodeId> names;  // a folder's names as of its last sync
  };

  // Counts a changing or syncing operation; false when the power is off
  // (then or before). Requires mu_.
  bool step_locked();
  bool off_locked() const { return off_; }
  // The volume `p` lies in, or none.
  std::optional<std::size_t> volume_of(const std::filesystem::path& p) const;
  // The node of what is at `p` now, made when first seen; none when nothing
  // is there. Requires mu_.
  std::optional<NodeId> node_locked(const std::filesystem::path& p);
  void forget_locked(const std::filesystem::path& p);
  // The durable node `id`, about to be made newer than anything written
  // back of it. Requires mu_.
  Node& durable_locked(NodeId id);
  void sync_file_locked(NodeId id, std::string bytes);
  void sync_folder_locked(const std::filesystem::path& p, NodeId id);
  // A sync on volume `v` (`p` lies on it) has reached the storage: with
  // LengthWrites::AheadOfData the length of every file on it is durable
  // now. Requires mu_.
  void synced_on_locked(const std::filesystem::path& p);
  void commit_lengths_locked(const std::filesystem::path& p, std::size_t v);
  // Makes one half of a split rename of `from` to `to` on volume `v`
  // durable. Requires mu_.
  void write_rename_half_locked(std::size_t v, const std::filesystem::path& from, const std::filesystem::path& to);
  // Records the state of everything at and below `p` on its volume into
  // `into`: the durable nodes, or a volume's written-back ones.
  void sync_tree_locked(const std::filesystem::path& p, std::map<NodeId, Node>& into);
  std::map<std::string, NodeId> names_locked(const std::filesystem::path& p);
  void snapshot_locked();
  // Makes the folder `p` hold exactly the durable names of node `id`; a
  // file durable under several names is one file, linked at each after the
  // first (`placed`: where each file was put so far). Requires mu_.
  void rebuild(const std::filesystem::path& p, NodeId id, std::map<NodeId, std::filesystem::path>& placed);
  static std::string read_all(platform::WritableFile& file);

  std::vector<std::filesystem::path> volumes_;
  mutable std::mutex mu_;
  std::uint64_t ops_ = 0;
  std::uint64_t cut_at_ = 0;
  bool off_ = false;
  std::function<void()> power_off_hook_;
  std::vector<platform::VolumeReach> reach_;  // one per volume
  std::vector<RenameWrites> renames_;         // one per volume
  std::vector<char> split_removals_;          // one per volume
  std::vector<LengthWrites> lengths_;         // one per volume
  NodeId next_id_ = 1;
  std::map<NodeId, Node> nodes_;
  // Per volume: what its syncs wrote back that no flush has made durable
  // yet (WholeUnflushed).
  std::vector<std::map<NodeId, Node>> written_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, NodeId> live_;  // real identity -> node
  std::vector<NodeId> roots_;                                        // one per volume
  // Folders removed since the last snapshot, set aside by node under a
  // name outside the volumes: a cut that the removal did not survive puts
  // the very folder back, with its identity, as a real drive keeps it.
  std::map<NodeId, std::filesystem::path> removed_folders_;
  std::uint64_t next_removed_ = 0;
};

}  // namespace vesk::testing
