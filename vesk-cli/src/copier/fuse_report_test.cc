// Jobs onto a real FUSE drive that refuses renameat2's no-replace flag, as
// network shares and most FUSE drivers do (bindfs): their reports are
// placed and their jobs end, their moves stay renames, and a file that
// takes the report path is never replaced.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "copier/copy_run_fixture.h"
#include "copier/copy_session.h"
#include "job/job_store.h"
#include "testing/bindfs_mount.h"
#include "testing/forwarding_file_system.h"
#include "testing/fuse_mount.h"

namespace vesk::copier {
namespace {

const Tree kTree{{"a.txt", "alpha evidence"}, {"sub/b.txt", "beta evidence"}, {"sub/c.txt", std::string(9000, 'c')}};

std::uint64_t inode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return static_cast<std::uint64_t>(st.st_ino);
}

// Every name below `root` that holds ".partial-": a temporary left behind.
std::vector<std::string> leftovers(const stdfs::path& root) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    if (e.path().filename().native().find(".partial-") != std::string::npos) names.push_back(e.path());
  }
  return names;
}

JobSpec spec_of(const stdfs::path& source, const stdfs::path& destination, bool moving, const stdfs::path& report) {
  JobSpec spec;
  spec.sources.push_back(JobSource{source.string(), {}, {}});
  spec.destination = destination.string();
  spec.move_files = moving;
  spec.report_enabled = true;
  spec.report_path = report;
  return spec;
}

struct ReportRow {
  const char* name;
  bool moving;
  bool source_on_mount;
};

void PrintTo(const ReportRow& row, std::ostream* os) { *os << row.name; }

class FuseReportTest : public ::testing::TestWithParam<ReportRow> {};

// A job whose destination and report are on the drive ends in one session:
// its report is in place, no temporary is left beside it or among the
// copies, and a move within the drive renames each file (the same file,
// not a copy of it, is at its destination).
TEST_P(FuseReportTest, TheJobEndsWithItsReportPlaced) {
  const ReportRow& row = GetParam();
  vesk::testing::BindfsMount fuse;
  VESK_REQUIRE_FUSE(fuse);
  RunFixture fx;
  const stdfs::path source = row.source_on_mount ? fuse.path() / "src" / "case" : fx.src / "case";
  write_tree(row.source_on_mount ? fuse.backing() / "src" / "case" : source, kTree);
  // Read in the backing folder, whose inode numbers are the files' own.
  std::map<std::string, std::uint64_t> inodes;
  if (row.source_on_mount) {
    for (const auto& [rel, contents] : kTree) inodes[rel] = inode_of(fuse.backing() / "src" / "case" / rel);
  }
  const stdfs::path report = fuse.path() / "reports" / "case.txt";
  stdfs::create_directories(report.parent_path());

  auto created = job::create_job(fx.services.fs, fx.jobs(), spec_of(source, fuse.path() / "dst", row.moving, report));
  ASSERT_TRUE(created.has_value()) << engine_error_text(created.error());
  const std::string id = created->id;
  DiscardedOutput out;
  auto ended = run_copy_session(fx.services, out, std::move(*created), fx.control, {});
  ASSERT_TRUE(ended.has_value()) << engine_error_text(ended.error());
  EXPECT_EQ(ended->outcome.kind, CopyOutcome::Kind::Completed) << ended->outcome.text;
  EXPECT_FALSE(ended->report_error.has_value()) << ended->report_error.value_or("");
  EXPECT_FALSE(ended->journal_kept);
  EXPECT_FALSE(stdfs::exists(fx.jobs() / (id + ".jsonl")));
  for (const FileCopyResult& r : ended->results) {
    EXPECT_FALSE(r.error.has_value()) << r.source_path << ": " << r.error.value_or("");
    EXPECT_TRUE(r.verified) << r.source_path;
    EXPECT_EQ(r.moved, row.moving) << r.source_path;
  }

  EXPECT_EQ(read_tree(fuse.backing() / "dst" / "case"), kTree);
  const std::string text = vesk::testing::read_file(fuse.backing() / "reports" / "case.txt");
  for (const auto& [rel, contents] : kTree) EXPECT_NE(text.find(rel), std::string::npos) << rel;
  EXPECT_EQ(leftovers(fuse.backing()), std::vector<std::string>{});
  for (const auto& [rel, inode] : inodes) {
    EXPECT_EQ(inode_of(fuse.backing() / "dst" / "case" / rel), inode) << rel << " was copied, not renamed";
  }
  if (row.moving) {
    EXPECT_FALSE(stdfs::exists(source / "a.txt"));
  }
}

INSTANTIATE_TEST_SUITE_P(Jobs, FuseReportTest,
                         ::testing::Values(ReportRow{"CopyOntoTheDrive", false, false},
                                           ReportRow{"MoveWithinTheDrive", true, true}),
                         [](const auto& row_info) { return std::string(row_info.param.name); });

// Puts a file of someone else's at the report path at the moment the job's
// first report is renamed onto it, as another writer could.
class ReportPathTaker final : public vesk::testing::ForwardingFileSystem {
 public:
  ReportPathTaker(platform::FileSystem& base, stdfs::path report)
      : ForwardingFileSystem(base), report_(std::move(report)) {}

