#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "copier/copy_job_driver.h"
#include "copier/copy_run_fixture.h"
#include "base/path.h"
#include "hasher/hash_test_util.h"
#include "testing/bindfs_mount.h"
#include "testing/forwarding_file_system.h"
#include "testing/fuse_mount.h"
#include "testing/loop_image.h"

namespace vesk::copier {
namespace {

using vesk::testing::FlushRecord;

// Two folders and a file beside them, of a few KiB each.
Tree small_tree() {
  Tree tree = {{"top.bin", vesk::testing::random_contents(3000, 99)}};
  for (int i = 0; i < 19; ++i) {
    const std::string name = (i < 9 ? "a/f" : "b/f") + std::to_string(i) + ".bin";
    tree[name] = vesk::testing::random_contents(1024 * (1 + i % 8) + static_cast<std::uint64_t>(i), i);
  }
  return tree;
}

enum class SourceAt : std::uint8_t { AnotherVolume, TheMount };

struct DurabilityRow {
  const char* name;
  HashMode hashing;
  bool moving;
  SourceAt source_at;
};

void PrintTo(const DurabilityRow& row, std::ostream* os) { *os << row.name; }

class FuseDurabilityTest : public ::testing::TestWithParam<DurabilityRow> {};

// A FUSE destination (a drive through a FUSE driver, a network share) never
// hears of a volume sync: a file the run claims is durable there only if it
// was flushed itself after its last change, and so was each folder on the
// way to it that gained a name, up to the mount's root. The file system
// under the mount records what a power cut would still lose once the run
// has ended.
TEST_P(FuseDurabilityTest, EveryClaimedFileAndTheFoldersOfItsNameAreFlushed) {
  const DurabilityRow row = GetParam();
  vesk::testing::FuseMount fuse;
  VESK_REQUIRE_FUSE(fuse);
  RunFixture fx;
  const Tree tree = small_tree();
  // A source on the mount is put there through the backing folder: the file
  // system starts with nothing it could lose.
  const bool on_mount = row.source_at == SourceAt::TheMount;
  const stdfs::path source = on_mount ? fuse.path() / "src" / "case" : fx.src / "case";
  write_tree(on_mount ? fuse.backing() / "src" / "case" : source, tree);

  auto in = fx.input({source}, ConflictMode::Skip, row.moving, row.hashing);
  in.destination = fuse.path() / "dst";
  auto journal = fx.new_job(in);
  in.journal = &journal;
  auto run = copy_job_driver(fx.services, in);
  ASSERT_TRUE(run.has_value()) << engine_error_text(run.error());
  EXPECT_EQ(run->outcome, CopyOutcome::completed());

  std::vector<stdfs::path> claimed;
  for (const FileCopyResult& r : run->results) {
    const bool claims = !r.error && !r.skipped && (r.verified || row.hashing == HashMode::NoHash) &&
                        (r.moved || !row.moving);
    if (claims) claimed.emplace_back(r.dest_path);
  }
  // Nothing claimed would leave nothing to check.
  EXPECT_EQ(claimed.size(), tree.size());
  EXPECT_EQ(read_tree(fuse.backing() / "dst" / "case"), tree);

  const auto record = fuse.unmount();
  ASSERT_TRUE(record.has_value());
  std::set<std::string> files;
  std::set<std::string> folders;
  for (const stdfs::path& dest : claimed) {
    files.insert(FlushRecord::inside(fuse.path(), dest));
    for (stdfs::path p = dest.parent_path(); p != fuse.path().parent_path(); p = p.parent_path()) {
      folders.insert(FlushRecord::inside(fuse.path(), p));
    }
  }
  std::string lost;
  for (const std::string& f : files) {
    const auto it = record->paths.find(f);
    if (it == record->paths.end()) {
      lost += "  file " + f + " (the file system never saw it made)\n";
    } else if (!it->second.synced) {
      lost += "  file " + f + "\n";
    }
  }
  // A folder absent from the record had no name change to lose.
  for (const std::string& f : folders) {
    const auto it = record->paths.find(f);
    if (it != record->paths.end() && !it->second.synced) lost += "  folder " + f + "\n";
  }
  EXPECT_TRUE(lost.empty()) << "a power cut after the run could still lose these, each claimed or holding a "
                               "claimed file's name (requests the file system received: fsync "
                            << record->fsyncs << ", fsyncdir " << record->fsyncdirs << ", syncfs "
                            << record->syncfses << "):\n"
                            << lost;
}

INSTANTIATE_TEST_SUITE_P(Runs, FuseDurabilityTest,
                         ::testing::Values(
                             DurabilityRow{"CopyHashed", HashMode::Full, false, SourceAt::AnotherVolume},
                             DurabilityRow{"CopyUnhashed", HashMode::NoHash, false, SourceAt::AnotherVolume},
                             // Copied, then the source removed: the copy is then the only one.
                             DurabilityRow{"MoveOntoTheMount", HashMode::Full, true, SourceAt::AnotherVolume},
                             // Renamed, with no byte copied.
                             DurabilityRow{"MoveWithinTheMount", HashMode::Full, true, SourceAt::TheMount}),
                         [](const auto& row_info) { return std::string(row_info.param.name); });

// The real file system, with the renames made below `root` counted.
class RenameCounting final : public vesk::testing::ForwardingFileSystem {
 public:
  RenameCounting(platform::FileSystem& base, stdfs::path root) : ForwardingFileSystem(base), root_(std::move(root)) {}
  platform::OsResult<void> rename(const stdfs::path& from, const stdfs::path& to, platform::RenameMode mode) override {
    if (lies_at_or_below(from, root_)) ++renames_;
    return ForwardingFileSystem::rename(from, to, mode);
  }
  int renames() const { return renames_; }

