// Sync failures that the system reports once, to one caller, or not where
// the run would look: none may let a claim or a removal through, and what
// can be retried is finished by a resume.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/copy_control.h"
#include "copier/copy_job_driver.h"
#include "copier/copy_run_fixture.h"
#include "copier/copy_session.h"
#include "copier/result_commit.h"
#include "hasher/hash_test_util.h"
#include "job/job_store.h"
#include "job/session.h"
#include "testing/fake_clock.h"
#include "testing/fake_terminal.h"
#include "testing/fault_injecting_file_system.h"
#include "testing/forwarding_file_system.h"
#include "testing/power_cut_file_system.h"
#include "testing/temp_dir.h"

namespace vesk::copier {
namespace {

using Op = vesk::testing::FaultInjectingFileSystem::Op;
using FirstHeard = vesk::testing::FaultInjectingFileSystem::FirstHeard;

const Tree kTree{{"a.txt", "alpha evidence"}, {"sub/b.txt", "beta evidence"}, {"sub/c.txt", std::string(9000, 'c')}};

bool starts_with(const std::optional<std::string>& text, std::string_view prefix) {
  return text && text->starts_with(prefix);
}

struct ClaimRow {
  const char* name;
  bool moving;
  // The run's journal is written through the faulty file system too.
  bool journal_through_faults;
  std::function<void(vesk::testing::FaultInjectingFileSystem&)> arrange;
  std::string_view error;  // how every result's error begins
};

// Each row breaks one sync the way a drive does; every file of the run must
// then end failed with the reason, and every source of a move must stay.
TEST(DurabilityFaultsTest, NoClaimOrRemovalPassesASyncThatFailed) {
  const std::vector<ClaimRow> rows = {
      // Another program's sync is told of the writeback error first; a
      // volume opened anew at each sync would never hear of it.
      {"writeback error heard first by another program", false, false,
       [](auto& fs) { fs.writeback_error(Op::FileWrite, EIO, 1, FirstHeard::Other); }, kNotDurable},
      // The journal's sync after a move's Started line fails once (the
      // first three are the run's source root and Preexisting lines): that
      // line may be lost, so nothing is renamed, and whatever the journal
      // says after it is not trusted either.
      {"journal sync fails once at a Started line", true, true,
       [](auto& fs) { fs.fail(Op::FileSync, EIO, 4); }, kJournalFailed},
      // A drive a volume's sync does not reach: each file is synced itself.
      {"a file's own sync fails on a drive synced file by file", false, false,
       [](auto& fs) {
         fs.set_reach(platform::VolumeReach::PerFile);
         fs.fail(Op::FileSync, EIO, 0);
       },
       kNotDurable},
      // A drive whose volume sync sends no cache flush: the flush after it
      // fails, and what the sync wrote back may still be in the drive's
      // cache.
      {"the flush after an unflushed drive's volume sync fails", false, false,
       [](auto& fs) {
         fs.set_reach(platform::VolumeReach::WholeUnflushed);
         fs.fail(Op::VolumeFlush, EIO, 0);
       },
       kNotDurable},
  };
  for (const ClaimRow& row : rows) {
    SCOPED_TRACE(row.name);
    RunFixture fx;
    const stdfs::path s = fx.src / "s";
    write_tree(s, kTree);
    vesk::testing::FaultInjectingFileSystem faulty(platform::posix_file_system());
    const CopyServices services{faulty, fx.terminal, console::BarsDrawing::Off};
    auto in = fx.input({s}, ConflictMode::Skip, row.moving);
    // One at a time, so that the fault comes before any result is claimed.
    in.thread_speed = ThreadSpeed::Slow;
    std::optional<job::JobJournal> journal;
    if (row.journal_through_faults) {
      JobSpec spec;
      spec.sources.push_back(JobSource{s.string(), {}, {}});
      spec.destination = fx.dst.string();
      spec.move_files = row.moving;
      spec.thread_speed = ThreadSpeed::Slow;
      auto created = job::create_job(faulty, fx.jobs(), spec);
      ASSERT_TRUE(created.has_value());
      journal.emplace(std::move(*created));
      job::begin_session(*journal);
    } else {
      journal.emplace(fx.new_job(in));
    }
    in.journal = &*journal;
    row.arrange(faulty);
    auto run = copy_job_driver(services, in);
    ASSERT_TRUE(run.has_value()) << engine_error_text(run.error());
    ASSERT_EQ(run->results.size(), kTree.size());
    for (const FileCopyResult& r : run->results) {
      EXPECT_FALSE(job::counts_as_done(r)) << r.source_path;
      EXPECT_TRUE(starts_with(r.error, row.error)) << r.source_path << ": " << r.error.value_or("");
      EXPECT_FALSE(r.moved) << r.source_path;
    }
    EXPECT_EQ(read_tree(s), kTree) << "a source went";
  }
}

const FileCopyResult* result_of(const std::vector<FileCopyResult>& results, const stdfs::path& source) {
  for (const FileCopyResult& r : results) {
    if (r.source_path == source.native()) return &r;
  }
  return nullptr;
}

// The number after `label` at the start of a line of `report`, or -1.
int report_count(const std::string& report, const std::string& label) {
  const std::size_t at = report.find("\n" + label);
  if (at == std::string::npos) return -1;
  return std::stoi(report.substr(report.find_first_not_of(' ', at + 1 + label.size())));
}

// Checks that the totals of a copy report agree with its file list: as many
// files verified and failed as entries so tagged.
void expect_counts_agree_with_list(const std::string& report) {
  int verified = 0;
  int failed = 0;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("[")) continue;
    if (line.starts_with("[Failed")) {
      ++failed;
    } else if (line.find("Verified") != std::string::npos && line.find("Not Verified") == std::string::npos) {
      ++verified;
    }
  }
  EXPECT_EQ(report_count(report, "Verified:"), verified) << report;
  EXPECT_EQ(report_count(report, "Failed:"), failed) << report;
}

