#include "report/report_file.h"

#include <blake3.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "base/path.h"
#include "fsops/engine_fs.h"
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
                                                      std::span<const ReportMark> marks, const OwnTail& own_tail) {
  auto info = fs.stat(path, platform::LinkMode::NoFollow);
  if (!info) {
    if (info.error().is(OsErrorKind::NotFound)) return ReportFileState::Absent;
    return info.error();
  }
  if (info->type != platform::FileType::Regular) return ReportFileState::Foreign;
  const std::uint64_t file_size = info->size;
  const auto may_lead = [&](const ReportMark& m) {
    return own_tail && m.growing && m.size < file_size && file_size - m.size <= kMaxOwnTailBytes;
  };
  // A drive may commit a live report's new size before the bytes of its
  // last writes: a cut then leaves an extent the journal recorded, and NUL
  // bytes up to the size of an extent recorded after it.
  const auto may_lead_nul = [&](std::size_t at) {
    const ReportMark& m = marks[at];
    if (!m.growing || m.size >= file_size) return false;
    return std::any_of(marks.begin() + static_cast<std::ptrdiff_t>(at) + 1, marks.end(),
                       [&](const ReportMark& later) { return later.growing && later.size == file_size; });
  };
  struct Candidate {
    const ReportMark* mark;
    bool nul_lead;
  };
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < marks.size(); ++i) {
    const ReportMark& m = marks[i];
    const bool nul_lead = may_lead_nul(i);
    if (file_size == m.size || may_lead(m) || nul_lead) candidates.push_back(Candidate{&m, nul_lead});
  }
  if (candidates.empty()) return ReportFileState::Foreign;
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.mark->size < b.mark->size; });

  // One pass over the file, up to the longest mark, checking each mark as
  // the pass reaches its size.
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<platform::ReadableFile> file, fs.open_source(path));
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  std::vector<std::byte> buf(64 * 1024);
  std::uint64_t done = 0;
  std::optional<std::uint64_t> lead;      // the longest growing mark the file begins with
  std::optional<std::uint64_t> nul_lead;  // the longest of them that NUL bytes may follow
  for (const Candidate& candidate : candidates) {
    const ReportMark& mark = *candidate.mark;
    while (done < mark.size) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), mark.size - done));
      VESK_ASSIGN_OR_RETURN(const std::size_t n, file->read(std::span(buf.data(), want)));
      if (n == 0) return ReportFileState::Foreign;  // shorter than it was a moment ago
      blake3_hasher_update(&hasher, buf.data(), n);
      done += n;
    }
    if (hex_of(hasher) != mark.digest) continue;
    if (mark.size == file_size) return ReportFileState::Ours;
    if (candidate.nul_lead) nul_lead = mark.size;
    if (may_lead(mark)) lead = mark.size;
  }
  if (nul_lead) {
    bool all_nul = true;
    for (std::uint64_t at = *nul_lead; all_nul && at < file_size;) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), file_size - at));
      VESK_ASSIGN_OR_RETURN(const std::size_t n, file->read_at(at, std::span(buf.data(), want)));
      if (n == 0) return ReportFileState::Foreign;
      all_nul = std::all_of(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n),
                            [](std::byte b) { return b == std::byte{0}; });
      at += n;
    }
    if (all_nul) return ReportFileState::Ours;
  }
  if (!lead) return ReportFileState::Foreign;
  // A cut may keep the job's next writes, or the start of them, before the
  // journal kept their mark: the rest must then be those writes' own text.
  std::string tail(static_cast<std::size_t>(file_size - *lead), '\0');
  for (std::size_t got = 0; got < tail.size();) {
    VESK_ASSIGN_OR_RETURN(const std::size_t n,
                          file->read_at(*lead + got, std::as_writable_bytes(std::span(tail).subspan(got))));
    if (n == 0) return ReportFileState::Foreign;
    got += n;
  }
  // The size of those writes may have reached the drive before all of
  // their bytes did (a page of them written, the pages after it not yet),
  // and before the journal kept their mark where it lies on another drive:
  // their text then stops anywhere, and NUL bytes stand for the rest.
  const std::size_t text_end = tail.find_last_not_of('\0');
  const std::string_view text(tail.data(), text_end == std::string::npos ? 0 : text_end + 1);
  return text.empty() || own_tail(text) ? ReportFileState::Ours : ReportFileState::Foreign;
}

std::string report_path_taken_text(const std::filesystem::path& path) {
  return "a file already exists at the report path: " + path_display(path);
}

