// Cuts at every operation of a job that writes its report beside its
// destination: on a FUSE drive whose driver dies with the cut (bindfs, its
// daemon killed, so that what it held stays in the backing folder as it
// was), and on the double of a FAT drive, whose rename is two writes with
// the new entry durable first. Once the job is resumed to its end,
// discarded, its output deleted or the application started again, nothing
// of the job stays beside its report: no temporary of it, no report set
// aside, no hidden name a FUSE driver gave a file that was open when its
// name was removed. A cut after the job's end leaves none either.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/copy_control.h"
#include "copier/copy_run_fixture.h"
#include "copier/copy_session.h"
#include "job/job_output.h"
#include "job/job_store.h"
#include "testing/bindfs_mount.h"
#include "testing/fake_clock.h"
#include "testing/fake_terminal.h"
#include "testing/fuse_mount.h"
#include "testing/power_cut_file_system.h"
#include "testing/temp_dir.h"

namespace vesk::copier {
namespace {

const Tree kTree{{"a.txt", "alpha evidence"}, {"sub/b.txt", "beta evidence"}, {"sub/c.txt", std::string(9000, 'c')}};

enum class Drive { Bindfs, FatLike };
enum class Moment { Resumed, Discarded, Deleted, AppStarted };

struct Row {
  Drive drive;
  Moment moment;
};

std::string name_of(const Row& row) {
  const char* drives[] = {"Bindfs", "FatLike"};
  const char* moments[] = {"Resumed", "Discarded", "OutputDeleted", "AppStarted"};
  return std::string(drives[static_cast<int>(row.drive)]) + moments[static_cast<int>(row.moment)];
}

void PrintTo(const Row& row, std::ostream* os) { *os << name_of(row); }

// Every name in `folder` that a job may leave beside its report: a
// temporary or an aside of it ("{name}.partial-..."), or the name a FUSE
// driver gives a file it was told to remove while it was open.
std::vector<std::string> leftovers(const stdfs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".fuse_hidden") || name.find(".partial-") != std::string::npos) names.push_back(name);
  }
  return names;
}

// What a job stored after a cut meets at `moment`, through the real file
// system.
void meet(Moment moment, const stdfs::path& jobs, const std::string& id) {
  platform::FileSystem& posix = platform::posix_file_system();
  switch (moment) {
    case Moment::Resumed: {
      std::optional<CopySessionResult> resumed;
      for (int session = 0; session < 3 && (!resumed || resumed->journal_kept); ++session) {
        auto journal = job::open_job(posix, jobs, id);
        if (!journal && !stdfs::exists(jobs / (id + ".jsonl"))) return;  // a job that never began
        ASSERT_TRUE(journal.has_value()) << engine_error_text(journal.error());
        resumed = run_session(posix, std::move(*journal));
        ASSERT_TRUE(resumed.has_value()) << "the job cannot be resumed";
      }
      ASSERT_TRUE(resumed.has_value());
      EXPECT_FALSE(resumed->journal_kept) << "the job did not end";
      return;
    }
    case Moment::Discarded: {
      auto discarded = job::discard_job(posix, jobs, id);
      EXPECT_TRUE(discarded.has_value()) << engine_error_text(discarded.error());
      return;
    }
    case Moment::Deleted: {
      auto deleted = job::delete_job_files(posix, jobs, id);
      if (!deleted && !stdfs::exists(jobs / (id + ".jsonl"))) return;  // a job that never began
      EXPECT_TRUE(deleted.has_value()) << engine_error_text(deleted.error());
      return;
    }
    case Moment::AppStarted: job::settle_stored_reports(posix, jobs); return;
  }
}

// Where one cut's job lives: its sources and jobs folder on the local
// drive, its destination and report in `root`, on the drive under test.
struct Place {
  vesk::testing::TempDir local;
  stdfs::path root;

  explicit Place(stdfs::path on_drive) : root(std::move(on_drive)) {
    write_tree(local / "src" / "case", kTree);
    stdfs::create_directories(jobs());
    stdfs::create_directories(root);
  }
  // The local drive of the jobs folder, which the cut stops too: nothing
  // the job would do after it, its journal's removal among them, is done.
  stdfs::path jobs_drive() const { return local / "appdata"; }
  stdfs::path jobs() const { return jobs_drive() / "jobs"; }
  JobSpec spec() const {
    JobSpec spec;
    spec.sources.push_back(JobSource{(local / "src" / "case").string(), {}, {}});
    spec.destination = (root / "dst").string();
    spec.thread_speed = ThreadSpeed::Slow;
    spec.report_enabled = true;
    spec.report_path = root / "case.txt";
    return spec;
  }
};