// Fails one sync of the job's journal, whichever other files are synced
// meanwhile (the live report's flusher syncs on a timer of its own).
class JournalSyncFault final : public vesk::testing::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;

  // Makes the journal's first sync after a line holding every one of
  // `parts` fail with EIO: the sync that was to make that line durable. The
  // line is named by what it holds, not by the syncs before it, as the
  // workers' lines reach the journal in any order.
  void fail_line(std::vector<std::string> parts) {
    const std::lock_guard lock(mu_);
    line_ = std::move(parts);
  }

  platform::OsResult<std::unique_ptr<platform::WritableFile>> open_write(const stdfs::path& p,
                                                                         platform::CreateMode mode) override {
    auto opened = ForwardingFileSystem::open_write(p, mode);
    if (!opened || p.extension() != ".jsonl") return opened;
    return std::unique_ptr<platform::WritableFile>(std::make_unique<Journal>(std::move(*opened), *this));
  }

 private:
  class Journal final : public vesk::testing::ForwardingWritableFile {
   public:
    Journal(std::unique_ptr<platform::WritableFile> file, JournalSyncFault& fs)
        : ForwardingWritableFile(std::move(file)), fs_(fs) {}
    platform::OsResult<void> write_all(std::span<const std::byte> data) override {
      fs_.wrote({reinterpret_cast<const char*>(data.data()), data.size()});
      return ForwardingWritableFile::write_all(data);
    }
    platform::OsResult<void> sync() override {
      if (fs_.take_failure()) return OsError{EIO};
      return ForwardingWritableFile::sync();
    }

   private:
    JournalSyncFault& fs_;
  };

  void wrote(std::string_view text) {
    const std::lock_guard lock(mu_);
    if (line_.empty()) return;
    for (const std::string& part : line_) {
      if (text.find(part) == std::string_view::npos) return;
    }
    line_.clear();
    armed_ = true;
  }
  bool take_failure() {
    const std::lock_guard lock(mu_);
    return std::exchange(armed_, false);
  }

  std::mutex mu_;
  std::vector<std::string> line_;
  bool armed_ = false;
};