std::string report_not_written_text(const std::filesystem::path& path, const OsError& error) {
  return "the report could not be written to " + path_display(path) + ": " + error.text();
}

platform::OsResult<ReportFileState> check_report_claim(platform::FileSystem& fs, const std::filesystem::path& path,
                                                       const ReportClaim& claim) {
  VESK_ASSIGN_OR_RETURN(const ReportFileState state, report_file_state(fs, path, claim.own, claim.own_tail));
  if (state == ReportFileState::Foreign) return OsError::of(OsErrorKind::AlreadyExists);
  return state;
}

namespace {

constexpr std::string_view kAsideTag = "aside-";

// The report goes where nothing is, and nothing that came meanwhile is
// replaced.
platform::OsResult<void> place_where_nothing_is(platform::FileSystem& fs, const std::filesystem::path& temp,
                                                const std::filesystem::path& path, const ReportMark& mark,
                                                const ReportClaim& claim, TempFile temp_file) {
  if (claim.record) VESK_TRY(claim.record(mark));
  VESK_TRY(fs.rename(temp, path,
                     temp_file == TempFile::HeldOpen ? platform::RenameMode::NoReplaceWhileOpen
                                                     : platform::RenameMode::NoReplace));
  return fs.sync_path(folder_of(path));
}

// Takes the file at `path` off it under a fresh aside name, kept in the
// claim's record first so that a cut leaves no file the job cannot find.
// None when nothing was at the path.
platform::OsResult<std::optional<std::filesystem::path>> move_aside(platform::FileSystem& fs,
                                                                    const std::filesystem::path& path,
                                                                    const ReportClaim& claim) {
  std::filesystem::path aside = report_aside_path(path);
  if (claim.record_temporary) VESK_TRY(claim.record_temporary(aside));
  if (auto moved = fs.rename(path, aside, platform::RenameMode::NoReplace); !moved) {
    if (moved.error().is(OsErrorKind::NotFound)) return std::optional<std::filesystem::path>();
    return moved.error();
  }
  return std::optional<std::filesystem::path>(std::move(aside));
}

// settle_report_aside, telling the claim where a file that could not go
// back to the path was kept.
platform::OsResult<void> put_back(platform::FileSystem& fs, const std::filesystem::path& aside,
                                  const std::filesystem::path& path, const ReportClaim& claim) {
  VESK_ASSIGN_OR_RETURN(const std::optional<KeptAside> kept,
                        settle_report_aside(fs, aside, path, claim.own, claim.own_tail));
  if (kept && claim.kept_beside) claim.kept_beside(*kept);
  return {};
}

}  // namespace

platform::OsResult<void> place_report(platform::FileSystem& fs, const std::filesystem::path& temp,
                                      const std::filesystem::path& path, const ReportMark& mark,
                                      const ReportClaim& claim, TempFile temp_file) {
  VESK_ASSIGN_OR_RETURN(const ReportFileState state, check_report_claim(fs, path, claim));
  if (state == ReportFileState::Absent) return place_where_nothing_is(fs, temp, path, mark, claim, temp_file);
  // A file checked at the path may be changed or replaced before a rename
  // over it: the job's report leaves the path first, and what is checked
  // and replaced is what left it.
  VESK_ASSIGN_OR_RETURN(const std::optional<std::filesystem::path> aside, move_aside(fs, path, claim));
  if (!aside) return place_where_nothing_is(fs, temp, path, mark, claim, temp_file);
  const auto found = report_file_state(fs, *aside, claim.own, claim.own_tail);
  if (!found || *found != ReportFileState::Ours) {
    VESK_TRY(put_back(fs, *aside, path, claim));
    if (!found) return found.error();
    return OsError::of(OsErrorKind::AlreadyExists);
  }
  if (auto placed = place_where_nothing_is(fs, temp, path, mark, claim, temp_file); !placed) {
    // The job's earlier report goes back, unless a file saved at the path
    // meanwhile holds it: that one stays, and the earlier report is kept
    // beside it.
    (void)put_back(fs, *aside, path, claim);
    return placed.error();
  }
  // Durable before the job can end: once its journal is gone, nothing would
  // find the earlier report at its aside name. Left behind, it is settled
  // by the job's next session, or when the application starts again.
  if (fs.remove_file(*aside).has_value()) (void)fs.sync_path(folder_of(path));
  return {};
}

std::filesystem::path report_aside_path(const std::filesystem::path& report_path) {
  return fsops::partial_path(report_path, std::string(kAsideTag) + fsops::random_tag());
}

