#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/copy_control.h"
#include "copier/copy_job_driver.h"
#include "copier/copy_run_fixture.h"
#include "copier/copy_session.h"
#include "base/path.h"
#include "hasher/hash_test_util.h"
#include "job/job_output.h"
#include "job/job_store.h"
#include "testing/bindfs_mount.h"
#include "testing/fake_clock.h"
#include "testing/forwarding_file_system.h"
#include "testing/fuse_mount.h"
#include "testing/loop_image.h"
#include "testing/power_cut_file_system.h"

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

// A power cut while the first file written below the destination is half
// written: the destination's drive keeps the half it was given (as a drive
// keeps what it wrote back of a file), the jobs folder only what its syncs
// made durable (`power`, once cut()), and nothing more reaches the
// destination once the power is gone.
class CutInTheFirstFile final : public vesk::testing::ForwardingFileSystem {
 public:
  CutInTheFirstFile(vesk::testing::PowerCutFileSystem& power, std::string half)
      // The model is forwarded to, not copied as a ForwardingFileSystem.
      : ForwardingFileSystem(static_cast<platform::FileSystem&>(power)), power_(power), half_(std::move(half)) {}

  platform::OsResult<std::unique_ptr<platform::Folder>> open_folder(const stdfs::path& p) override {
    VESK_ASSIGN_OR_RETURN(auto folder, ForwardingFileSystem::open_folder(p));
    return std::unique_ptr<platform::Folder>(std::make_unique<Folder>(std::move(folder), *this));
  }

 private:
  class Folder final : public vesk::testing::ForwardingFolder {
   public:
    Folder(std::unique_ptr<platform::Folder> base, CutInTheFirstFile& fs)
        : ForwardingFolder(std::move(base)), fs_(fs) {}
    platform::OsResult<std::unique_ptr<platform::WritableFile>> open_write_beneath(const stdfs::path& relative,
                                                                                   platform::CreateMode) override {
      return cut_in(relative);
    }
    platform::OsResult<platform::CopyEnded> copy_file_beneath(const stdfs::path&, const stdfs::path& relative,
                                                              const std::function<bool()>&,
                                                              platform::CopySync) override {
      return cut_in(relative);
    }
    // A file the run replaces loses its name first: once the power is gone
    // that removal reaches the drive no more than a write does.
    platform::OsResult<void> remove_beneath(const stdfs::path& relative, platform::RemoveScope scope) override {
      if (fs_.gone_) return OsError{EIO};
      return ForwardingFolder::remove_beneath(relative, scope);
    }

   private:
    // Every write of a file fails: the first leaves half the file behind as
    // the power goes, the later ones come after it.
    OsError cut_in(const stdfs::path& relative) {
      if (!fs_.gone_.exchange(true)) {
        if (auto file = ForwardingFolder::open_write_beneath(relative, platform::CreateMode::Truncate)) {
          EXPECT_TRUE((*file)->write_all(std::as_bytes(std::span(fs_.half_))).has_value());
        }
        fs_.power_.cut_at(1);
      }
      return OsError{EIO};
    }
    CutInTheFirstFile& fs_;
  };

  vesk::testing::PowerCutFileSystem& power_;
  const std::string half_;
  std::atomic<bool> gone_{false};
};