// A drive whose volume sync sends no cache flush gets one flush after each
// volume sync, shared by the batch that sync serves, never one per file; a
// drive whose volume sync flushes itself gets none.
TEST(DurabilityFaultsTest, AnUnflushedDriveGetsOneFlushPerVolumeSyncAndNoOtherDriveAny) {
  Tree tree;
  for (int i = 0; i < 24; ++i) tree["f" + std::to_string(i) + ".txt"] = "evidence " + std::to_string(i);
  for (const bool moving : {false, true}) {
    for (const auto reach : {platform::VolumeReach::Whole, platform::VolumeReach::WholeUnflushed}) {
      const bool unflushed = reach == platform::VolumeReach::WholeUnflushed;
      SCOPED_TRACE(std::string(moving ? "move" : "copy") + (unflushed ? " onto an unflushed drive" : ""));
      RunFixture fx;
      const stdfs::path s = fx.src / "s";
      write_tree(s, tree);
      vesk::testing::FaultInjectingFileSystem faulty(platform::posix_file_system());
      faulty.set_reach(reach);
      const CopyServices services{faulty, fx.terminal, console::BarsDrawing::Off};
      auto in = fx.input({s}, ConflictMode::Skip, moving);
      auto run = copy_job_driver(services, in);
      ASSERT_TRUE(run.has_value()) << engine_error_text(run.error());
      EXPECT_EQ(run->outcome, CopyOutcome::completed());
      EXPECT_EQ(read_tree(fx.dst / "s"), tree);
      const int syncs = faulty.calls(Op::VolumeSync);
      EXPECT_GT(syncs, 0);
      EXPECT_EQ(faulty.calls(Op::VolumeFlush), unflushed ? syncs : 0);
    }
  }
}

struct RetryRow {
  const char* name;
  std::function<void(vesk::testing::FaultInjectingFileSystem&, JournalSyncFault&)> arrange;
  std::string_view first_error;
  bool ends_with;  // the error ends, rather than begins, with first_error
  bool across_volumes = false;
  // What becomes of the moved file before the resume.
  std::function<void(const stdfs::path&)> meanwhile = [](const stdfs::path&) {};
  // How the resumed file's error begins; none: it ends moved and verified.
  std::optional<std::string_view> resumed_error = std::nullopt;
  // A smaller file is moved after the first (the run takes the largest
  // first); it ends moved and verified.
  bool later_file = false;
};

