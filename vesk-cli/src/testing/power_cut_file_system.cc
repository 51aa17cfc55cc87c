/*
 * Wraps the real POSIX file system with a model of what a power cut would leave on a set of volume
 * folders. Each change under a volume passes step_locked(), which counts operations and, at the
 * count set by cut_at(), turns the power off so that every later call on a volume fails with EIO.
 * Beside the real files it keeps a durable image: nodes_ holds, for each node found through
 * live_'s (device, inode) map, the bytes or folder names a sync made durable, and written_ holds
 * what a sync wrote back that no flush has committed yet. cut() rewrites the real folders to match
 * nodes_ and takes a fresh snapshot. One mutex mu_ guards it all, and the File, ModelVolume and
 * PowerCutFolder wrappers route their calls back through it.
 */
#include "testing/power_cut_file_system.h"

#include <cerrno>
#include <set>
#include <system_error>

#include "base/path.h"
#include "testing/temp_dir.h"

namespace vesk::testing {
namespace {

namespace stdfs = std::filesystem;
using vesk::OsError;
using platform::OsResult;

// Far from any real device number.
constexpr std::uint64_t kVolumeDevice = 0x7e57'0000'0000ULL;

// Every refused call reports EIO, as a drive that is gone does.
OsError power_gone() { return OsError{EIO}; }

// Volumes are matched on absolute, lexically normal paths, so "vol/./a" and "vol/a" fall in the
// same volume; symbolic links are not resolved, and when absolute() fails the path is normalised
// as given.
stdfs::path normal(const stdfs::path& p) {
  std::error_code ec;
  stdfs::path abs = stdfs::absolute(p, ec);
  return (ec ? p : abs).lexically_normal();
}

}  // namespace

// A file opened for writing on a volume: its writes count, and its sync
// makes its bytes durable.
class PowerCutFileSystem::File final : public ForwardingWritableFile {
 public:
  // The forwarding base binds to the object *base points at before base_ takes the pointer; the
  // object itself does not move.
  File(PowerCutFileSystem& fs, std::optional<NodeId> id, stdfs::path path, std::unique_ptr<platform::WritableFile> base)
      : ForwardingWritableFile(*base), fs_(fs), id_(id), path_(std::move(path)), base_(std::move(base)) {}

  OsResult<void> write_all(std::span<const std::byte> data) override {
    std::lock_guard lock(fs_.mu_);
    // Each write is one step; the write at which the power goes off fails and changes nothing on
    // disk.
    if (!fs_.step_locked()) return power_gone();
    return ForwardingWritableFile::write_all(data);
  }
  OsResult<void> write_at(std::uint64_t offset, std::span<const std::byte> data) override {
    std::lock_guard lock(fs_.mu_);
    if (!fs_.step_locked()) return power_gone();
    return ForwardingWritableFile::write_at(offset, data);
  }
  OsResult<void> set_length(std::uint64_t length) override {
    std::lock_guard lock(fs_.mu_);
    if (!fs_.step_locked()) return power_gone();
    return ForwardingWritableFile::set_length(length);
  }
  OsResult<void> set_times(const platform::FileTimes& times) override {
    std::lock_guard lock(fs_.mu_);
    if (!fs_.step_locked()) return power_gone();
    return ForwardingWritableFile::set_times(times);
  }
  // The model keeps no permission bits: a cut here keeps what a cut at the
  // next step keeps.
  OsResult<void> set_permissions(std::uint32_t bits) override {
    if (fs_.powered_off()) return power_gone();
    return ForwardingWritableFile::set_permissions(bits);
  }
  // The sync is one step; for a file under a volume the bytes now on disk, read back through the
  // base file, become its durable contents, and on an AheadOfData volume every file's length is
  // committed too.
  OsResult<void> sync() override {
    std::lock_guard lock(fs_.mu_);
    if (!fs_.step_locked()) return power_gone();
    if (id_) {
      fs_.sync_file_locked(*id_, read_all(*base_));
      fs_.synced_on_locked(path_);
    }
    return {};
  }
  // The model keeps no times: a sync of everything keeps what sync() keeps.
  OsResult<void> sync_all() override { return sync(); }
  OsResult<std::uint64_t> size() override {
    if (fs_.powered_off()) return power_gone();
    return ForwardingWritableFile::size();
  }
  OsResult<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buf) override {
    if (fs_.powered_off()) return power_gone();
    return ForwardingWritableFile::read_at(offset, buf);
  }

 private:
  PowerCutFileSystem& fs_;
  std::optional<NodeId> id_;  // none outside the volumes
  stdfs::path path_;          // where it was opened
  std::unique_ptr<platform::WritableFile> base_;
};