bool is_report_aside(const std::filesystem::path& report_path, const std::filesystem::path& aside) {
  if (!report_path.has_filename()) return false;
  const std::string name = aside.filename().native();
  const std::string marker = std::string(fsops::kPartialMarker) + std::string(kAsideTag);
  const std::size_t at = name.rfind(marker);
  if (at == std::string::npos || at == 0) return false;
  const std::string tag = name.substr(at + fsops::kPartialMarker.size());
  // The random part is what fsops::random_tag makes: 8 lower-case hex digits.
  if (tag.size() != kAsideTag.size() + 8 ||
      tag.find_first_not_of("0123456789abcdef", kAsideTag.size()) != std::string::npos) {
    return false;
  }
  if (fsops::partial_path(report_path.filename(), tag).native() != name) return false;
  const auto below = plain_path_below(aside, report_path.parent_path());
  return below && below->native() == name;
}

std::string report_kept_beside_text(const std::filesystem::path& path, const KeptAside& kept) {
  if (!kept.own) {
    return "A file at the report path " + path_display(path) + " that this job did not write is kept at " +
           path_display(kept.at) + ": another file was saved at the path while it stood aside.";
  }
  return "This job's report set aside from " + path_display(path) + " is kept at " + path_display(kept.at) + ": " +
         (kept.path_holds_own ? "the report of this job that took its place stays at " + path_display(path) + "."
                              : std::string("another file was saved at the path while it stood aside."));
}

platform::OsResult<std::optional<KeptAside>> settle_report_aside(platform::FileSystem& fs,
                                                                 const std::filesystem::path& aside,
                                                                 const std::filesystem::path& report_path,
                                                                 std::span<const ReportMark> own,
                                                                 const OwnTail& own_tail) {
  using Kept = std::optional<KeptAside>;
  auto back = fs.rename(aside, report_path, platform::RenameMode::NoReplace);
  if (back) {
    VESK_TRY(fs.sync_path(folder_of(report_path)));
    return Kept();
  }
  if (back.error().is(OsErrorKind::NotFound)) return Kept();
  if (!back.error().is(OsErrorKind::AlreadyExists)) return back.error();
  // Whoever wrote the file at the path, the one aside is never removed to
  // make room for it: a report of the job at the path, however it matches
  // the journal's marks, may hold less than the one set aside (an earlier
  // extent of a live report, a copy a cut left of an older one), and the
  // job's report of a move is the only record of the files it moved.
  VESK_ASSIGN_OR_RETURN(const ReportFileState state, report_file_state(fs, aside, own, own_tail));
  if (state == ReportFileState::Absent) return Kept();
  const auto at_path = report_file_state(fs, report_path, own, own_tail);
  KeptAside kept{{}, state == ReportFileState::Ours, at_path && *at_path == ReportFileState::Ours};
  constexpr int kMaxNumber = 9999;
  for (int n = 1; n <= kMaxNumber; ++n) {
    const std::filesystem::path candidate = fsops::numbered_path(report_path, n);
    auto moved = fs.rename(aside, candidate, platform::RenameMode::NoReplace);
    if (moved) {
      VESK_TRY(fs.sync_path(folder_of(report_path)));
      kept.at = candidate;
      return Kept(std::move(kept));
    }
    if (!moved.error().is(OsErrorKind::AlreadyExists)) return moved.error();
  }
  return OsError::of(OsErrorKind::AlreadyExists);
}

platform::OsResult<ReportRemoval> remove_own_report(platform::FileSystem& fs, const std::filesystem::path& report_path,
                                                    const ReportClaim& claim) {
  VESK_ASSIGN_OR_RETURN(const ReportFileState state,
                        report_file_state(fs, report_path, claim.own, claim.own_tail));
  if (state != ReportFileState::Ours) return ReportRemoval{state, std::nullopt};
  VESK_ASSIGN_OR_RETURN(const std::optional<std::filesystem::path> aside, move_aside(fs, report_path, claim));
  if (!aside) return ReportRemoval{ReportFileState::Absent, std::nullopt};
  const auto found = report_file_state(fs, *aside, claim.own, claim.own_tail);
  if (found && *found == ReportFileState::Ours) {
    if (auto removed = fs.remove_file(*aside); !removed) {
      (void)settle_report_aside(fs, *aside, report_path, claim.own, claim.own_tail);
      return removed.error();
    }
    return ReportRemoval{ReportFileState::Ours, std::nullopt};
  }
  VESK_ASSIGN_OR_RETURN(std::optional<KeptAside> kept, settle_report_aside(fs, *aside, report_path, {}));
  if (!found) return found.error();
  return ReportRemoval{ReportFileState::Foreign, std::move(kept)};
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