 private:
  stdfs::path root_;
  std::atomic<int> renames_{0};
};

// An exFAT drive served through FUSE renames in two directory writes, which
// a power cut can split to leave a file in neither folder: a move within it
// copies, syncs and verifies each file and only then removes its source,
// as a move across volumes does.
TEST(FuseExfatMoveTest, AMoveWithinTheDriveCopiesEveryFileAndRenamesNone) {
  vesk::testing::LoopImage exfat(vesk::testing::LoopImage::Kind::ExfatFuse);
  VESK_REQUIRE_FUSE(exfat);
  RunFixture fx;
  const Tree tree = small_tree();
  const stdfs::path source = exfat.path() / "src" / "case";
  write_tree(source, tree);
  RenameCounting fs(platform::posix_file_system(), exfat.path());
  const CopyServices services{fs, fx.terminal, console::BarsDrawing::Off};

  auto in = fx.input({source}, ConflictMode::Skip, true, HashMode::Full);
  in.destination = exfat.path() / "dst";
  auto journal = fx.new_job(in);
  in.journal = &journal;
  auto run = copy_job_driver(services, in);
  ASSERT_TRUE(run.has_value()) << engine_error_text(run.error());
  EXPECT_EQ(run->outcome, CopyOutcome::completed());
  EXPECT_EQ(fs.renames(), 0) << "a file was renamed on a drive whose rename a cut can split";
  EXPECT_EQ(run->results.size(), tree.size());
  for (const FileCopyResult& r : run->results) {
    EXPECT_TRUE(r.moved && r.verified && !r.error && !r.move_error) << r.source_path << ": " << r.error.value_or("");
  }
  EXPECT_EQ(read_tree(exfat.path() / "dst" / "case"), tree);
  EXPECT_EQ(read_tree(source), Tree{});
}

// A move within an exFAT drive copies each file and removes its source
// right after that copy is verified: it needs room for the files in flight,
// not for all of them, and moves more than the drive has free.
TEST(FuseExfatMoveTest, AMoveWithinTheDriveNeedsRoomOnlyForTheFilesInFlight) {
  vesk::testing::LoopImage exfat(vesk::testing::LoopImage::Kind::ExfatFuse);
  VESK_REQUIRE_FUSE(exfat);
  RunFixture fx;
  const stdfs::path source = exfat.path() / "src" / "case";
  Tree tree;
  for (int i = 0; i < 40; ++i) {
    tree.emplace("f" + std::to_string(i), std::string(1u << 20, static_cast<char>('a' + i % 26)));
  }
  write_tree(source, tree);
  const auto space = stdfs::space(exfat.path());
  ASSERT_LT(space.available, 40u << 20) << "the drive must have less room than the files moved";
  auto in = fx.input({source}, ConflictMode::Skip, true, HashMode::Full, HashAlgorithm::Sha256, ThreadSpeed::Half);
  in.destination = exfat.path() / "dst";
  auto journal = fx.new_job(in);
  in.journal = &journal;
  auto run = copy_job_driver(fx.services, in);
  ASSERT_TRUE(run.has_value()) << engine_error_text(run.error());
  EXPECT_EQ(run->outcome, CopyOutcome::completed());
  for (const FileCopyResult& r : run->results) {
    EXPECT_TRUE(r.moved && r.verified && !r.error) << r.source_path << ": " << r.error.value_or("");
  }
  EXPECT_EQ(read_tree(exfat.path() / "dst" / "case"), tree);
  EXPECT_EQ(read_tree(source), Tree{});
}

// On a drive without the no-replace rename (bindfs), a move is a hard link
// at the destination and the removal of the old name. A kill between the
// two leaves the file under both names, with its Started record: the resume
// finishes the move instead of failing the file as its own destination.
TEST(FuseMoveLinkTest, AMoveLeftUnderBothNamesByAKillIsFinishedOnResume) {
  vesk::testing::BindfsMount bindfs;
  VESK_REQUIRE_FUSE(bindfs);
  RunFixture fx;
  const stdfs::path s = bindfs.path() / "src" / "s";
  write_tree(s, {{"linked.txt", "both names"}, {"later.txt", "not begun"}});
  auto in = fx.input({s}, ConflictMode::Skip, true);
  in.destination = bindfs.path() / "dst";
  const stdfs::path dest = in.destination / "s" / "linked.txt";
  std::string id;
  {
    auto journal = fx.new_job(in);
    id = journal.id;
    job::record_move_started(journal, s / "linked.txt", dest, job::SyncJournal::Yes);
    stdfs::create_directories(dest.parent_path());
    stdfs::create_hard_link(s / "linked.txt", dest);
  }  // killed before the old name went: no result, no session end
  auto journal = fx.reopen_job(id);
  in.journal = &journal;
  auto run = copy_job_driver(fx.services, in);
  ASSERT_TRUE(run.has_value()) << engine_error_text(run.error());
  const FileCopyResult* r = result_for(*run, s / "linked.txt");
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->verified && r->moved && !r->error && !r->move_error) << r->error.value_or(r->move_error.value_or(""));
  EXPECT_EQ(r->src_hash, vesk::testing::one_shot_digest(HashAlgorithm::Sha256, "both names"));
  EXPECT_EQ(read_tree(in.destination / "s"), (Tree{{"linked.txt", "both names"}, {"later.txt", "not begun"}}));
  EXPECT_FALSE(present(s / "linked.txt"));
  job::end_session(journal, JobStatus::Completed, std::nullopt);
  const auto merged = job::merge_previous_results(journal, run->results, run->not_attempted);
  EXPECT_TRUE(job::job_ends_cleanly(journal, job::RunEnd::Completed, merged));
}

// A drive that places the file by a link but will not remove the old name
// leaves the source where it was: the move is a move error, the copy
// verified and the source kept, never reported moved.
TEST(FuseMoveLinkTest, AnOldNameThatCannotBeRemovedKeepsTheSource) {
  vesk::testing::BindfsMount bindfs({"--delete-deny"});
  VESK_REQUIRE_FUSE(bindfs);
  RunFixture fx;
  const stdfs::path s = bindfs.path() / "src" / "s";
  write_tree(s, {{"kept.txt", "evidence"}});
  auto in = fx.input({s}, ConflictMode::Skip, true);
  in.destination = bindfs.path() / "dst";
  auto journal = fx.new_job(in);
  in.journal = &journal;
  auto run = copy_job_driver(fx.services, in);
  ASSERT_TRUE(run.has_value()) << engine_error_text(run.error());
  const FileCopyResult* r = result_for(*run, s / "kept.txt");
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->verified && !r->error) << r->error.value_or("");
  EXPECT_FALSE(r->moved);
  EXPECT_TRUE(r->move_error.has_value());
  EXPECT_EQ(read_tree(s), (Tree{{"kept.txt", "evidence"}}));
  EXPECT_EQ(read_tree(in.destination / "s"), (Tree{{"kept.txt", "evidence"}}));
}

}  // namespace
}  // namespace vesk::copier