// A volume of the model: its sync is the model's sync of the whole volume.
class PowerCutFileSystem::ModelVolume final : public platform::Volume {
 public:
  ModelVolume(PowerCutFileSystem& fs, std::size_t v) : fs_(fs), v_(v) {}
  // Each volume gets its own made-up device number, the same one stat and list_dir report for its
  // files.
  std::uint64_t device() const override { return kVolumeDevice + v_; }
  platform::VolumeReach reach() const override {
    std::lock_guard lock(fs_.mu_);
    return fs_.reach_[v_];
  }
  OsResult<void> sync() override {
    std::lock_guard lock(fs_.mu_);
    return fs_.sync_volume_locked(v_);
  }
  platform::VolumeRenames renames() const override {
    std::lock_guard lock(fs_.mu_);
    // Both non-atomic rename models are reported as Never.
    return fs_.renames_[v_] == RenameWrites::Atomic ? platform::VolumeRenames::Atomic : platform::VolumeRenames::Never;
  }
  OsResult<void> flush() override {
    std::lock_guard lock(fs_.mu_);
    return fs_.flush_volume_locked(v_);
  }

 private:
  PowerCutFileSystem& fs_;
  std::size_t v_;
};

// Volumes start with whole-volume sync reach, atomic renames, whole removals and lengths written
// with the data; the snapshot then takes everything now on the volumes as durable.
PowerCutFileSystem::PowerCutFileSystem(std::vector<stdfs::path> volumes)
    : ForwardingFileSystem(platform::posix_file_system()) {
  for (const auto& v : volumes) volumes_.push_back(normal(v));
  reach_.assign(volumes_.size(), platform::VolumeReach::Whole);
  renames_.assign(volumes_.size(), RenameWrites::Atomic);
  split_removals_.assign(volumes_.size(), 0);
  lengths_.assign(volumes_.size(), LengthWrites::WithData);
  std::lock_guard lock(mu_);
  snapshot_locked();
}

void PowerCutFileSystem::cut_at(std::uint64_t nth) {
  std::lock_guard lock(mu_);
  // nth counts from now: with 5 steps done, cut_at(3) sets cut_at_ to 8, lets steps 6 and 7
  // through and fails step 8; cut_at(1) fails the very next step, and 0 removes any planned cut.
  cut_at_ = nth == 0 ? 0 : ops_ + nth;
}

std::uint64_t PowerCutFileSystem::operations() const {
  std::lock_guard lock(mu_);
  return ops_;
}

bool PowerCutFileSystem::powered_off() const {
  std::lock_guard lock(mu_);
  return off_;
}

// Simulates the power coming back, whether or not it went off: each volume's real tree is rebuilt
// from its durable root, sharing one placed map so that several durable names of one file become
// hard links, then counters reset and the rebuilt state becomes the new durable snapshot.
void PowerCutFileSystem::cut() {
  std::lock_guard lock(mu_);
  std::map<NodeId, stdfs::path> placed;
  for (std::size_t v = 0; v < volumes_.size(); ++v) rebuild(volumes_[v], roots_[v], placed);
  off_ = false;
  ops_ = 0;
  cut_at_ = 0;
  snapshot_locked();
}

void PowerCutFileSystem::set_reach(platform::VolumeReach reach) {
  std::lock_guard lock(mu_);
  reach_.assign(volumes_.size(), reach);
}

void PowerCutFileSystem::set_reach(const stdfs::path& volume, platform::VolumeReach reach) {
  std::lock_guard lock(mu_);
  const stdfs::path n = normal(volume);
  for (std::size_t v = 0; v < volumes_.size(); ++v) {
    // A path that names no volume changes nothing.
    if (volumes_[v] == n) reach_[v] = reach;
  }
}

void PowerCutFileSystem::set_renames(const stdfs::path& volume, RenameWrites writes) {
  std::lock_guard lock(mu_);
  const stdfs::path n = normal(volume);
  for (std::size_t v = 0; v < volumes_.size(); ++v) {
    if (volumes_[v] == n) renames_[v] = writes;
  }
}

void PowerCutFileSystem::set_split_removals(const stdfs::path& volume) {
  std::lock_guard lock(mu_);
  const stdfs::path n = normal(volume);
  for (std::size_t v = 0; v < volumes_.size(); ++v) {
    // Marked for good; nothing clears it.
    if (volumes_[v] == n) split_removals_[v] = 1;
  }
}

void PowerCutFileSystem::set_lengths(const stdfs::path& volume, LengthWrites writes) {
  std::lock_guard lock(mu_);
  const stdfs::path n = normal(volume);
  for (std::size_t v = 0; v < volumes_.size(); ++v) {
    if (volumes_[v] == n) lengths_[v] = writes;
  }
}