// The drive of a row: a bindfs mount, or a folder modelled as a FAT drive.
class DriveUnderTest {
 public:
  explicit DriveUnderTest(Drive drive) : drive_(drive) {
    if (drive_ == Drive::Bindfs) fuse_.emplace();
  }

  // The bindfs mount; none for the FAT drive's double.
  const std::optional<vesk::testing::BindfsMount>& fuse() const { return fuse_; }

  // A fresh folder on the drive for cut number `n`, as the job sees it.
  stdfs::path folder(std::uint64_t n) const {
    return (fuse_ ? fuse_->path() : tmp_.path()) / ("cut-" + std::to_string(n));
  }
  // The same folder as it is on the storage (for bindfs, without the driver).
  stdfs::path stored(std::uint64_t n) const {
    return (fuse_ ? fuse_->backing() : tmp_.path()) / ("cut-" + std::to_string(n));
  }

  // Runs the job of `place` through a double of the drive that cuts at
  // operation `cut` (0: never), leaving what the cut left; the job's id
  // when it was created, and the count of operations the run made.
  std::pair<std::optional<std::string>, std::uint64_t> run(const Place& place, std::uint64_t cut) {
    std::optional<std::string> id;
    std::uint64_t operations = 0;
    bool killed = false;
    {
      vesk::testing::PowerCutFileSystem fs({place.root, place.jobs_drive()});
      if (fuse_) {
        fs.on_power_off([this, &killed] { killed = fuse_->kill_driver(); });
      } else {
        fs.set_renames(place.root, vesk::testing::PowerCutFileSystem::RenameWrites::NewEntryFirstDurable);
      }
      fs.cut_at(cut);
      if (auto journal = job::create_job(fs, place.jobs(), place.spec())) {
        id = journal->id;
        (void)run_session(fs, std::move(*journal));
      }
      operations = fs.operations();
      // The driver died with the cut and kept everything it was given, as
      // the local drive does after a kill; the double keeps what was
      // durable.
      if (!fuse_) fs.cut();
    }
    if (fuse_ && cut != 0 && cut <= operations) {
      EXPECT_TRUE(killed) << fuse_->why_not();
      EXPECT_TRUE(fuse_->remount()) << fuse_->why_not();
    }
    return {id, operations};
  }

 private:
  Drive drive_;
  vesk::testing::TempDir tmp_;
  std::optional<vesk::testing::BindfsMount> fuse_;
};

class ReportLeftoversTest : public ::testing::TestWithParam<Row> {};

TEST_P(ReportLeftoversTest, NothingOfTheJobStaysBesideItsReportAfterACutAtAnyOperation) {
  const Row row = GetParam();
  DriveUnderTest drive(row.drive);
  if (drive.fuse()) VESK_REQUIRE_FUSE(*drive.fuse());
  std::uint64_t operations = 0;
  {
    // The whole run; on the double, the power then goes after the job's end.
    Place place(drive.folder(0));
    operations = drive.run(place, 0).second;
    ASSERT_EQ(leftovers(drive.stored(0)), std::vector<std::string>{});
  }
  // The flusher's writes come at their own times: a few more cut points
  // cover a run that makes more of them.
  for (std::uint64_t cut = 1; cut <= operations + 8; ++cut) {
    SCOPED_TRACE("cut at operation " + std::to_string(cut) + " of " + std::to_string(operations));
    Place place(drive.folder(cut));
    const std::optional<std::string> id = drive.run(place, cut).first;
    if (id && stdfs::exists(place.jobs() / (*id + ".jsonl"))) meet(row.moment, place.jobs(), *id);
    EXPECT_EQ(leftovers(drive.stored(cut)), std::vector<std::string>{});
    if (::testing::Test::HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Jobs, ReportLeftoversTest,
                         ::testing::Values(Row{Drive::Bindfs, Moment::Resumed}, Row{Drive::Bindfs, Moment::Discarded},
                                           Row{Drive::Bindfs, Moment::Deleted}, Row{Drive::Bindfs, Moment::AppStarted},
                                           Row{Drive::FatLike, Moment::Resumed},
                                           Row{Drive::FatLike, Moment::Discarded},
                                           Row{Drive::FatLike, Moment::Deleted},
                                           Row{Drive::FatLike, Moment::AppStarted}),
                         [](const auto& row_info) { return name_of(row_info.param); });

}  // namespace
}  // namespace vesk::copier