// After a crash, a resume that finds the destination a folder its drive
// cannot confirm as the job's (a FUSE drive mounted again) takes for the
// job's own only the files its journal names. Another folder put in the
// job's folder's place keeps the files it holds at the job's planned names:
// under Skip they are skipped, as on a first run, never overwritten. The
// job's own file that the cut left half written there is still named by
// its Started line, which was durable before the file's first byte, and
// the resume finishes it.
TEST(FuseCrashRuleTest, AResumeInAFolderItsDriveCannotConfirmOverwritesOnlyWhatItsJournalNames) {
  struct Row {
    const char* name;
    bool another_folder;  // the job's folder replaced by another one holding files at planned names
    bool moving;
    HashMode hashing;
  };
  const Row rows[] = {
      {"the job's folder, copied and hashed", false, false, HashMode::Full},
      {"the job's folder, moved unhashed", false, true, HashMode::NoHash},
      {"another folder in its place, copied and hashed", true, false, HashMode::Full},
      {"another folder in its place, moved unhashed", true, true, HashMode::NoHash},
  };
  // The largest file is written first: the cut comes in it.
  const std::string big = vesk::testing::random_contents(64 * 1024, 7);
  const Tree tree{{"a.bin", big}, {"sub/b.txt", "beta evidence"}, {"sub/c.txt", "gamma evidence"}};
  const Tree others{{"sub/b.txt", "another folder's b"}, {"sub/c.txt", "another folder's c"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    vesk::testing::BindfsMount bindfs;
    VESK_REQUIRE_FUSE(bindfs);
    RunFixture fx;
    const stdfs::path s = fx.src / "s";
    write_tree(s, tree);
    const stdfs::path dst = bindfs.path() / "dst";
    stdfs::create_directories(fx.jobs());
    JobSpec spec;
    spec.sources.push_back(JobSource{s.string(), {}, {}});
    spec.destination = dst.string();
    spec.hash_mode = row.hashing;
    spec.move_files = row.moving;
    spec.conflict_mode = ConflictMode::Skip;
    spec.thread_speed = ThreadSpeed::Slow;
    vesk::testing::FakeTerminal terminal{false};
    // A retry's wait passes at once.
    vesk::testing::FakeClock clock;
    clock.set_advance(vesk::testing::FakeClock::Advance::OnWait);
    DiscardedOutput out;
    std::string id;
    {
      vesk::testing::PowerCutFileSystem power({fx.tmp / "appdata"});
      CutInTheFirstFile cutting(power, big.substr(0, big.size() / 2));
      auto created = job::create_job(cutting, fx.jobs(), spec);
      ASSERT_TRUE(created.has_value());
      id = created->id;
      const CopyServices services{cutting, terminal, console::BarsDrawing::Off, nullptr, clock};
      (void)run_copy_session(services, out, std::move(*created), std::make_shared<CopyControl>(), {});
      ASSERT_TRUE(power.powered_off());
      power.cut();
    }
    ASSERT_EQ(vesk::testing::read_file(dst / "s" / "a.bin"), big.substr(0, big.size() / 2));
    if (row.another_folder) {
      stdfs::remove_all(dst);
      write_tree(dst / "s", others);
    }
    ASSERT_TRUE(bindfs.remount()) << bindfs.why_not();

    auto journal = job::open_job(fx.services.fs, fx.jobs(), id);
    ASSERT_TRUE(journal.has_value()) << engine_error_text(journal.error());
    ASSERT_TRUE(journal->destination_unconfirmed);
    const CopyServices services{fx.services.fs, terminal, console::BarsDrawing::Off, nullptr, clock};
    auto resumed = run_copy_session(services, out, std::move(*journal), std::make_shared<CopyControl>(), {});
    ASSERT_TRUE(resumed.has_value()) << engine_error_text(resumed.error());
    EXPECT_FALSE(resumed->journal_kept) << "the job did not end";
    ASSERT_EQ(resumed->results.size(), tree.size());
    Tree expected = tree;
    for (const FileCopyResult& r : resumed->results) {
      const std::string rel = stdfs::path(r.source_path).lexically_relative(s).string();
      EXPECT_FALSE(r.error.has_value()) << rel << ": " << *r.error;
      if (row.another_folder && others.contains(rel)) {
        EXPECT_TRUE(r.skipped) << rel << " of another folder was not met as a file found there";
        expected[rel] = others.at(rel);
        EXPECT_EQ(present(s / rel), true) << rel << ": a skipped file's source is kept";
      } else {
        EXPECT_TRUE(r.verified && !r.skipped && r.moved == row.moving) << rel;
      }
    }
    EXPECT_EQ(read_tree(dst / "s"), expected);
  }
}

// A run killed while it copied left its copy of one file cut short, and a
// user's file (newer than its source) stands at another of its names that
// no journal line gives. The resume finishes the job's own copy and meets
// the user's file as a first run would: the conflict mode decides, and
// only Overwrite replaces it. On a drive that confirms the folder (ext4)
// the copy cut short is known by its bytes, the start of its source's; on
// one that cannot (bindfs, whose numbers tell nothing) by its Started line,
// durable before its first byte, and its bytes.
TEST(FuseResumeTest, AfterACrashOnlyTheJobsOwnCopyIsTakenAsTheJobs) {
  namespace stdfs = std::filesystem;
  for (const bool fuse : {false, true}) {
    for (const ConflictMode mode : {ConflictMode::Skip, ConflictMode::KeepBoth, ConflictMode::KeepNewer,
                                    ConflictMode::Abort, ConflictMode::Overwrite}) {
      SCOPED_TRACE(std::string(fuse ? "bindfs" : "ext4") + ", " + std::string(to_word(mode)));
      std::optional<vesk::testing::BindfsMount> bindfs;
      if (fuse) {
        bindfs.emplace();
        VESK_REQUIRE_FUSE(*bindfs);
      }
      RunFixture fx;
      const stdfs::path s = fx.src / "s";
      const Tree tree{{"own.txt", "the job's copy, whole"}, {"users.txt", "the job's file"}};
      write_tree(s, tree);
      auto in = fx.input({s}, mode);
      if (bindfs) in.destination = bindfs->path() / "dst";
      const stdfs::path d = in.destination / "s";
      std::string id;
      {
        auto journal = fx.new_job(in);
        id = journal.id;
        stdfs::create_directories(d);
        ASSERT_TRUE(job::accept_destination(journal, fx.services.fs).has_value());
        ASSERT_EQ(journal.starts_durable_first, fuse);
        ASSERT_TRUE(job::record_preexisting(journal, SourceKind::Local, {}).has_value());
        job::record_created_dirs(journal, {in.destination / "s"});
        // Where the folder cannot be confirmed, the start is durable first.
        if (fuse) {
          ASSERT_FALSE(job::record_started(journal, s / "own.txt", d / "own.txt", job::SyncJournal::Yes));
        }
        vesk::testing::write_file(d / "own.txt", "the job's");
        vesk::testing::write_file(d / "users.txt", "the user's own notes");
        const auto newer = stdfs::last_write_time(s / "users.txt") + std::chrono::hours(24);
        stdfs::last_write_time(d / "users.txt", newer);
      }  // killed: no session end
      auto journal = fx.reopen_job(id);
      ASSERT_EQ(journal.destination_unconfirmed, fuse);
      in.journal = &journal;
      auto run = copy_job_driver(fx.services, in);
      if (mode == ConflictMode::Abort) {
        ASSERT_FALSE(run.has_value());
        EXPECT_EQ(run.error(), EngineError::copy_file("Abort: destination file already exists: " +
                                                      path_display(d / "users.txt")));
        EXPECT_EQ(vesk::testing::read_file(d / "users.txt"), "the user's own notes");
        continue;
      }
      ASSERT_TRUE(run.has_value()) << engine_error_text(run.error());
      const FileCopyResult* own = result_for(*run, s / "own.txt");
      ASSERT_NE(own, nullptr);
      EXPECT_TRUE(own->verified && !own->error && !own->skipped) << own->error.value_or("");
      EXPECT_EQ(vesk::testing::read_file(d / "own.txt"), "the job's copy, whole");
      const FileCopyResult* users = result_for(*run, s / "users.txt");
      ASSERT_NE(users, nullptr);
      Tree expected{{"own.txt", "the job's copy, whole"}, {"users.txt", "the user's own notes"}};
      if (mode == ConflictMode::Overwrite) {
        expected["users.txt"] = "the job's file";
      } else if (mode == ConflictMode::KeepBoth) {
        expected["users (1).txt"] = "the job's file";
      } else {
        EXPECT_TRUE(users->skipped) << users->dest_path;
      }
      EXPECT_EQ(read_tree(d), expected);
    }
  }
}

// A file system that numbers the folder at `folder` as a FUSE driver may:
// anew each time it is opened, as exfat-fuse does for a folder it reloads
// once the kernel forgot it, within one mount; or always as it numbered it
// first, as bindfs passes on the number ext4 gives again to a folder made
// anew.
class FolderNumbering : public vesk::testing::ForwardingFileSystem {
 public:
  enum class Numbers { Anew, AsFirst };
  FolderNumbering(platform::FileSystem& base, std::filesystem::path folder, Numbers numbers)
      : ForwardingFileSystem(base), folder_(std::move(folder)), numbers_(numbers) {}
  platform::OsResult<std::unique_ptr<platform::Folder>> open_folder(const std::filesystem::path& p) override {
    VESK_ASSIGN_OR_RETURN(auto folder, base().open_folder(p));
    if (!path_equal(p, folder_)) return folder;
    if (!first_) first_ = folder->info().inode;
    const std::uint64_t inode = numbers_ == Numbers::AsFirst ? *first_ : folder->info().inode + ++opened_ * 1000;
    return std::unique_ptr<platform::Folder>(new Numbered(std::move(folder), inode));
  }

 private:
  class Numbered final : public vesk::testing::ForwardingFolder {
   public:
    Numbered(std::unique_ptr<platform::Folder> base, std::uint64_t inode)
        : ForwardingFolder(std::move(base)), info_(ForwardingFolder::info()) {
      info_.inode = inode;
    }
    const platform::FileInfo& info() const override { return info_; }

   private:
    platform::FileInfo info_;
  };
  std::filesystem::path folder_;
  Numbers numbers_;
  std::optional<std::uint64_t> first_;
  std::uint64_t opened_ = 0;
};

// A stopped job whose copies were verified, resumed under Skip where the
// drive cannot confirm its destination folder: a file at a recorded name
// is the job's copy only while it shows it (the numbers recorded of it,
// else its digest, or without hashing its source's bytes), and then keeps
// its verified result without being copied again; a user's files of the
// recorded sizes in a folder put there stay untouched, skipped and never
// said verified.
TEST(FuseResumeTest, InAnUnconfirmedFolderOnlyCopiesThatShowItAreTheJobs) {
  namespace stdfs = std::filesystem;
  enum class Change { RemountedWithAnotherFolder, MadeAnewWithItsNumber, RemountedAsItWas, Renumbered };
  struct Row {
    const char* name;
    Change change;
    bool exfat = false;
  };
  const Row rows[] = {
      {"bindfs mounted again with another folder there", Change::RemountedWithAnotherFolder},
      {"bindfs, the folder made anew with its number", Change::MadeAnewWithItsNumber},
      {"bindfs mounted again, the job's folder there", Change::RemountedAsItWas},
      {"exFAT through FUSE, the folder numbered anew within its mount", Change::Renumbered, true},
      {"exFAT through FUSE mounted again with another folder there", Change::RemountedWithAnotherFolder, true},
  };
  for (const Row& row : rows) {
    for (const HashMode hashing : {HashMode::Full, HashMode::NoHash}) {
      SCOPED_TRACE(std::string(row.name) + (hashing == HashMode::Full ? ", hashed" : ", unhashed"));
      std::optional<vesk::testing::BindfsMount> bindfs;
      std::optional<vesk::testing::LoopImage> exfat;
      if (row.exfat) {
        exfat.emplace(vesk::testing::LoopImage::Kind::ExfatFuse);
        if (!exfat->mounted()) GTEST_SKIP() << exfat->why_not();
      } else {
        bindfs.emplace();
        VESK_REQUIRE_FUSE(*bindfs);
      }
      const stdfs::path mount = row.exfat ? exfat->path() : bindfs->path();
      RunFixture fx;
      const stdfs::path s = fx.src / "s";
      const Tree tree{{"a.txt", "the job's first"}, {"b.txt", "the job's second"}, {"c/d.txt", "the job's third"}};
      const Tree users{{"a.txt", "a user's first!"}, {"b.txt", "a user's second!"}, {"c/d.txt", "a user's third!"}};
      write_tree(s, tree);
      auto in = fx.input({s}, ConflictMode::Skip, false, hashing);
      in.destination = mount / "dst";
      FolderNumbering numbering(platform::posix_file_system(), in.destination,
                                row.change == Change::Renumbered ? FolderNumbering::Numbers::Anew
                                                                 : FolderNumbering::Numbers::AsFirst);
      platform::FileSystem& fs = row.change == Change::Renumbered || row.change == Change::MadeAnewWithItsNumber
                                     ? static_cast<platform::FileSystem&>(numbering)
                                     : platform::posix_file_system();
      CopyServices services{fs, fx.terminal, console::BarsDrawing::Off};
      std::string id;
      {
        auto journal = fx.new_job(in);
        id = journal.id;
        in.journal = &journal;
        auto first = copy_job_driver(services, in);
        ASSERT_TRUE(first.has_value()) << engine_error_text(first.error());
        for (const FileCopyResult& r : first->results) ASSERT_TRUE(r.dest_stamp.has_value()) << r.source_path;
        job::end_session(journal, JobStatus::Stopped, std::nullopt);
      }
      const auto put_users_folder = [&] {
        stdfs::rename(in.destination, mount / "dst.job");
        write_tree(in.destination / "s", users);
      };
      bool strangers = true;
      switch (row.change) {
        case Change::RemountedWithAnotherFolder:
          put_users_folder();
          ASSERT_TRUE(row.exfat ? exfat->replug() : bindfs->remount());
          break;
        case Change::MadeAnewWithItsNumber:
          stdfs::remove_all(in.destination);
          write_tree(in.destination / "s", users);
          break;
        case Change::RemountedAsItWas:
          ASSERT_TRUE(bindfs->remount());
          strangers = false;
          break;
        case Change::Renumbered: strangers = false; break;
      }
      auto journal = job::open_job(fs, fx.jobs(), id);
      ASSERT_TRUE(journal.has_value()) << engine_error_text(journal.error());
      ASSERT_TRUE(journal->destination_unconfirmed);
      job::begin_session(*journal);
      in.journal = &*journal;
      auto run = copy_job_driver(services, in);
      ASSERT_TRUE(run.has_value()) << engine_error_text(run.error());
      EXPECT_EQ(read_tree(in.destination / "s"), strangers ? users : tree);
      for (const auto& [name, content] : tree) {
        const FileCopyResult* r = result_for(*run, s / name);
        ASSERT_NE(r, nullptr) << name;
        if (strangers) {
          EXPECT_TRUE(r->skipped && !r->verified) << name;
        } else {
          EXPECT_TRUE(r->verified && !r->skipped && !r->error) << name << ": " << r->error.value_or("");
        }
      }
      if (strangers) continue;
      // The job's copies show themselves to its deletion too, those made
      // without hashing by their numbers alone.
      job::end_session(*journal, JobStatus::Stopped, std::nullopt);
      journal = Result<job::JobJournal>(job::JobJournal{});
      auto deleted = job::delete_job_files(fs, fx.jobs(), id);
      ASSERT_TRUE(deleted.has_value()) << engine_error_text(deleted.error());
      EXPECT_TRUE(deleted->failed.empty()) << deleted->failed.front().second;
      EXPECT_EQ(deleted->deleted_files, tree.size());
    }
  }
}

}  // namespace
}  // namespace vesk::copier