// On an AheadOfData volume any sync on it records every file's current on-disk length as durable,
// even for files whose data was not synced; after a cut such a file comes back zero-padded or cut
// to that length.
void PowerCutFileSystem::synced_on_locked(const stdfs::path& p) {
  const auto v = volume_of(p);
  if (v && lengths_[*v] == LengthWrites::AheadOfData) commit_lengths_locked(volumes_[*v], *v);
}

void PowerCutFileSystem::commit_lengths_locked(const stdfs::path& p, std::size_t v) {
  auto entries = base().list_dir(p);
  if (!entries) return;
  for (const auto& e : *entries) {
    // Entries with no info, and any lying in another volume such as one mounted inside, are
    // skipped.
    if (!e.info || volume_of(p / e.name) != v) continue;
    if (e.info->type == platform::FileType::Directory) {
      commit_lengths_locked(p / e.name, v);
    } else if (e.info->type == platform::FileType::Regular) {
      if (const auto id = node_locked(p / e.name)) nodes_[*id].length = e.info->size;
    }
  }
}

// On a volume with non-atomic renames one half of a rename becomes durable before the rename runs:
// with OldEntryFirstDurable the old name leaves its folder's durable names, otherwise the new name
// is added, so a cut right after leaves the file under no name or under both.
void PowerCutFileSystem::write_rename_half_locked(std::size_t v, const stdfs::path& from, const stdfs::path& to) {
  const auto file = node_locked(from);
  const auto from_folder = node_locked(from.parent_path());
  const auto to_folder = node_locked(to.parent_path());
  // Nothing is recorded when the file or either folder cannot be stat'ed.
  if (!file || !from_folder || !to_folder) return;
  // The half goes into the durable folder and into what a sync wrote back
  // of it, so that a flush of that does not undo it.
  const auto apply = [&](NodeId folder, auto&& change) {
    change(nodes_[folder].names);
    if (const auto it = written_[v].find(folder); it != written_[v].end()) change(it->second.names);
  };
  if (renames_[v] == RenameWrites::OldEntryFirstDurable) {
    apply(*from_folder, [&](auto& names) { names.erase(from.filename().native()); });
  } else {
    apply(*to_folder, [&](auto& names) { names.insert_or_assign(to.filename().native(), *file); });
  }
}

// Called with mu_ held by every change on a volume. Once off_ is set it stays set until cut(), and
// the hook runs only at the step that turns the power off, with mu_ still held, so a hook that
// calls a method taking mu_ would deadlock.
bool PowerCutFileSystem::step_locked() {
  if (off_) return false;
  ++ops_;
  if (cut_at_ != 0 && ops_ >= cut_at_) {
    off_ = true;
    if (power_off_hook_) power_off_hook_();
  }
  return !off_;
}

void PowerCutFileSystem::on_power_off(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  power_off_hook_ = std::move(hook);
}

std::optional<std::size_t> PowerCutFileSystem::volume_of(const stdfs::path& p) const {
  const stdfs::path n = normal(p);
  for (std::size_t v = 0; v < volumes_.size(); ++v) {
    // The first volume, in constructor order, that contains the path wins.
    if (lies_at_or_below(n, volumes_[v])) return v;
  }
  return std::nullopt;
}

// Maps the object now at p, stat'ed without following links, to its node by (device, inode),
// minting a node for one not seen before; a new node carries only its folder flag, no data and no
// names. Null when p cannot be stat'ed.
std::optional<PowerCutFileSystem::NodeId> PowerCutFileSystem::node_locked(const stdfs::path& p) {
  const auto info = base().stat(p, platform::LinkMode::NoFollow);
  if (!info) return std::nullopt;
  const auto key = std::make_pair(info->device, info->inode);
  if (const auto it = live_.find(key); it != live_.end()) return it->second;
  const NodeId id = next_id_++;
  nodes_[id].folder = info->type == platform::FileType::Directory;
  live_.emplace(key, id);
  return id;
}

// Drops p's identity, so an object that later reuses its inode gets a new node.
void PowerCutFileSystem::forget_locked(const stdfs::path& p) {
  if (const auto info = base().stat(p, platform::LinkMode::NoFollow)) live_.erase({info->device, info->inode});
}

// Every volume's pending write-back of the node is dropped before the node is changed directly.
PowerCutFileSystem::Node& PowerCutFileSystem::durable_locked(NodeId id) {
  // A later flush must not bring back what was written back before.
  for (auto& written : written_) written.erase(id);
  return nodes_[id];
}

void PowerCutFileSystem::sync_file_locked(NodeId id, std::string bytes) {
  Node& node = durable_locked(id);
  node.data = std::move(bytes);
  // A sync writes the actual bytes, so a length committed ahead of the data no longer applies.
  node.length.reset();
}

