// Power cuts at a seeded sample of the operations of a small job: a copy, a move within one
// volume and a move across two, with SHA-256 and without hashing, onto
// drives whose volume sync reaches the storage, onto drives synced file by
// file, and onto drives whose volume sync leaves the writes in the drive's
// cache until a flush (FAT, NTFS, UDF behind a volatile cache), and onto a
// drive that renames as a FAT driver does, in two writes of which a cut may
// keep either alone. After
// each cut the durable state alone is left; the job is resumed to its end.
// Nothing may be claimed that a cut can take away: no verified record whose
// destination differs from its source, no source gone without an equal
// destination, every job resumable to its end, and every source in the
// final results exactly once, with its digests.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/copy_control.h"
#include "base/path.h"
#include "copier/copy_run_fixture.h"
#include "copier/copy_session.h"
#include "hasher/hash_test_util.h"
#include "job/job_store.h"
#include "testing/fake_clock.h"
#include "testing/fake_terminal.h"
#include "testing/forwarding_file_system.h"
#include "testing/power_cut_file_system.h"
#include "testing/temp_dir.h"

namespace vesk::copier {
namespace {

const Tree kTree{{"a/b/deep.txt", std::string(5000, 'd')}, {"a/mid.txt", "middle"}, {"top.txt", std::string(70, 't')}};

enum class Kind { Copy, MoveWithinVolume, MoveAcrossVolumes };

struct Case {
  Kind kind;
  HashMode hashing;
  // PerFile: the volumes are drives that a volume's sync does not reach (a
  // FUSE driver, a network share).
  platform::VolumeReach reach = platform::VolumeReach::Whole;
  // The destination's volume alone is a drive whose volume sync sends no
  // cache flush (WholeUnflushed): the source's and the jobs folder's reach
  // the storage, so that a removal of the source made durable there while
  // the copy is still in the destination's cache is lost evidence.
  bool unflushed_dest = false;
  // How the destination's volume renames: a FAT driver writes the new entry
  // and the old entry's removal separately, and either may reach the drive
  // first.
  vesk::testing::PowerCutFileSystem::RenameWrites renames = vesk::testing::PowerCutFileSystem::RenameWrites::Atomic;
  // The source's volume removes a file as a FAT driver does: its clusters
  // freed (and taken by other data) at once, its entry with the folder's
  // next sync. A cut between them leaves the source's name over other
  // bytes; every cut of the run is tried, so that one falls there.
  bool split_removals = false;
};

using RenameWrites = vesk::testing::PowerCutFileSystem::RenameWrites;

std::string kind_name(const ::testing::TestParamInfo<Kind>& info) {
  const char* kinds[] = {"Copy", "MoveWithinVolume", "MoveAcrossVolumes"};
  return kinds[static_cast<int>(info.param)];
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return kind_name(::testing::TestParamInfo<Kind>(info.param.kind, info.index)) +
         (info.param.hashing == HashMode::Full ? "Sha256" : "NoHash") +
         (info.param.reach == platform::VolumeReach::PerFile ? "SyncedFileByFile" : "") +
         (info.param.unflushed_dest ? "OntoAnUnflushedDrive" : "") +
         (info.param.renames == RenameWrites::NewEntryFirstDurable   ? "SplitRenameNewEntryFirst"
          : info.param.renames == RenameWrites::OldEntryFirstDurable ? "SplitRenameOldEntryFirst"
                                                                     : "") +
         (info.param.split_removals ? "SplitRemovals" : "");
}

// One job's world: a source volume, a destination volume (the same one
// unless the case moves across volumes) and the jobs folder's volume.
class World {
 public:
  explicit World(Kind kind) : kind_(kind) {
    stdfs::create_directories(tmp_ / "vol-a" / "src");
    stdfs::create_directories(tmp_ / "vol-b");
    stdfs::create_directories(jobs_);
    write_tree(src_root(), kTree);
    ::setenv("APPDATA", (tmp_ / "appdata").c_str(), 1);
  }

  std::vector<stdfs::path> volumes() const { return {tmp_ / "vol-a", tmp_ / "vol-b", jobs_volume()}; }
  stdfs::path jobs_volume() const { return tmp_ / "appdata"; }
  stdfs::path src_root() const { return tmp_ / "vol-a" / "src" / "s"; }
  stdfs::path source_volume() const { return tmp_ / "vol-a"; }
  stdfs::path dest_volume() const { return kind_ == Kind::MoveAcrossVolumes ? tmp_ / "vol-b" : tmp_ / "vol-a"; }
  stdfs::path dest() const { return dest_volume() / "dst"; }
  stdfs::path jobs() const { return jobs_; }
  bool moving() const { return kind_ != Kind::Copy; }