  platform::OsResult<void> rename(const stdfs::path& from, const stdfs::path& to, platform::RenameMode mode) override {
    if (to == report_ && !taken_) {
      taken_ = true;
      vesk::testing::write_file(report_, "the examiner's own notes\n");
    }
    return base().rename(from, to, mode);
  }

 private:
  stdfs::path report_;
  bool taken_ = false;
};

// The file that takes the report path just before the job's report would
// is kept as it is: the job says so and stays, and its resume writes the
// report beside that file and ends the job.
TEST(FuseReportTest, AFileThatTakesTheReportPathIsNeverReplaced) {
  vesk::testing::BindfsMount fuse;
  VESK_REQUIRE_FUSE(fuse);
  RunFixture fx;
  write_tree(fx.src / "case", kTree);
  const stdfs::path report = fuse.path() / "case.txt";
  // The job's live report, placed as its session begins, is the first.
  ReportPathTaker taker(platform::posix_file_system(), report);
  auto created = job::create_job(taker, fx.jobs(), spec_of(fx.src / "case", fuse.path() / "dst", false, report));
  ASSERT_TRUE(created.has_value()) << engine_error_text(created.error());
  const std::string id = created->id;
  const CopyServices services{taker, fx.terminal, console::BarsDrawing::Off};
  DiscardedOutput out;
  auto first = run_copy_session(services, out, std::move(*created), fx.control, {});
  ASSERT_TRUE(first.has_value()) << engine_error_text(first.error());
  EXPECT_EQ(first->outcome.kind, CopyOutcome::Kind::Completed) << first->outcome.text;
  EXPECT_EQ(first->report_error, "Failed to write report: a file already exists at the report path: " +
                                     report.string() + " (the job stays unfinished: resume it to write the report)");
  EXPECT_TRUE(first->journal_kept);
  EXPECT_EQ(vesk::testing::read_file(report), "the examiner's own notes\n");

  auto reopened = job::open_job(fx.services.fs, fx.jobs(), id);
  ASSERT_TRUE(reopened.has_value()) << engine_error_text(reopened.error());
  auto resumed = run_copy_session(fx.services, out, std::move(*reopened), fx.control, {});
  ASSERT_TRUE(resumed.has_value()) << engine_error_text(resumed.error());
  EXPECT_FALSE(resumed->report_error.has_value()) << resumed->report_error.value_or("");
  EXPECT_FALSE(resumed->journal_kept);
  EXPECT_FALSE(stdfs::exists(fx.jobs() / (id + ".jsonl")));
  EXPECT_EQ(vesk::testing::read_file(report), "the examiner's own notes\n");
  EXPECT_NE(vesk::testing::read_file(fuse.path() / "case (1).txt").find("sub/c.txt"), std::string::npos);
  EXPECT_EQ(leftovers(fuse.backing()), std::vector<std::string>{});
}

// Refuses the first removal of a name beside the report that is named
// after it, as a drive may refuse one for a moment.
class FirstRemovalRefused final : public vesk::testing::ForwardingFileSystem {
 public:
  FirstRemovalRefused(platform::FileSystem& base, stdfs::path report)
      : ForwardingFileSystem(base), report_(std::move(report)) {}

  platform::OsResult<void> remove_file(const stdfs::path& p) override {
    if (!refused_ && p.parent_path() == report_.parent_path() &&
        p.filename().native().starts_with(report_.filename().native() + ".partial-")) {
      refused_ = p;
      return OsError{EIO};
    }
    return base().remove_file(p);
  }
  const std::optional<stdfs::path>& refused() const { return refused_; }

 private:
  stdfs::path report_;
  std::optional<stdfs::path> refused_;
};

// The live report's temporary name, which the drive keeps as a second name
// of the report while the job runs, could not be removed when the report
// was closed: it goes when the job ends, and nothing of the job is left
// beside its final report.
TEST(FuseReportTest, ATemporaryNameThatCouldNotBeRemovedGoesWhenTheJobEnds) {
  vesk::testing::BindfsMount fuse;
  VESK_REQUIRE_FUSE(fuse);
  RunFixture fx;
  write_tree(fx.src / "case", kTree);
  const stdfs::path report = fuse.path() / "case.txt";
  FirstRemovalRefused refusing(platform::posix_file_system(), report);
  auto created = job::create_job(refusing, fx.jobs(), spec_of(fx.src / "case", fuse.path() / "dst", false, report));
  ASSERT_TRUE(created.has_value()) << engine_error_text(created.error());
  const CopyServices services{refusing, fx.terminal, console::BarsDrawing::Off};
  DiscardedOutput out;
  auto ended = run_copy_session(services, out, std::move(*created), fx.control, {});
  ASSERT_TRUE(ended.has_value()) << engine_error_text(ended.error());
  EXPECT_EQ(ended->outcome.kind, CopyOutcome::Kind::Completed) << ended->outcome.text;
  EXPECT_FALSE(ended->report_error.has_value()) << ended->report_error.value_or("");
  EXPECT_FALSE(ended->journal_kept);
  ASSERT_TRUE(refusing.refused());
  EXPECT_EQ(refusing.refused()->native().find("aside"), std::string::npos) << *refusing.refused();
  EXPECT_EQ(vesk::testing::read_file(report).find("IN PROGRESS"), std::string::npos);
  EXPECT_EQ(leftovers(fuse.backing()), std::vector<std::string>{});
}

}  // namespace
}  // namespace vesk::copier
