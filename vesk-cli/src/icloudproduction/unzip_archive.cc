#include <vector>

#include "icloudproduction/archive_ops.h"
#include "icloudproduction/file_tree.h"
#include "icloudproduction/zip_entry_name.h"
#include "icloudproduction/zip_reader.h"

namespace vesk::icloudproduction {
namespace {

constexpr std::size_t kCopyBuffer = 8192;

Result<void> extract_file(platform::FileSystem& fs, zip::ZipReader& reader, std::size_t index,
                          const std::filesystem::path& out_path, std::vector<std::byte>& buf) {
  if (auto r = create_dir_all(fs, out_path.parent_path()); !r) return EngineError::unzip(r.error().text());
  auto entry = reader.open_entry(index);
  if (!entry) return EngineError::unzip(std::move(entry).error());
  auto out = fs.open_write(out_path, platform::CreateMode::Truncate);
  if (!out) return EngineError::unzip(out.error().text());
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
  return {};
}

}  // namespace

Result<void> unzip_archive(platform::FileSystem& fs, const std::filesystem::path& archive,
                           const std::filesystem::path& target) {
  auto file = fs.open_read(archive);
  if (!file) return EngineError::unzip(file.error().text());
  auto reader = zip::ZipReader::open(std::move(file).value());
  if (!reader) return EngineError::unzip(std::move(reader).error());

  const std::filesystem::path parent = target.has_filename() ? target.parent_path() : target.parent_path().parent_path();
  if (!parent.empty()) {
    if (auto r = create_dir_all(fs, parent); !r) return EngineError::unzip(r.error().text());
  }
  auto partial = create_partial_dir(fs, target);
  if (!partial) return EngineError::unzip(partial.error().text());
  PartialGuard guard(fs, *partial);

  std::vector<std::byte> buf(kCopyBuffer);
  for (std::size_t i = 0; i < reader->size(); ++i) {
    const zip::ZipEntry& e = reader->entry(i);
    const auto relative = zip::safe_relative_path(e.name);
    if (!relative) continue;
    const std::filesystem::path out_path = *partial / *relative;
    // Under the target folder a name may still outgrow what the system
    // accepts: it is passed over like every other name with no safe path.
    if (out_path.native().size() > platform::kMaxPathBytes) continue;
    if (zip::is_folder_name(e.name)) {
      if (auto r = create_dir_all(fs, out_path); !r) return EngineError::unzip(r.error().text());
      continue;
    }
    VESK_TRY(extract_file(fs, *reader, i, out_path, buf));
  }
  if (auto r = fs.rename(*partial, target, platform::RenameMode::Replace); !r) {
    return EngineError::unzip(r.error().text());
  }
  guard.release();
  return {};
}

}  // namespace vesk::icloudproduction
