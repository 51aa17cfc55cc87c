#include "report/report_file.h"

#include <blake3.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "base/path.h"
#include "fsops/partial_file.h"

namespace vesk::report {
namespace {

std::string hex_of(const blake3_hasher& hasher) {
  std::array<std::uint8_t, BLAKE3_OUT_LEN> out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(out.size() * 2);
  for (const std::uint8_t b : out) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0xf]);
  }
  return text;
}

// A claim's record_temporary as the log fsops::create_partial_file keeps.
class ClaimTemporaries final : public fsops::TemporaryLog {
 public:
  explicit ClaimTemporaries(const std::function<platform::OsResult<void>(const std::filesystem::path&)>& record)
      : record_(record) {}
  platform::OsResult<void> record(std::span<const std::filesystem::path> paths) override {
    for (const std::filesystem::path& p : paths) VESK_TRY(record_(p));
    return {};
  }

 private:
  const std::function<platform::OsResult<void>(const std::filesystem::path&)>& record_;
};

// The folder a rename in `path` changes.
std::filesystem::path folder_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

}  // namespace

struct ReportDigest::State {
  blake3_hasher hasher;
};

ReportDigest::ReportDigest() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->hasher); }
ReportDigest::~ReportDigest() = default;

void ReportDigest::add(std::string_view bytes) {
  blake3_hasher_update(&state_->hasher, bytes.data(), bytes.size());
  size_ += bytes.size();
}

ReportMark ReportDigest::mark(bool growing) const { return ReportMark{size_, hex_of(state_->hasher), growing}; }

platform::OsResult<ReportFileState> report_file_state(platform::FileSystem& fs, const std::filesystem::path& path,
                                                      std::span<const ReportMark> marks) {
  auto info = fs.stat(path, platform::LinkMode::NoFollow);
  if (!info) {
    if (info.error().is(OsErrorKind::NotFound)) return ReportFileState::Absent;
    return info.error();
  }
  if (info->type != platform::FileType::Regular) return ReportFileState::Foreign;
  const std::uint64_t file_size = info->size;
  std::vector<const ReportMark*> candidates;
  for (const ReportMark& m : marks) {
    if (file_size == m.size) candidates.push_back(&m);
  }
  if (candidates.empty()) return ReportFileState::Foreign;
  std::sort(candidates.begin(), candidates.end(), [](const auto* a, const auto* b) { return a->size < b->size; });

  // One pass over the file, up to the longest mark, checking each mark as
  // the pass reaches its size.
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<platform::ReadableFile> file, fs.open_source(path));
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  std::vector<std::byte> buf(64 * 1024);
  std::uint64_t done = 0;
  for (const ReportMark* mark : candidates) {
    while (done < mark->size) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), mark->size - done));
      VESK_ASSIGN_OR_RETURN(const std::size_t n, file->read(std::span(buf.data(), want)));
      if (n == 0) return ReportFileState::Foreign;  // shorter than it was a moment ago
      blake3_hasher_update(&hasher, buf.data(), n);
      done += n;
    }
    if (hex_of(hasher) == mark->digest) return ReportFileState::Ours;
  }
  return ReportFileState::Foreign;
}

std::string report_path_taken_text(const std::filesystem::path& path) {
  return "a file already exists at the report path: " + path_display(path);
}

std::string report_not_written_text(const std::filesystem::path& path, const OsError& error) {
  return "the report could not be written to " + path_display(path) + ": " + error.text();
}

platform::OsResult<ReportFileState> check_report_claim(platform::FileSystem& fs, const std::filesystem::path& path,
                                                       const ReportClaim& claim) {
  VESK_ASSIGN_OR_RETURN(const ReportFileState state, report_file_state(fs, path, claim.own));
  if (state == ReportFileState::Foreign) return OsError::of(OsErrorKind::AlreadyExists);
  return state;
}

platform::OsResult<void> place_report(platform::FileSystem& fs, const std::filesystem::path& temp,
                                      const std::filesystem::path& path, const ReportMark& mark,
                                      const ReportClaim& claim) {
  VESK_ASSIGN_OR_RETURN(const ReportFileState state, check_report_claim(fs, path, claim));
  if (claim.record) VESK_TRY(claim.record(mark));
  VESK_TRY(fs.rename(temp, path,
                     state == ReportFileState::Ours ? platform::RenameMode::Replace : platform::RenameMode::NoReplace));
  return fs.sync_path(folder_of(path));
}

platform::OsResult<std::pair<std::filesystem::path, std::unique_ptr<platform::WritableFile>>> create_temp_beside(
    platform::FileSystem& fs, const std::filesystem::path& path, const ReportClaim& claim) {
  std::optional<ClaimTemporaries> log;
  if (claim.record_temporary) log.emplace(claim.record_temporary);
  VESK_ASSIGN_OR_RETURN(fsops::PartialFile made, fsops::create_partial_file(fs, path, log ? &*log : nullptr));
  return std::pair{std::move(made.path), std::move(made.file)};
}

std::optional<std::filesystem::path> report_temporary_name(const std::filesystem::path& report_path,
                                                           const std::filesystem::path& temporary) {
  if (!report_path.has_filename()) return std::nullopt;
  const std::string name = temporary.filename().native();
  if (!fsops::is_random_partial_name(name)) return std::nullopt;
  const std::string_view tag =
      std::string_view(name).substr(name.rfind(fsops::kPartialMarker) + fsops::kPartialMarker.size());
  if (fsops::partial_path(report_path.filename(), tag).native() != name) return std::nullopt;
  auto below = plain_path_below(temporary, report_path.parent_path());
  if (!below || below->native() != name) return std::nullopt;
  return below;
}

}  // namespace vesk::report