std::map<std::string, PowerCutFileSystem::NodeId> PowerCutFileSystem::names_locked(const stdfs::path& p) {
  std::map<std::string, NodeId> names;
  if (auto entries = base().list_dir(p)) {
    for (const auto& e : *entries) {
      // A name whose stat fails between the listing and the stat is left out.
      if (const auto child = node_locked(p / e.name)) names.emplace(e.name, *child);
    }
  }
  return names;
}

void PowerCutFileSystem::sync_folder_locked(const stdfs::path& p, NodeId id) {
  durable_locked(id).names = names_locked(p);
}

// Records p and everything below it on the same volume into `into`: files get their current bytes,
// folders their current names. With nodes_ as target the tree is durable at once; with a written_
// map it waits for a flush.
void PowerCutFileSystem::sync_tree_locked(const stdfs::path& p, std::map<NodeId, Node>& into) {
  const auto id = node_locked(p);
  if (!id) return;
  const bool folder = nodes_[*id].folder;
  Node& node = into[*id];
  node.folder = folder;
  if (!folder) {
    node.data = read_file(p);
    node.length.reset();
    return;
  }
  node.names = names_locked(p);
  // A volume mounted inside this one is synced only by its own sync.
  const auto here = volume_of(p);
  for (const auto& [name, child] : std::map<std::string, NodeId>(node.names)) {
    if (volume_of(p / name) == here) sync_tree_locked(p / name, into);
  }
}

// Takes all current state of every volume as durable: folders set aside by remove_dir are deleted
// for good, all identities are forgotten and minted anew, and pending write-backs are emptied.
// roots_ then holds each volume's root node in volume order for cut(); each volume folder must
// exist here.
void PowerCutFileSystem::snapshot_locked() {
  for (const auto& [id, aside] : removed_folders_) {
    std::error_code ignored;
    stdfs::remove_all(aside, ignored);
  }
  removed_folders_.clear();
  nodes_.clear();
  live_.clear();
  roots_.clear();
  written_.assign(volumes_.size(), {});
  for (const auto& v : volumes_) {
    sync_tree_locked(v, nodes_);
    roots_.push_back(*node_locked(v));
  }
}

// Makes the real folder p match durable node id: entries that keep their identity stay, all others
// are removed, then missing durable names are made from the model. `placed` records where each
// durable file was first written during the whole rebuild, so later names of the same node become
// hard links to it.
void PowerCutFileSystem::rebuild(const stdfs::path& p, NodeId id, std::map<NodeId, stdfs::path>& placed) {
  const auto& names = nodes_.at(id).names;
  // A folder whose name was durable is still that folder after the cut, as
  // on a real drive: it keeps its identity. So is a file whose name was
  // durable and which holds just its durable bytes: nothing the cut took
  // was written to it, and it keeps its inode number and change time.
  // Everything else goes.
  const auto durable_bytes = [](const Node& node) {
    std::string bytes = node.data.value_or(std::string());
    if (node.length) bytes.resize(static_cast<std::size_t>(*node.length), '\0');
    return bytes;
  };
  std::vector<stdfs::path> gone;
  std::set<std::string> untouched;
  for (const auto& entry : stdfs::directory_iterator(p)) {
    const auto durable = names.find(entry.path().filename().native());
    bool kept = false;
    // A symbolic link is never kept, nor an entry whose (device, inode) does not map to the node
    // its durable name points at.
    if (durable != names.end() && !entry.is_symlink()) {
      const Node& node = nodes_.at(durable->second);
      const auto info = base().stat(entry.path(), platform::LinkMode::NoFollow);
      const auto live = info ? live_.find({info->device, info->inode}) : live_.end();
      const bool same = live != live_.end() && live->second == durable->second;
      if (node.folder) {
        kept = same && entry.is_directory();
      } else if (same && entry.is_regular_file() && stdfs::hard_link_count(entry.path()) == 1 && !placed.contains(durable->second)) {
        kept = read_file(entry.path()) == durable_bytes(node);
        if (kept) untouched.insert(entry.path().filename().native());
      }
    }
    if (!kept) gone.push_back(entry.path());
  }
  // Removal waits until the scan is done, so the directory iterator does not see its folder change
  // under it.
  for (const stdfs::path& g : gone) stdfs::remove_all(g);
  for (const auto& [name, child] : names) {
    const Node& node = nodes_.at(child);
    if (node.folder) {
      if (!stdfs::exists(p / name)) {
        const auto removed = removed_folders_.find(child);
        if (removed != removed_folders_.end()) {
          // A durable folder that remove_dir set aside comes back by rename, keeping its inode as
          // a real drive's folder would; one never set aside is made afresh.
          stdfs::rename(removed->second, p / name);
          removed_folders_.erase(removed);
        } else {
          stdfs::create_directory(p / name);
        }
      }
      rebuild(p / name, child, placed);
    } else if (const auto first = placed.find(child); first != placed.end() && first->second != p / name) {
      // Two names of one file, as a cut between a link and an unlink
      // leaves them, or two entries of one FAT file's clusters.
      if (untouched.contains(name)) stdfs::remove(p / name);
      // An untouched file at this name is removed first so that the link can take its place; a
      // replaced entry was already removed as gone.
      stdfs::create_hard_link(first->second, p / name);
    } else {
      // The first name of each node gets its durable bytes; untouched ones already hold them.
      if (!untouched.contains(name)) write_file(p / name, durable_bytes(node));
      placed.try_emplace(child, p / name);
    }
  }
}