  // The report beside the destination, on its drive.
  stdfs::path report() const { return dest_volume() / "case.txt"; }

  JobSpec spec(HashMode hashing) const {
    JobSpec spec;
    spec.sources.push_back(JobSource{src_root().string(), {}, {}});
    spec.destination = dest().string();
    spec.hash_mode = hashing;
    spec.thread_speed = ThreadSpeed::Slow;
    spec.move_files = moving();
    return spec;
  }

  // The original bytes of a source path, or none when it is no source.
  std::optional<std::string> original(const stdfs::path& source) const {
    const auto it = kTree.find(source.lexically_relative(src_root()).string());
    if (it == kTree.end()) return std::nullopt;
    return it->second;
  }
  stdfs::path dest_of(const std::string& rel) const { return dest() / "s" / rel; }

 private:
  Kind kind_;
  vesk::testing::TempDir tmp_;
  stdfs::path jobs_ = tmp_ / "appdata" / "com.corvane.vesk" / "jobs";
};

std::optional<std::string> contents(const stdfs::path& p) {
  if (!stdfs::is_regular_file(stdfs::symlink_status(p))) return std::nullopt;
  return vesk::testing::read_file(p);
}

// What a cut may leave: every verified record's destination equal to its
// source, and no source gone without an equal destination.
void check_durable_state(const World& world, const std::optional<std::string>& id) {
  if (id) {
    const auto path = world.jobs() / (*id + ".jsonl");
    if (auto file = platform::posix_file_system().open_read(path)) {
      if (auto replay = job::replay_journal(**file)) {
        for (const FileCopyResult& r : replay->done) {
          if (!r.verified || r.error) continue;
          EXPECT_EQ(contents(r.dest_path), world.original(r.source_path)) << "claimed verified: " << r.dest_path;
        }
      }
    }
  }
  for (const auto& [rel, bytes] : kTree) {
    if (contents(world.src_root() / rel) != bytes) {
      EXPECT_EQ(contents(world.dest_of(rel)), bytes) << "source gone without its copy: " << rel;
    }
  }
}

// With `sources_may_change`, a moved file whose source a cut left over
// other bytes is kept, with its verified copy: the source stays, named.
void check_results(const World& world, HashMode hashing, const std::vector<FileCopyResult>& results,
                   bool sources_may_change = false) {
  std::map<std::string, int> seen;
  Tree kept;
  for (const FileCopyResult& r : results) {
    const auto bytes = world.original(r.source_path);
    ASSERT_TRUE(bytes) << r.source_path;
    ++seen[r.source_path];
    EXPECT_TRUE(r.verified && !r.error && !r.skipped) << r.source_path << ": " << r.error.value_or("");
    if (sources_may_change && world.moving() && r.move_error) {
      EXPECT_FALSE(r.moved) << r.source_path;
      const auto now = contents(r.source_path);
      EXPECT_NE(now, bytes) << r.source_path << ": a source that still holds what was copied is kept";
      if (now) kept.emplace(stdfs::path(r.source_path).lexically_relative(world.src_root()).string(), *now);
    } else {
      EXPECT_EQ(r.moved, world.moving()) << r.source_path << ": " << r.move_error.value_or("");
    }
    const std::string digest =
        hashing == HashMode::Full ? vesk::testing::one_shot_digest(HashAlgorithm::Sha256, *bytes) : "N/A";
    EXPECT_EQ(r.src_hash, digest) << r.source_path;
    EXPECT_EQ(r.dest_hash, digest) << r.source_path;
  }
  EXPECT_EQ(seen.size(), kTree.size());
  for (const auto& [source, n] : seen) EXPECT_EQ(n, 1) << source;
  EXPECT_EQ(read_tree(world.dest() / "s"), kTree);
  EXPECT_EQ(read_tree(world.src_root()), world.moving() ? kept : kTree);
}

// Cut points per case.
constexpr std::uint64_t kCutPoints = 16;

void arrange(vesk::testing::PowerCutFileSystem& fs, const World& world, const Case& c) {
  fs.set_reach(c.reach);
  if (c.unflushed_dest) fs.set_reach(world.dest_volume(), platform::VolumeReach::WholeUnflushed);
  fs.set_renames(world.dest_volume(), c.renames);
  if (c.split_removals) fs.set_split_removals(world.source_volume());
}

class PowerCutTest : public ::testing::TestWithParam<Case> {};

TEST_P(PowerCutTest, EveryCutResumesToTheWholeJobWithNothingClaimedThatWasLost) {
  const Case c = GetParam();
  // The operations of a whole run, counted on a run without a cut.
  std::uint64_t operations = 0;
  {
    World world(c.kind);
    vesk::testing::PowerCutFileSystem fs(world.volumes());
    arrange(fs, world, c);
    auto journal = job::create_job(fs, world.jobs(), world.spec(c.hashing));
    ASSERT_TRUE(journal.has_value());
    auto run = run_session(fs, std::move(*journal));
    ASSERT_TRUE(run.has_value());
    ASSERT_FALSE(run->journal_kept);
    check_results(world, c.hashing, run->results);
    operations = fs.operations();
  }
  ASSERT_GT(operations, kCutPoints);

  // A seeded sample, one cut point in each of kCutPoints equal stretches of
  // the run, so that every phase of it is cut somewhere.
  std::mt19937_64 random(0x5eed + static_cast<std::uint64_t>(c.kind) * 2 + (c.hashing == HashMode::Full));
  std::vector<std::uint64_t> cuts;
  for (std::uint64_t k = 0; c.split_removals && k < operations; ++k) cuts.push_back(k + 1);
  for (std::uint64_t k = 0; !c.split_removals && k < kCutPoints; ++k) {
    const std::uint64_t begin = 1 + k * operations / kCutPoints;
    const std::uint64_t end = (k + 1) * operations / kCutPoints;
    cuts.push_back(begin + random() % (end - begin + 1));
  }
  for (const std::uint64_t cut : cuts) {
    SCOPED_TRACE("power cut at operation " + std::to_string(cut) + " of " + std::to_string(operations));
    World world(c.kind);
    std::optional<std::string> id;
    std::optional<CopySessionResult> ended;
    {
      vesk::testing::PowerCutFileSystem fs(world.volumes());
      arrange(fs, world, c);
      fs.cut_at(cut);
      if (auto journal = job::create_job(fs, world.jobs(), world.spec(c.hashing))) {
        id = journal->id;
        ended = run_session(fs, std::move(*journal));
      }
      fs.cut();
    }
    check_durable_state(world, id);

    platform::FileSystem& posix = platform::posix_file_system();
    const bool journal_left = id && stdfs::exists(world.jobs() / (*id + ".jsonl"));
    if (id) {
      EXPECT_TRUE(journal_left || (ended && !ended->journal_kept)) << "a created job's journal was lost";
    }
    if (!journal_left && ended && !ended->journal_kept) {
      // Cut once the job had ended: what it reported must have stayed.
      check_results(world, c.hashing, ended->results, c.split_removals);
      continue;
    }
    std::optional<std::string> resume_id = journal_left ? id : std::nullopt;
    std::optional<CopySessionResult> resumed;
    for (int session = 0; session < 3; ++session) {
      auto journal = resume_id ? job::open_job(posix, world.jobs(), *resume_id)
                               : job::create_job(posix, world.jobs(), world.spec(c.hashing));
      if (!journal && resume_id && !stdfs::exists(world.jobs() / (*resume_id + ".jsonl"))) {
        // An empty journal left by the cut, removed: that job never began.
        journal = job::create_job(posix, world.jobs(), world.spec(c.hashing));
      }
      ASSERT_TRUE(journal.has_value()) << engine_error_text(journal.error());
      resume_id = journal->id;
      resumed = run_session(posix, std::move(*journal));
      ASSERT_TRUE(resumed.has_value()) << "the job cannot be resumed";
      if (!resumed->journal_kept) break;
    }
    ASSERT_TRUE(resumed.has_value());
    ASSERT_FALSE(resumed->journal_kept) << "the job did not end";
    check_results(world, c.hashing, resumed->results, c.split_removals);
    if (::testing::Test::HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Jobs, PowerCutTest,
                         ::testing::Values(Case{Kind::Copy, HashMode::Full}, Case{Kind::Copy, HashMode::NoHash},
                                           Case{Kind::MoveWithinVolume, HashMode::Full},
                                           Case{Kind::MoveWithinVolume, HashMode::NoHash},
                                           Case{Kind::MoveAcrossVolumes, HashMode::Full},
                                           Case{Kind::MoveAcrossVolumes, HashMode::NoHash},
                                           Case{Kind::Copy, HashMode::Full, platform::VolumeReach::PerFile},
                                           Case{Kind::Copy, HashMode::NoHash, platform::VolumeReach::PerFile},
                                           Case{Kind::MoveWithinVolume, HashMode::Full, platform::VolumeReach::PerFile},
                                           Case{Kind::MoveAcrossVolumes, HashMode::NoHash,
                                                platform::VolumeReach::PerFile},
                                           Case{Kind::Copy, HashMode::Full, platform::VolumeReach::Whole, true},
                                           Case{Kind::Copy, HashMode::NoHash, platform::VolumeReach::Whole, true},
                                           Case{Kind::MoveWithinVolume, HashMode::Full, platform::VolumeReach::Whole,
                                                true},
                                           Case{Kind::MoveAcrossVolumes, HashMode::Full,
                                                platform::VolumeReach::Whole, true},
                                           Case{Kind::MoveAcrossVolumes, HashMode::NoHash,
                                                platform::VolumeReach::Whole, true},
                                           Case{Kind::MoveWithinVolume, HashMode::Full, platform::VolumeReach::Whole,
                                                true, RenameWrites::OldEntryFirstDurable},
                                           Case{Kind::MoveWithinVolume, HashMode::NoHash,
                                                platform::VolumeReach::Whole, true,
                                                RenameWrites::NewEntryFirstDurable},
                                           Case{Kind::MoveWithinVolume, HashMode::Full, platform::VolumeReach::Whole,
                                                false, RenameWrites::OldEntryFirstDurable, true},
                                           Case{Kind::MoveAcrossVolumes, HashMode::NoHash,
                                                platform::VolumeReach::Whole, false, RenameWrites::Atomic, true}),
                         case_name);

// What a run left at its report path just before the path took another
// report: the last live report of the run, for a test to read.
class LiveReportWatch final : public vesk::testing::ForwardingFileSystem {
 public:
  LiveReportWatch(platform::FileSystem& base, stdfs::path report)
      : ForwardingFileSystem(base), report_(std::move(report)) {}

  platform::OsResult<void> rename(const stdfs::path& from, const stdfs::path& to, platform::RenameMode mode) override {
    if (from == report_ || to == report_) {
      if (auto now = contents(report_); now && now->find("IN PROGRESS") != std::string::npos) last_live_ = *now;
    }
    return ForwardingFileSystem::rename(from, to, mode);
  }
  const std::optional<std::string>& last_live() const { return last_live_; }

 private:
  stdfs::path report_;
  std::optional<std::string> last_live_;
};

// How many entries of `text` name `source`.
int entries_of(const std::string& text, const std::string& source) {
  const std::string line = "\n   " + source + "\n";
  int n = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

// How a run ends at its cut point: a power cut loses what was not synced;
// a kill keeps everything written, as the system's cache holds it.
enum class Ending { PowerCut, Kill };

struct ReportCase {
  Kind kind;
  Ending ending;
  // The report is written on the jobs' drive, beside the journal that
  // records its extents, and that drive commits a file's length ahead of
  // its bytes: a cut may leave the live report at the size of its last
  // extent with NUL bytes where its last entries were.
  bool lengths_ahead = false;
};

std::string report_case_name(const ::testing::TestParamInfo<ReportCase>& info) {
  return kind_name(::testing::TestParamInfo<Kind>(info.param.kind, info.index)) +
         (info.param.ending == Ending::Kill ? "Killed" : "PowerCut") +
         (info.param.lengths_ahead ? "LengthsAheadOfData" : "");
}

class PowerCutReportTest : public ::testing::TestWithParam<ReportCase> {};

// A cut or a kill at every operation of a job that writes its report
// beside its destination, the live report's writes among them: the resume
// knows the report left as the job's own and replaces it, so that the
// final report stands at the chosen path, and every live report it wrote
// lists each file once. The one numbered copy beside it is a live report
// that a cut left aside after the final report had taken the path: no
// report of the job is removed to make room, and the resume says where it
// was kept.
TEST_P(PowerCutReportTest, EveryCutLeavesTheReportAtItsPathKnownAsTheJobsOwn) {
  const ReportCase c = GetParam();
  const auto report_of = [&c](const World& world) {
    return c.lengths_ahead ? world.jobs_volume() / "case.txt" : world.report();
  };
  const auto report_spec = [&report_of](const World& world) {
    JobSpec spec = world.spec(HashMode::Full);
    spec.report_enabled = true;
    spec.report_path = report_of(world);
    return spec;
  };
  const auto arrange_lengths = [&c](vesk::testing::PowerCutFileSystem& fs, const World& world) {
    if (c.lengths_ahead) {
      fs.set_lengths(world.jobs_volume(), vesk::testing::PowerCutFileSystem::LengthWrites::AheadOfData);
    }
  };
  std::uint64_t operations = 0;
  {
    World world(c.kind);
    vesk::testing::PowerCutFileSystem fs(world.volumes());
    arrange_lengths(fs, world);
    auto journal = job::create_job(fs, world.jobs(), report_spec(world));
    ASSERT_TRUE(journal.has_value());
    ASSERT_TRUE(run_session(fs, std::move(*journal)).has_value());
    operations = fs.operations();
  }
  // The flusher's writes come at their own times: a few more cut points
  // cover a run that makes more of them.
  for (std::uint64_t cut = 1; cut <= operations + 8; ++cut) {
    SCOPED_TRACE("power cut at operation " + std::to_string(cut) + " of " + std::to_string(operations));
    World world(c.kind);
    const stdfs::path report_path = report_of(world);
    std::optional<std::string> id;
    {
      vesk::testing::PowerCutFileSystem fs(world.volumes());
      arrange_lengths(fs, world);
      fs.cut_at(cut);
      if (auto journal = job::create_job(fs, world.jobs(), report_spec(world))) {
        id = journal->id;
        (void)run_session(fs, std::move(*journal));
      }
      // After a kill every operation from the cut on failed, and nothing
      // written before it is lost.
      if (c.ending == Ending::PowerCut) fs.cut();
    }
    if (!id || !stdfs::exists(world.jobs() / (*id + ".jsonl"))) continue;
    LiveReportWatch watch(platform::posix_file_system(), report_path);
    std::optional<CopySessionResult> resumed;
    std::vector<std::string> notes;
    for (int session = 0; session < 3 && (!resumed || resumed->journal_kept); ++session) {
      auto journal = job::open_job(watch, world.jobs(), *id);
      if (!journal && !stdfs::exists(world.jobs() / (*id + ".jsonl"))) break;  // a job that never began
      ASSERT_TRUE(journal.has_value()) << engine_error_text(journal.error());
      resumed = run_session(watch, std::move(*journal));
      ASSERT_TRUE(resumed.has_value()) << "the job cannot be resumed";
      if (resumed->report_note) notes.push_back(*resumed->report_note);
    }
    if (!resumed) continue;
    ASSERT_FALSE(resumed->journal_kept) << "the job did not end";
    const auto report = contents(report_path);
    ASSERT_TRUE(report) << "no report at the chosen path";
    EXPECT_EQ(report->find("IN PROGRESS"), std::string::npos) << "the final report did not replace the live one";
    const stdfs::path beside = report_path.parent_path() / "case (1).txt";
    if (const auto kept = contents(beside)) {
      EXPECT_NE(kept->find("IN PROGRESS"), std::string::npos) << "the final report went beside the chosen path";
      EXPECT_EQ(notes, (std::vector<std::string>{"This job's report set aside from " + path_display(report_path) +
                                                 " is kept at " + path_display(beside) +
                                                 ": the report of this job that took its place stays at " +
                                                 path_display(report_path) + "."}));
    } else {
      EXPECT_EQ(notes, std::vector<std::string>{});
    }
    ASSERT_TRUE(watch.last_live());
    for (const auto& [rel, bytes] : kTree) {
      EXPECT_EQ(entries_of(*watch.last_live(), (world.src_root() / rel).string()), 1) << rel << "\n"
                                                                                      << *watch.last_live();
    }
    if (::testing::Test::HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Jobs, PowerCutReportTest,
                         ::testing::Values(ReportCase{Kind::Copy, Ending::PowerCut},
                                           ReportCase{Kind::Copy, Ending::Kill},
                                           ReportCase{Kind::MoveWithinVolume, Ending::PowerCut},
                                           ReportCase{Kind::MoveWithinVolume, Ending::Kill},
                                           ReportCase{Kind::MoveAcrossVolumes, Ending::PowerCut},
                                           ReportCase{Kind::MoveAcrossVolumes, Ending::Kill},
                                           ReportCase{Kind::Copy, Ending::PowerCut, true},
                                           ReportCase{Kind::MoveWithinVolume, Ending::PowerCut, true},
                                           ReportCase{Kind::MoveAcrossVolumes, Ending::PowerCut, true}),
                         report_case_name);

}  // namespace
}  // namespace vesk::copier
