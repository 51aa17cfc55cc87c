#include <set>
#include <vector>

#include "base/path.h"
#include "base/utf8.h"
#include "icloudproduction/archive_ops.h"
#include "icloudproduction/file_tree.h"
#include "icloudproduction/zip_entry_name.h"
#include "icloudproduction/zip_reader.h"

namespace vesk::icloudproduction {
namespace {

constexpr std::size_t kCopyBuffer = 8192;

// Entry names go into error texts, and so into reports and logs, as names
// are shown everywhere else: a control character could forge a line.
std::string shown_name(const std::string& name) { return replace_control_characters(name); }

EngineError unsafe_name(const zip::ZipEntry& e) {
  return EngineError::unzip("unsafe entry name: " + shown_name(e.name));
}

// The extraction folder is this call's own, so a file standing where a
// folder is to be made, or a folder where a file is to be written, is
// another entry of the same name.
EngineError name_clash(const zip::ZipEntry& e) {
  return EngineError::unzip("a file and a folder of the same name: " + shown_name(e.name));
}

// Where the entry `e` is written under `folder`: `folder` itself for a
// folder entry that names it ("./"). Error: "unsafe entry name: {name}" when
// it has no safe relative path, or none that the system accepts under
// `folder`.
Result<std::filesystem::path> output_path(const std::filesystem::path& folder, const zip::ZipEntry& e) {
  const auto relative = zip::safe_relative_path(e.name);
  if (!relative) {
    if (zip::is_folder_entry(e) && zip::names_target_folder(e.name)) return folder;
    return unsafe_name(e);
  }
  std::filesystem::path out = folder / *relative;
  if (out.native().size() > platform::kMaxPathBytes) return unsafe_name(e);
  return out;
}

bool is_clash(const OsError& error) {
  return error.is(OsErrorKind::AlreadyExists) || error.is(OsErrorKind::NotAFolder);
}

Result<void> make_folder(platform::FileSystem& fs, const zip::ZipEntry& e, const std::filesystem::path& path) {
  auto r = create_dir_all(fs, path);
  if (r) return {};
  if (is_clash(r.error())) return name_clash(e);
  return EngineError::unzip(r.error().text());
}

// The volume that `path` is made on: its own, or that of the nearest
// folder above it that exists.
platform::OsResult<std::unique_ptr<platform::Volume>> volume_of(platform::FileSystem& fs, const std::filesystem::path& path) {
  VESK_ASSIGN_OR_RETURN(const platform::ExistingPath existing, platform::nearest_existing(fs, path));
  return fs.open_volume(existing.path);
}

Result<void> extract_file(platform::FileSystem& fs, zip::ZipReader& reader, std::size_t index,
                          const std::filesystem::path& out_path, std::vector<std::byte>& buf,
                          platform::VolumeReach reach) {
  const zip::ZipEntry& e = reader.entry(index);
  VESK_TRY(make_folder(fs, e, out_path.parent_path()));
  auto entry = reader.open_entry(index);
  if (!entry) return EngineError::unzip(std::move(entry).error());
  // An archive may name one file twice: the later entry is a new file,
  // never written into the earlier one, nor through a link put at its name.
  if (auto removed = fs.remove_file(out_path); !removed && !removed.error().is(OsErrorKind::NotFound)) {
    const auto info = fs.stat(out_path, platform::LinkMode::NoFollow);
    if (info && info->type == platform::FileType::Directory) return name_clash(e);
    return EngineError::unzip(removed.error().text());
  }
  auto out = fs.open_write(out_path, platform::CreateMode::New);
  if (!out) {
    const auto info = fs.stat(out_path, platform::LinkMode::NoFollow);
    if (info && info->type == platform::FileType::Directory) return name_clash(e);
    return EngineError::unzip(out.error().text());
  }
  for (;;) {
    auto n = entry->read(buf);
    if (!n) return EngineError::unzip(std::move(n).error());
    if (*n == 0) break;
    if (auto w = (*out)->write_all(std::span<const std::byte>(buf.data(), *n)); !w) {
      return EngineError::unzip(w.error().text());
    }
  }
  if (const auto time = zip::dos_to_file_time(reader.entry(index).modified)) {
    (void)(*out)->set_times(platform::FileTimes{*time, *time});
  }
  // Where the volume's sync does not reach the storage, through the
  // descriptor that wrote it, so that no writeback error is missed; in full,
  // since a data sync need not write the times just set.
  if (reach == platform::VolumeReach::PerFile) {
    if (auto synced = (*out)->sync_all(); !synced) return EngineError::unzip(synced.error().text());
  }
  return {};
}

}  // namespace

Result<void> unzip_archive(platform::FileSystem& fs, const std::filesystem::path& archive,
                           const std::filesystem::path& target, fsops::TemporaryLog* temporaries) {
  auto file = fs.open_read(archive);
  if (!file) return EngineError::unzip(file.error().text());
  auto reader = zip::ZipReader::open(std::move(file).value());
  if (!reader) return EngineError::unzip(std::move(reader).error());

  const std::filesystem::path parent = target.has_filename() ? target.parent_path() : target.parent_path().parent_path();
  // Held from before the first write, so that its sync misses no error.
  auto volume = volume_of(fs, parent);
  if (!volume) return EngineError::unzip(volume.error().text());
  const platform::VolumeReach reach = (*volume)->reach();
  if (!parent.empty()) {
    if (auto r = create_dir_all(fs, parent); !r) return EngineError::unzip(r.error().text());
  }
  auto partial = create_partial_dir(fs, target, temporaries);
  if (!partial) return EngineError::unzip(partial.error().text());
  PartialGuard guard(fs, *partial);

  // Every name is checked before anything is written: an entry that cannot
  // be extracted fails the whole archive, so the time to write the others
  // would be spent for nothing.
  for (std::size_t i = 0; i < reader->size(); ++i) VESK_TRY(output_path(*partial, reader->entry(i)));

  std::vector<std::byte> buf(kCopyBuffer);
  // The folders that gained names, for a volume synced file by file.
  std::set<std::filesystem::path> folders{*partial,
                                          partial->has_parent_path() ? partial->parent_path() : "."};
  for (std::size_t i = 0; i < reader->size(); ++i) {
    const zip::ZipEntry& e = reader->entry(i);
    VESK_ASSIGN_OR_RETURN(const std::filesystem::path out_path, output_path(*partial, e));
    const std::filesystem::path folder = zip::is_folder_entry(e) ? out_path : out_path.parent_path();
    if (reach == platform::VolumeReach::PerFile) {
      for (std::filesystem::path f = folder; f != *partial && lies_at_or_below(f, *partial); f = f.parent_path()) {
        folders.insert(f);
      }
    }
    if (zip::is_folder_entry(e)) {
      VESK_TRY(make_folder(fs, e, out_path));
      continue;
    }
    VESK_TRY(extract_file(fs, *reader, i, out_path, buf, reach));
  }
  // A later run merges from an extraction it finds under its final name:
  // every byte and name in it is made durable first, by one sync of the
  // volume (and one flush of its device where the sync sends none) rather
  // than one per file where the volume's sync reaches the storage, else
  // folder by folder (the files were synced as written).
  if (reach != platform::VolumeReach::PerFile) {
    if (auto r = platform::sync_to_storage(**volume); !r) return EngineError::unzip(r.error().text());
  } else {
    for (const std::filesystem::path& folder : folders) {
      if (auto r = fs.sync_path(folder); !r) return EngineError::unzip(r.error().text());
    }
  }
  if (auto r = fs.rename(*partial, target, platform::RenameMode::Replace); !r) {
    return EngineError::unzip(r.error().text());
  }
  guard.release();
  return {};
}

}  // namespace vesk::icloudproduction