// Reads from offset 0 in 64 KiB blocks with read_at, so the file's position does not matter, until
// a read returns 0 or fails; a failed read ends with what was read so far and no error.
std::string PowerCutFileSystem::read_all(platform::WritableFile& file) {
  std::string out;
  std::byte buf[65536];
  for (std::uint64_t offset = 0;;) {
    const auto n = file.read_at(offset, buf);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
    offset += *n;
  }
}

// Reading operations change nothing: they only fail once the power is off.
#define VESK_POWER_CHECK(p)                              \
  do {                                                   \
    if (volume_of(p) && powered_off()) return power_gone(); \
  } while (0)

OsResult<std::unique_ptr<platform::ReadableFile>> PowerCutFileSystem::open_read(const stdfs::path& p) {
  VESK_POWER_CHECK(p);
  return base().open_read(p);
}

OsResult<std::unique_ptr<platform::ReadableFile>> PowerCutFileSystem::open_source(const stdfs::path& p) {
  VESK_POWER_CHECK(p);
  return base().open_source(p);
}

OsResult<std::unique_ptr<platform::UnbufferedFile>> PowerCutFileSystem::open_unbuffered(const stdfs::path& p) {
  VESK_POWER_CHECK(p);
  return base().open_unbuffered(p);
}

// stat and list_dir report the volume's model device instead of the real one, so each volume looks
// like its own device.
OsResult<platform::FileInfo> PowerCutFileSystem::stat(const stdfs::path& p, platform::LinkMode links) {
  VESK_POWER_CHECK(p);
  VESK_ASSIGN_OR_RETURN(platform::FileInfo info, base().stat(p, links));
  if (const auto v = volume_of(p)) info.device = kVolumeDevice + *v;
  return info;
}

OsResult<std::vector<platform::DirEntry>> PowerCutFileSystem::list_dir(const stdfs::path& p) {
  VESK_POWER_CHECK(p);
  VESK_ASSIGN_OR_RETURN(std::vector<platform::DirEntry> entries, base().list_dir(p));
  if (const auto v = volume_of(p)) {
    for (auto& e : entries) {
      if (e.info) e.info->device = kVolumeDevice + *v;
    }
  }
  return entries;
}

OsResult<std::uint64_t> PowerCutFileSystem::free_space(const stdfs::path& p) {
  VESK_POWER_CHECK(p);
  return base().free_space(p);
}

#undef VESK_POWER_CHECK

OsResult<std::unique_ptr<platform::WritableFile>> PowerCutFileSystem::open_write(const stdfs::path& p,
                                                                                 platform::CreateMode mode) {
  // Opening for writing is a step even before anything is written; the node is looked up after the
  // open, so a file the open created gets a node now, while it has no durable data and appears in
  // no durable folder until a sync.
  if (!volume_of(p)) return base().open_write(p, mode);
  std::lock_guard lock(mu_);
  if (!step_locked()) return power_gone();
  VESK_ASSIGN_OR_RETURN(auto file, base().open_write(p, mode));
  const auto id = node_locked(p);
  return std::unique_ptr<platform::WritableFile>(new File(*this, id, p, std::move(file)));
}

OsResult<void> PowerCutFileSystem::set_times(const stdfs::path& p, const platform::FileTimes& times) {
  if (!volume_of(p)) return base().set_times(p, times);
  std::lock_guard lock(mu_);
  if (!step_locked()) return power_gone();
  return base().set_times(p, times);
}

OsResult<void> PowerCutFileSystem::remove_file(const stdfs::path& p) {
  const auto v = volume_of(p);
  if (!v) return base().remove_file(p);
  std::lock_guard lock(mu_);
  if (!step_locked()) return power_gone();
  // Stat'ed before removal, since afterwards the inode can no longer be found by path.
  const auto info = base().stat(p, platform::LinkMode::NoFollow);
  if (split_removals_[*v] && info && info->type == platform::FileType::Regular) {
    // The clusters are free on the drive at once, and other data may take
    // them; the entry stays until its folder is written.
    if (const auto id = node_locked(p)) {
      const auto free = [](Node& node) {
        // The durable bytes become NULs of the same length, e.g. "abc" becomes three NULs, in the
        // model and in any pending write-back, so a cut before the folder's sync brings the name
        // back with zeroed contents.
        if (node.data) node.data = std::string(node.data->size(), '\0');
      };
      free(nodes_[*id]);
      if (const auto it = written_[*v].find(*id); it != written_[*v].end()) free(it->second);
    }
  }
  VESK_TRY(base().remove_file(p));
  // A new file may reuse the freed inode and must not inherit this node.
  if (info) live_.erase({info->device, info->inode});
  return {};
}