// A moved file whose only failure was a step that can be taken again (the
// rename's sync, the check's read, the sync of the source's removal, its
// result's journal line) is not given up: the run keeps its job, and the
// resume checks the file at the destination against the digest its source
// had, syncs again and records it moved and verified. A file changed since
// or gone from its destination ends failed, and the job with it once that
// was reported. Every session's report counts what its list shows.
TEST(DurabilityFaultsTest, AResumeFinishesAMovedFileWhoseLastStepFailed) {
  const std::string contents = "moved evidence";
  const std::string digest = vesk::testing::one_shot_digest(HashAlgorithm::Sha256, contents);
  const auto change_a_byte = [](const stdfs::path& dest) { vesk::testing::write_file(dest, "moved evidencE"); };
  const auto remove = [](const stdfs::path& dest) { stdfs::remove(dest); };
  constexpr std::string_view kChanged =
      "The file at the destination no longer matches the digest recorded for it before its source was removed";
  constexpr std::string_view kGone = "The moved file is no longer at its destination";
  const auto sync_fails = [](auto& fs, auto&) { fs.fail(Op::VolumeSync, EIO, 1); };
  const auto read_fails = [](auto& fs, auto&) { fs.fail(Op::OpenUnbuffered, EIO, 1); };
  const std::vector<RetryRow> rows = {
      {"the move's sync fails", sync_fails, job::kMoveNotForced, false},
      {"the check's read fails", read_fails, job::kMovedUnverified, true},
      {"the move's sync fails, then the file changes", sync_fails, job::kMoveNotForced, false, false, change_a_byte,
       kChanged},
      {"the check's read fails, then the file changes", read_fails, job::kMovedUnverified, true, false, change_a_byte,
       kChanged},
      {"the check's read fails, then the file is removed", read_fails, job::kMovedUnverified, true, false, remove,
       kGone},
      // The journal's sync of the first file's result line fails, the file
      // renamed already, and every sync after it answers so. The later
      // file, moved beside it, is finished by the resume.
      {"the result's journal line is not synced",
       [](auto&, auto& journal) { journal.fail_line({R"("record":"file")", R"(/a.txt")"}); }, kJournalFailed, false,
       false, [](const stdfs::path&) {}, std::nullopt, true},
      // A move across volumes: the first folder synced by path is the live
      // report's, the second the moved source's.
      {"the source's removal is not synced", [](auto& fs, auto&) { fs.fail(Op::SyncPath, EIO, 2); },
       job::kRemovalNotForced, false, true},
  };
  for (const RetryRow& row : rows) {
    SCOPED_TRACE(row.name);
    RunFixture fx;
    std::optional<vesk::testing::TempDir> other;
    stdfs::path s = fx.src / "s";
    if (row.across_volumes) {
      struct stat shm{};
      struct stat tmp{};
      if (::stat("/dev/shm", &shm) != 0 || ::stat(fx.tmp.path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev) {
        std::cerr << "skipped: no second volume (/dev/shm is missing or on the temporary folder's volume)\n";
        continue;
      }
      other.emplace(stdfs::path("/dev/shm"));
      s = *other / "s";
    }
    Tree tree{{"a.txt", contents}};
    if (row.later_file) tree.emplace("b.txt", "later");
    write_tree(s, tree);
    const stdfs::path dest = fx.dst / "s" / "a.txt";
    const stdfs::path report = fx.tmp / "case.txt";
    JournalSyncFault journal_faults(platform::posix_file_system());
    vesk::testing::FaultInjectingFileSystem faulty(journal_faults);
    JobSpec spec;
    spec.sources.push_back(JobSource{s.string(), {}, {}});
    spec.destination = fx.dst.string();
    spec.move_files = true;
    spec.report_enabled = true;
    spec.report_path = report;
    auto created = job::create_job(faulty, fx.jobs(), spec);
    ASSERT_TRUE(created.has_value());
    const std::string id = created->id;
    row.arrange(faulty, journal_faults);
    DiscardedOutput out;
    const CopyServices services{faulty, fx.terminal, console::BarsDrawing::Off};
    auto first = run_copy_session(services, out, std::move(*created), fx.control, {});
    ASSERT_TRUE(first.has_value()) << engine_error_text(first.error());
    ASSERT_EQ(first->results.size(), tree.size());
    {
      const FileCopyResult* found = result_of(first->results, s / "a.txt");
      ASSERT_NE(found, nullptr);
      const FileCopyResult& r = *found;
      EXPECT_TRUE(r.moved) << r.error.value_or("");
      ASSERT_TRUE(r.error.has_value());
      EXPECT_TRUE(row.ends_with ? r.error->ends_with(row.first_error) : r.error->starts_with(row.first_error))
          << *r.error;
      EXPECT_FALSE(job::beyond_resume(r));
    }
    EXPECT_TRUE(first->journal_kept);
    // A journal that cannot be synced cannot name the report: none is placed.
    if (!first->report_error) expect_counts_agree_with_list(vesk::testing::read_file(report));
    EXPECT_FALSE(present(s / "a.txt"));
    row.meanwhile(dest);

    // The resume, and one more when the first left the job open.
    for (int resume = 1; resume <= 2; ++resume) {
      SCOPED_TRACE("resume " + std::to_string(resume));
      auto journal = job::open_job(fx.services.fs, fx.jobs(), id);
      ASSERT_TRUE(journal.has_value()) << engine_error_text(journal.error());
      auto resumed = run_copy_session(fx.services, out, std::move(*journal), fx.control, {});
      ASSERT_TRUE(resumed.has_value()) << engine_error_text(resumed.error());
      EXPECT_FALSE(resumed->report_error.has_value()) << resumed->report_error.value_or("");
      expect_counts_agree_with_list(vesk::testing::read_file(report));
      ASSERT_EQ(resumed->results.size(), tree.size());
      for (const FileCopyResult& later : resumed->results) {
        if (later.source_path == (s / "a.txt").native()) continue;
        EXPECT_TRUE(later.verified && later.moved && !later.error) << later.error.value_or("");
      }
      const FileCopyResult* found = result_of(resumed->results, s / "a.txt");
      ASSERT_NE(found, nullptr);
      const FileCopyResult& r = *found;
      EXPECT_TRUE(r.moved);
      if (!row.resumed_error) {
        EXPECT_TRUE(r.verified && !r.error) << r.error.value_or("");
        EXPECT_EQ(r.src_hash, digest);
        EXPECT_EQ(r.dest_hash, digest);
        EXPECT_FALSE(resumed->journal_kept);
        EXPECT_EQ(read_tree(fx.dst / "s"), tree);
        break;
      }
      EXPECT_FALSE(r.verified);
      EXPECT_TRUE(r.error && r.error->starts_with(*row.resumed_error)) << r.error.value_or("");
      EXPECT_EQ(r.src_hash, digest) << "the source's digest is the one recorded before it went";
      // Kept once, so that the failure is seen with the job; then ended.
      EXPECT_EQ(resumed->journal_kept, resume == 1);
      if (!resumed->journal_kept) break;
    }
    EXPECT_FALSE(stdfs::exists(fx.jobs() / (id + ".jsonl")));
  }
}

struct StartedRow {
  const char* name;
  bool across_volumes;
  HashMode hashing;
};

// A move whose journal failed once to sync a Started line keeps its job (a
// failed sync fails every later one of that journal). Its next resume, with
// the journal sound again and on the same drives, ends the job with every
// file moved and verified once and nothing lost: the folders the first run
// made below the destination are the job's own, not mounts of another
// drive.
TEST(DurabilityFaultsTest, AMoveWhoseJournalFailedToSyncAStartedLineEndsOnItsNextResume) {
  const std::vector<StartedRow> rows = {
      {"within one volume, hashed", false, HashMode::Full},
      {"within one volume, not hashed", false, HashMode::NoHash},
      {"across volumes, hashed", true, HashMode::Full},
      {"across volumes, not hashed", true, HashMode::NoHash},
  };
  for (const StartedRow& row : rows) {
    SCOPED_TRACE(row.name);
    vesk::testing::TempDir tmp;
    const stdfs::path s = tmp / "vol-a" / "src" / "s";
    const stdfs::path dst = (row.across_volumes ? tmp / "vol-b" : tmp / "vol-a") / "dst";
    write_tree(s, kTree);
    stdfs::create_directories(tmp / "vol-b");
    stdfs::create_directories(tmp / "appdata");
    ::setenv("APPDATA", (tmp / "appdata").c_str(), 1);
    auto jobs = job::jobs_dir();
    ASSERT_TRUE(jobs.has_value());
    stdfs::create_directories(*jobs);
    vesk::testing::PowerCutFileSystem power({tmp / "vol-a", tmp / "vol-b", tmp / "appdata"});
    JournalSyncFault journal_faults(power);
    vesk::testing::FakeTerminal terminal{false};
    // A retry's wait passes at once.
    vesk::testing::FakeClock clock;
    clock.set_advance(vesk::testing::FakeClock::Advance::OnWait);
    DiscardedOutput out;
    JobSpec spec;
    spec.sources.push_back(JobSource{s.string(), {}, {}});
    spec.destination = dst.string();
    spec.hash_mode = row.hashing;
    spec.move_files = true;
    spec.thread_speed = ThreadSpeed::Slow;
    auto created = job::create_job(journal_faults, *jobs, spec);
    ASSERT_TRUE(created.has_value());
    const std::string id = created->id;
    journal_faults.fail_line({R"("record":"started")"});
    const CopyServices faulty{journal_faults, terminal, console::BarsDrawing::Off, nullptr, clock};
    auto first = run_copy_session(faulty, out, std::move(*created), std::make_shared<CopyControl>(), {});
    ASSERT_TRUE(first.has_value()) << engine_error_text(first.error());
    ASSERT_TRUE(first->journal_kept);

    auto journal = job::open_job(power, *jobs, id);
    ASSERT_TRUE(journal.has_value()) << engine_error_text(journal.error());
    const CopyServices sound{power, terminal, console::BarsDrawing::Off, nullptr, clock};
    auto resumed = run_copy_session(sound, out, std::move(*journal), std::make_shared<CopyControl>(), {});
    ASSERT_TRUE(resumed.has_value()) << engine_error_text(resumed.error());
    EXPECT_FALSE(resumed->journal_kept) << "the job did not end";
    std::map<std::string, int> seen;
    for (const FileCopyResult& r : resumed->results) {
      ++seen[r.source_path];
      EXPECT_TRUE(r.verified && r.moved && !r.error) << r.source_path << ": " << r.error.value_or("");
    }
    EXPECT_EQ(seen.size(), kTree.size());
    for (const auto& [source, n] : seen) EXPECT_EQ(n, 1) << source;
    EXPECT_EQ(read_tree(dst / "s"), kTree);
    EXPECT_EQ(read_tree(s), Tree{});
  }
}

// A folder of the destination that is another drive's mount point holds
// files that no sync of the destination's own volume covers: a batch of
// results is made durable on every volume its files lie on.
TEST(DurabilityFaultsTest, FilesOnADriveMountedInsideTheDestinationAreSyncedOnTheirDrive) {
  vesk::testing::TempDir tmp;
  const stdfs::path dst = tmp / "dst";
  const stdfs::path mount = dst / "inner";
  stdfs::create_directories(mount);
  // The inner drive first: a path is taken as on the first volume it lies in.
  vesk::testing::PowerCutFileSystem power({mount, tmp.path()});
  RunVolumes volumes(power);
  ASSERT_TRUE(volumes.hold(dst).has_value());
  std::vector<FileCopyResult> results;
  for (const stdfs::path& dest : {dst / "top.txt", mount / "deep.txt"}) {
    auto file = power.open_write(dest, platform::CreateMode::New);
    ASSERT_TRUE(file.has_value());
    const std::string bytes = dest.filename().string();
    ASSERT_TRUE((*file)->write_all(std::as_bytes(std::span(bytes))).has_value());
    FileCopyResult r;
    r.source_path = "/s/" + bytes;
    r.dest_path = dest;
    r.verified = true;
    results.push_back(r);
  }
  {
    ResultCommitter committer(nullptr, volumes);
    for (const FileCopyResult& r : results) committer.submit(r, [](FileCopyResult done) {
      EXPECT_TRUE(job::counts_as_done(done)) << done.error.value_or("");
    });
    committer.drain();
  }
  power.cut();
  for (const FileCopyResult& r : results) {
    EXPECT_EQ(vesk::testing::read_file(r.dest_path), stdfs::path(r.dest_path).filename().string()) << r.dest_path;
  }
}

// The run's last sync makes the folder times durable before its end can let
// the journal go: when it fails the run says so and its job stays.
TEST(DurabilityFaultsTest, ARunWhoseLastSyncFailsIsInterrupted) {
  RunFixture fx;
  const stdfs::path s = fx.src / "s";
  write_tree(s, {{"a.txt", "one"}});
  vesk::testing::FaultInjectingFileSystem faulty(platform::posix_file_system());
  // The first sync commits the file's result; the second is the run's last.
  faulty.fail(Op::VolumeSync, EIO, 2);
  const CopyServices services{faulty, fx.terminal, console::BarsDrawing::Off};
  auto in = fx.input({s});
  auto journal = fx.new_job(in);
  in.journal = &journal;
  auto run = copy_job_driver(services, in);
  ASSERT_TRUE(run.has_value());
  ASSERT_EQ(run->results.size(), 1u);
  EXPECT_TRUE(job::counts_as_done(run->results[0])) << run->results[0].error.value_or("");
  EXPECT_EQ(run->outcome.kind, CopyOutcome::Kind::Interrupted);
  EXPECT_EQ(run->outcome.text, "The end of the run could not be forced to the drive: " + OsError{EIO}.text());
}

// A job whose report could not be placed durably keeps its journal, so
// that a resume writes the report, and says why, naming the report. A
// resume with nothing left to copy that meets the same failure says that
// the job stays for its report alone, and that resuming helps only once the
// cause is mended; the resume after that ends the job.
TEST(DurabilityFaultsTest, AJobKeepsItsJournalUntilItsReportIsPlaced) {
  RunFixture fx;
  const stdfs::path s = fx.src / "s";
  write_tree(s, kTree);
  vesk::testing::FaultInjectingFileSystem faulty(platform::posix_file_system());
  vesk::testing::FakeClock clock;
  const stdfs::path report = fx.tmp / "reports" / "case.txt";
  stdfs::create_directories(report.parent_path());
  JobSpec spec;
  spec.sources.push_back(JobSource{s.string(), {}, {}});
  spec.destination = fx.dst.string();
  spec.report_enabled = true;
  spec.report_path = report;
  auto created = job::create_job(faulty, fx.jobs(), spec, clock);
  ASSERT_TRUE(created.has_value());
  const std::string id = created->id;
  // Every sync of a folder by path fails from now on: the copy syncs its
  // volume, so only the report's folder is met.
  faulty.fail(Op::SyncPath, EIO, 0);
  DiscardedOutput out;
  const CopyServices services{faulty, fx.terminal, console::BarsDrawing::Off, nullptr, clock};
  auto ended = run_copy_session(services, out, std::move(*created), fx.control, {});
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->outcome.kind, CopyOutcome::Kind::Completed);
  const std::string refused =
      "Failed to write report: the report could not be written to " + report.string() + ": " + OsError{EIO}.text();
  EXPECT_EQ(ended->report_error, refused + " (the job stays unfinished: resume it to write the report)");
  EXPECT_TRUE(ended->journal_kept);
  EXPECT_TRUE(stdfs::exists(fx.jobs() / (id + ".jsonl")));

  auto again = job::open_job(faulty, fx.jobs(), id, clock);
  ASSERT_TRUE(again.has_value()) << engine_error_text(again.error());
  auto refused_again = run_copy_session(services, out, std::move(*again), fx.control, {});
  ASSERT_TRUE(refused_again.has_value());
  EXPECT_EQ(refused_again->outcome.kind, CopyOutcome::Kind::Completed);
  EXPECT_EQ(refused_again->report_error,
            refused +
                " (this resume had nothing left to copy: the job stays unfinished for its report alone, and "
                "resuming it again writes the report only once the cause above is mended; or discard the job)");
  EXPECT_TRUE(refused_again->journal_kept);
  faulty.clear();

  auto reopened = job::open_job(fx.services.fs, fx.jobs(), id, clock);
  ASSERT_TRUE(reopened.has_value()) << engine_error_text(reopened.error());
  const CopyServices sound{fx.services.fs, fx.terminal, console::BarsDrawing::Off, nullptr, clock};
  auto resumed = run_copy_session(sound, out, std::move(*reopened), fx.control, {});
  ASSERT_TRUE(resumed.has_value());
  EXPECT_FALSE(resumed->report_error.has_value()) << resumed->report_error.value_or("");
  EXPECT_FALSE(resumed->journal_kept);
  EXPECT_FALSE(stdfs::exists(fx.jobs() / (id + ".jsonl")));
  EXPECT_NE(vesk::testing::read_file(report).find("a.txt"), std::string::npos);
}

}  // namespace
}  // namespace vesk::copier