OsResult<void> PowerCutFileSystem::rename(const stdfs::path& from, const stdfs::path& to, platform::RenameMode mode) {
  const auto vf = volume_of(from);
  const auto vt = volume_of(to);
  if (!vf && !vt) return base().rename(from, to, mode);
  std::lock_guard lock(mu_);
  if (!step_locked()) return power_gone();
  // A rename across volumes, or between a volume and the outside, fails with EXDEV as the kernel's
  // rename does, after counting as a step.
  if (vf != vt) return OsError{EXDEV};
  const auto replaced = base().stat(to, platform::LinkMode::NoFollow);
  const auto moving = base().stat(from, platform::LinkMode::NoFollow);
  // A half is recorded only when the rename can go ahead: the source exists and either replacing
  // is allowed or the target is absent.
  if (renames_[*vf] != RenameWrites::Atomic && moving && (mode == platform::RenameMode::Replace || !replaced)) {
    write_rename_half_locked(*vf, normal(from), normal(to));
  }
  VESK_TRY(base().rename(from, to, mode));
  // A replaced object other than the moving one loses its identity, since its inode is now free.
  if (replaced && moving && (replaced->device != moving->device || replaced->inode != moving->inode)) {
    live_.erase({replaced->device, replaced->inode});
  }
  return {};
}

OsResult<void> PowerCutFileSystem::create_dir(const stdfs::path& p) {
  if (!volume_of(p)) return base().create_dir(p);
  std::lock_guard lock(mu_);
  if (!step_locked()) return power_gone();
  VESK_TRY(base().create_dir(p));
  (void)node_locked(p);
  return {};
}

OsResult<void> PowerCutFileSystem::remove_dir(const stdfs::path& p) {
  if (!volume_of(p)) return base().remove_dir(p);
  std::lock_guard lock(mu_);
  if (!step_locked()) return power_gone();
  const auto info = base().stat(p, platform::LinkMode::NoFollow);
  const auto live = info ? live_.find({info->device, info->inode}) : live_.end();
  // Folders without a node yet, and anything that is not a folder, such as a symbolic link stat'ed
  // without following, are removed outright.
  if (live == live_.end() || info->type != platform::FileType::Directory) {
    VESK_TRY(base().remove_dir(p));
    if (info) live_.erase({info->device, info->inode});
    return {};
  }
  // Only an empty folder goes, as rmdir has it; it is set aside whole.
  VESK_ASSIGN_OR_RETURN(const auto entries, base().list_dir(p));
  if (!entries.empty()) return OsError{ENOTEMPTY};
  // The aside name lies beside the first volume, outside every volume, numbered to stay unique; if
  // the rename fails, e.g. across file systems, the folder is just removed and a cut cannot bring
  // back its inode.
  const stdfs::path aside =
      volumes_.front().parent_path() / (".removed-folder-" + std::to_string(++next_removed_));
  if (base().rename(p, aside, platform::RenameMode::NoReplace)) {
    removed_folders_.insert_or_assign(live->second, aside);
  } else {
    VESK_TRY(base().remove_dir(p));
  }
  live_.erase(live);
  return {};
}

OsResult<platform::CopyEnded> PowerCutFileSystem::copy_file(const stdfs::path& from, const stdfs::path& to,
                                                            const std::function<bool()>& stop,
                                                            platform::CopySync sync) {
  if (!volume_of(from) && !volume_of(to)) return base().copy_file(from, to, stop, sync);
  std::lock_guard lock(mu_);
  if (!step_locked()) return power_gone();
  // Stats before and after the copy tell whether the target's inode changed: a new inode drops the
  // old node, the new file gets a node, and a finished copy with CopySync::Data makes its bytes
  // durable at once.
  const auto before = base().stat(to, platform::LinkMode::NoFollow);
  // The real disk's flush is left out, as in sync_path.
  auto copied = base().copy_file(from, to, stop, platform::CopySync::No);
  const auto after = base().stat(to, platform::LinkMode::NoFollow);
  if (before && (!after || after->inode != before->inode)) live_.erase({before->device, before->inode});
  if (after) {
    const auto id = node_locked(to);
    if (id && copied && copied->end == platform::CopyEnd::Done && sync == platform::CopySync::Data && volume_of(to)) {
      sync_file_locked(*id, read_file(to));
    }
  }
  return copied;
}

// The real file system's own sync is left out: only the model's durable
// state matters, and a test is spared the real disk's flushes.
OsResult<void> PowerCutFileSystem::sync_path(const stdfs::path& p) {
  if (!volume_of(p)) return base().sync_path(p);
  std::lock_guard lock(mu_);
  if (!step_locked()) return power_gone();
  // stat must succeed, so a missing path fails with the base's error before any node is made.
  VESK_ASSIGN_OR_RETURN(const platform::FileInfo info, base().stat(p, platform::LinkMode::Follow));
  const auto id = node_locked(p);
  if (!id) return OsError{ENOENT};
  if (info.type == platform::FileType::Directory) {
    sync_folder_locked(p, *id);
  } else {
    sync_file_locked(*id, read_file(p));
  }
  synced_on_locked(p);
  return {};
}

OsResult<void> PowerCutFileSystem::sync_volume(const stdfs::path& p) {
  const auto v = volume_of(p);
  if (!v) return base().sync_volume(p);
  std::lock_guard lock(mu_);
  if (!step_locked()) return power_gone();
  VESK_TRY(base().stat(p, platform::LinkMode::Follow));
  // The system's sync of a volume by path flushes where its syncfs does not.
  if (reach_[*v] != platform::VolumeReach::PerFile) {
    // The whole tree goes straight into nodes_, and the volume's pending write-backs are dropped
    // as superseded.
    sync_tree_locked(volumes_[*v], nodes_);
    written_[*v].clear();
  }
  synced_on_locked(p);
  return {};
}

// What a Volume's sync keeps depends on its reach: Whole makes the tree durable, WholeUnflushed
// writes it back into written_ until flush(), PerFile makes nothing durable.
OsResult<void> PowerCutFileSystem::sync_volume_locked(std::size_t v) {
  if (!step_locked()) return power_gone();
  switch (reach_[v]) {
    case platform::VolumeReach::Whole: sync_tree_locked(volumes_[v], nodes_); break;
    case platform::VolumeReach::WholeUnflushed: sync_tree_locked(volumes_[v], written_[v]); break;
    case platform::VolumeReach::PerFile: break;
  }
  synced_on_locked(volumes_[v]);
  return {};
}

OsResult<void> PowerCutFileSystem::flush_volume_locked(std::size_t v) {
  if (!step_locked()) return power_gone();
  // Each pending write-back moves into its durable node: folders take their names, files their
  // bytes, dropping any length committed ahead.
  for (auto& [id, node] : written_[v]) {
    Node& durable = nodes_[id];
    if (node.folder) {
      durable.names = std::move(node.names);
    } else {
      durable.data = std::move(node.data);
      durable.length.reset();
    }
  }
  written_[v].clear();
  return {};
}

OsResult<std::unique_ptr<platform::Volume>> PowerCutFileSystem::open_volume(const stdfs::path& p) {
  const auto v = volume_of(p);
  if (!v) return base().open_volume(p);
  // Opening a volume counts no step; only its sync and flush do.
  if (powered_off()) return power_gone();
  VESK_TRY(base().stat(p, platform::LinkMode::Follow));
  return std::unique_ptr<platform::Volume>(new ModelVolume(*this, *v));
}

namespace {

// Routes a real folder handle's changes under a volume through the model by path, root_ /
// relative, so that they count as steps and reach the durable image, while reads use the real
// handle with the device replaced by the model's.
class PowerCutFolder final : public ForwardingFolder {
 public:
  // `device`: the device of the volume `root` lies in, as the model's stat
  // reports it.
  PowerCutFolder(std::unique_ptr<platform::Folder> base, PowerCutFileSystem& fs, stdfs::path root,
                 std::uint64_t device)
      : ForwardingFolder(std::move(base)), fs_(fs), root_(std::move(root)), info_(ForwardingFolder::info()) {
    info_.device = device;
  }

  // The folder's own device is the one its stat_beneath reports for the
  // folders below it on the same volume: a folder the run made is no mount.
  const platform::FileInfo& info() const override { return info_; }

  // The device as the model's stat reports it: that of the volume. Like
  // every read on a volume it fails once the power is off, rather than
  // answer the real device, which no folder of the model has.
  OsResult<platform::FileInfo> stat_beneath(const stdfs::path& relative) override {
    VESK_ASSIGN_OR_RETURN(platform::FileInfo info, ForwardingFolder::stat_beneath(relative));
    // A second stat through the model supplies the device and fails once the power is off.
    VESK_ASSIGN_OR_RETURN(const platform::FileInfo modelled, fs_.stat(root_ / relative, platform::LinkMode::NoFollow));
    info.device = modelled.device;
    return info;
  }

  OsResult<std::unique_ptr<platform::WritableFile>> open_write_beneath(const stdfs::path& relative,
                                                                       platform::CreateMode mode) override {
    // Each path-based call first checks that link_beneath finds no link at relative, since the
    // model acts on root_ / relative by path, where a link would be followed.
    VESK_TRY(no_link(relative));
    return fs_.open_write(root_ / relative, mode);
  }
  OsResult<platform::CopyEnded> copy_file_beneath(const stdfs::path& from, const stdfs::path& relative,
                                                  const std::function<bool()>& stop,
                                                  platform::CopySync sync) override {
    VESK_TRY(no_link(relative));
    return fs_.copy_file(from, root_ / relative, stop, sync);
  }
  OsResult<void> rename_beneath(const stdfs::path& from, const stdfs::path& relative,
                                platform::RenameMode mode) override {
    // A link at the last name is no way on: the rename takes its place.
    if (relative.has_parent_path()) VESK_TRY(no_link(relative.parent_path()));
    return fs_.rename(from, root_ / relative, mode);
  }
  OsResult<void> rename_out_beneath(const stdfs::path& relative, const stdfs::path& to) override {
    VESK_TRY(no_link(relative));
    return fs_.rename(root_ / relative, to, platform::RenameMode::NoReplace);
  }
  OsResult<void> set_times_beneath(const stdfs::path& relative, const platform::FileTimes& times) override {
    VESK_TRY(no_link(relative));
    return fs_.set_times(root_ / relative, times);
  }
  OsResult<void> sync() override { return fs_.sync_path(root_); }
  OsResult<void> sync_beneath(const stdfs::path& relative) override {
    VESK_TRY(no_link(relative));
    return fs_.sync_path(root_ / relative);
  }
  OsResult<void> move_beneath(const stdfs::path& from, const stdfs::path& to, platform::RenameMode mode) override {
    VESK_TRY(no_link(from));
    if (to.has_parent_path()) VESK_TRY(no_link(to.parent_path()));
    return fs_.rename(root_ / from, root_ / to, mode);
  }
  OsResult<void> create_dir_beneath(const stdfs::path& relative) override {
    if (relative.has_parent_path()) VESK_TRY(no_link(relative.parent_path()));
    return fs_.create_dir(root_ / relative);
  }
  OsResult<std::unique_ptr<platform::UnbufferedFile>> open_unbuffered_beneath(const stdfs::path& relative) override {
    VESK_TRY(no_link(relative));
    return fs_.open_unbuffered(root_ / relative);
  }
  // The file the real folder holds, its device the model's, read as the
  // model reads it.
  OsResult<platform::OpenedSource> open_source_beneath(const stdfs::path& relative,
                                                       platform::LinkMode last) override {
    // The real handle opens first, so its checks on relative and links apply; its file is then
    // swapped for one opened through the model, which fails once the power is off.
    VESK_ASSIGN_OR_RETURN(platform::OpenedSource opened, ForwardingFolder::open_source_beneath(relative, last));
    VESK_ASSIGN_OR_RETURN(opened.file, fs_.open_source(root_ / relative));
    VESK_ASSIGN_OR_RETURN(const platform::FileInfo modelled, fs_.stat(root_ / relative, platform::LinkMode::Follow));
    opened.info.device = modelled.device;
    return opened;
  }
  // A held source's file or emptied folder leaves the model as by path.
  OsResult<void> remove_beneath(const stdfs::path& relative, platform::RemoveScope scope) override {
    // Removing a whole tree goes to the real folder alone: no step is counted and no node
    // forgotten.
    if (scope == platform::RemoveScope::Tree) return ForwardingFolder::remove_beneath(relative, scope);
    VESK_TRY(no_link(relative));
    if (scope == platform::RemoveScope::EmptyFolder) return fs_.remove_dir(root_ / relative);
    return fs_.remove_file(root_ / relative);
  }

 private:
  OsResult<void> no_link(const stdfs::path& relative) {
    VESK_ASSIGN_OR_RETURN(const auto link, link_beneath(relative));
    // A link found anywhere link_beneath checks fails the call with ELOOP.
    if (link) return OsError{ELOOP};
    return {};
  }

  PowerCutFileSystem& fs_;
  const stdfs::path root_;
  platform::FileInfo info_;
};

}  // namespace

// Folders outside every volume are returned as the real handle; others are wrapped with their
// volume's model device.
OsResult<std::unique_ptr<platform::Folder>> PowerCutFileSystem::open_folder(const stdfs::path& p) {
  VESK_ASSIGN_OR_RETURN(auto folder, base().open_folder(p));
  const auto v = volume_of(p);
  if (!v) return folder;
  return std::unique_ptr<platform::Folder>(new PowerCutFolder(std::move(folder), *this, p, kVolumeDevice + *v));
}

}  // namespace vesk::testing
