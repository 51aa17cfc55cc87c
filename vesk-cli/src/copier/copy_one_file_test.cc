/*
 * Drives copy_one_file and copy_file_with_retry on a real temporary tree made by CopyFixture,
 * either through the posix file system or through wrappers that count calls, inject faults or make
 * the verification differ. Each test writes a source (and sometimes a destination), builds a
 * CopyRunContext with fx.context, runs one file, and checks the FileCopyResult, the files left on
 * disk, the status lines and the progress events. The move tests add a journal made by
 * job::create_job, and in one case a ResultCommitter over RunVolumes, to check that a source is
 * removed only once the file is named in the journal. The stop tests pause or stop through the
 * fixture's control, from the stop callback or from another thread.
 */
#include "copier/copy_one_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "copier/copy_retry.h"
#include "copier/copy_test_fixture.h"
#include "copier/outcome_line.h"
#include "copier/result_commit.h"
#include "hasher/hash_test_util.h"
#include "job/job_store.h"
#include "testing/fault_injecting_file_system.h"
#include "testing/flipping_file_system.h"
#include "testing/forwarding_file_system.h"
#include "testing/os_text.h"

namespace vesk::copier {
namespace {

using Op = vesk::testing::FaultInjectingFileSystem::Op;
using vesk::testing::read_file;
using vesk::testing::write_file;

using vesk::testing::os_text;

// The real file system. Every test either uses it directly or wraps it to count calls or inject
// faults.
platform::FileSystem& posix() { return platform::posix_file_system(); }

// The nanosecond part is nonzero so the Older case can sit one nanosecond below it. That checks
// that KeepNewer compares times to the nanosecond, not to the second.
constexpr platform::FileTime kSourceTime{1'700'000'000, 500};

// Sets both times of the FileTimes pair to `t`. An ASSERT inside a helper returns only from the
// helper, so the calling test records the failure and goes on.
void set_mtime(const std::filesystem::path& p, platform::FileTime t) {
  ASSERT_TRUE(posix().set_times(p, platform::FileTimes{t, t}).has_value());
}

// Follows links, and value() throws when the stat fails, so a missing file ends the test with an
// exception.
platform::FileTime mtime(const std::filesystem::path& p) {
  return posix().stat(p, platform::LinkMode::Follow).value().times.modified;
}

// The moves compare inodes: the same inode at the destination means the file was renamed into
// place, and a different one means it was copied.
std::uint64_t inode(const std::filesystem::path& p) { return posix().stat(p, platform::LinkMode::Follow).value().inode; }

using vesk::testing::FlippingFileSystem;

// ---- conflict modes, copy and move, every algorithm and no hashing ----

enum class Dest { Absent, Newer, Older, SameTime, Identical };
// CopiedBeside means Keep Both wrote the numbered name "a (1).txt" and left the older file at
// "a.txt". Identical means the destination was read and found equal.
enum class Expect { Copied, CopiedBeside, SkippedExists, SkippedNewer, Identical };

// The conflict mode, what stands at the destination before the run, and the outcome the mode must
// give.
struct Scenario {
  ConflictMode mode;
  Dest dest;
  Expect expect;
};

// NoHash is paired with Sha256 only. The identical-destination case still expects digests in the
// job's algorithm when hashing is off.
struct Hashing {
  HashMode mode;
  HashAlgorithm algorithm;
};

// Parameters are the scenario, whether the run moves, and the hashing. That gives 10 × 2 × 4 = 80
// cases.
class ConflictTest : public ::testing::TestWithParam<std::tuple<Scenario, bool, Hashing>> {};

TEST_P(ConflictTest, CopiesOrSkipsAsTheModeSays) {
  const auto [scenario, moving, hashing] = GetParam();
  CopyFixture fx;
  // 300,000 bytes is below kLargeFileSize, so no byte progress events are expected (the events
  // check below).
  const std::string content = vesk::testing::random_contents(300'000, 7);
  const auto src = fx.src_dir / "a.txt";
  const auto dst = fx.dst_dir / "a.txt";
  const auto beside = fx.dst_dir / "a (1).txt";
  write_file(src, content);
  set_mtime(src, kSourceTime);
  const std::string old = "older content";
  switch (scenario.dest) {
    case Dest::Absent: break;
    case Dest::Identical: write_file(dst, content); break;
    // Newer is 10 s after the source. Older is 1 ns before it. SameTime is equal, and KeepNewer
    // skips that too.
    case Dest::Newer: write_file(dst, old); set_mtime(dst, {kSourceTime.seconds + 10, 0}); break;
    case Dest::Older: write_file(dst, old); set_mtime(dst, {kSourceTime.seconds, kSourceTime.nanoseconds - 1}); break;
    case Dest::SameTime: write_file(dst, old); set_mtime(dst, kSourceTime); break;
  }
  const bool hashed = hashing.mode == HashMode::Full;
  // A hashed run credits two passes of the file (copy and verification), an unhashed one pass.
  // Every outcome, skips included, must credit exactly this budget (the work_done check).
  const std::uint64_t budget = work_budget(content.size(), hashed ? 2 : 1);
  const auto run = fx.context(posix(), hashing.mode, scenario.mode, moving, hashing.algorithm);

  // Goes through the retry wrapper, so the test sees the final result after any retries rather
  // than one attempt.
  auto r = copy_file_with_retry(run, fx.file("a.txt"), budget);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->source_path, src);
  EXPECT_EQ(r->file_size, content.size());
  EXPECT_EQ(fx.work_done.load(), budget);
  // The file's own lines name its stages only: its outcome's line is sent
  // from its final result, and says what the result says.
  for (const StatusLine& line : fx.statuses()) EXPECT_EQ(line.total, 0u) << line.text;
  // Built from the final result, so the expected outcome text below follows from the result's own
  // fields.
  const std::string outcome = outcome_status_line("a.txt", *r);
  EXPECT_TRUE(fx.events().empty());
  EXPECT_FALSE(r->apple_hash_missing);
  EXPECT_FALSE(r->apple_hash.has_value());
  // A one-pass digest of the whole content, compared with the digests the copy computed while
  // streaming.
  const std::string digest = vesk::testing::one_shot_digest(hashing.algorithm, content);

  switch (scenario.expect) {
    case Expect::Copied:
    case Expect::CopiedBeside: {
      const auto target = scenario.expect == Expect::Copied ? dst : beside;
      EXPECT_EQ(r->dest_path, target);
      EXPECT_TRUE(read_file(target) == content);
      // The copy carries the source's modified time exactly, nanoseconds included.
      EXPECT_EQ(mtime(target), kSourceTime);
      if (scenario.expect == Expect::CopiedBeside) {
        EXPECT_EQ(read_file(dst), old);
      }
      EXPECT_TRUE(r->verified);
      EXPECT_FALSE(r->skipped);
      EXPECT_FALSE(r->error.has_value());
      EXPECT_FALSE(r->metadata_error.has_value());
      // Without hashing, both digests read "N/A".
      EXPECT_EQ(r->src_hash, hashed ? digest : "N/A");
      EXPECT_EQ(r->dest_hash, hashed ? digest : "N/A");
      EXPECT_EQ(r->moved, moving);
      // A move removes the source only once the copy is verified. A plain copy leaves it.
      EXPECT_EQ(path_exists(src), !moving);
      // Only these stage lines are sent: copying, and verifying when hashed. The unhashed check
      // adds no verification stage line.
      std::vector<StatusLine> expected{{0, 0, "Copying a.txt"}};
      if (hashed) expected.push_back({0, 0, "Verifying a.txt"});
      EXPECT_EQ(fx.statuses(), expected);
      // A copy written beside the existing file names its numbered name after " as ".
      EXPECT_EQ(outcome, std::string(moving ? "Moved: a.txt" : "Copied: a.txt") +
                             (scenario.expect == Expect::CopiedBeside ? " as " + beside.filename().string() : ""));
      break;
    }
    case Expect::SkippedExists:
    case Expect::SkippedNewer:
      EXPECT_EQ(r->dest_path, dst);
      EXPECT_TRUE(r->skipped);
      EXPECT_EQ(r->skip_reason, scenario.expect == Expect::SkippedExists
                                    ? "destination file already exists"
                                    : "Skipped because the destination file is newer");
      EXPECT_EQ(r->src_hash, "N/A");
      EXPECT_EQ(r->dest_hash, "N/A");
      EXPECT_FALSE(r->verified);
      // A skip spends no copy time and sends no stage lines. The source stays even for a move, and
      // the old destination keeps its bytes.
      EXPECT_EQ(r->copy_time_ms, 0u);
      EXPECT_FALSE(r->moved);
      EXPECT_TRUE(path_exists(src));
      EXPECT_EQ(read_file(dst), old);
      EXPECT_TRUE(fx.statuses().empty());
      EXPECT_EQ(outcome, "Skipped: a.txt: " + *r->skip_reason);
      break;
    // Keep Both reads the existing file, finds it equal, and reports skipped yet verified. A move
    // then removes the source, and no numbered name is made.
    case Expect::Identical:
      EXPECT_EQ(r->dest_path, dst);
      EXPECT_TRUE(r->skipped);
      EXPECT_TRUE(r->verified);
      EXPECT_EQ(r->skip_reason, "destination verified (hash match)");
      EXPECT_EQ(r->src_hash, digest);  // with the job's algorithm, hashing on or off
      EXPECT_EQ(r->dest_hash, digest);
      EXPECT_EQ(r->moved, moving);
      EXPECT_EQ(path_exists(src), !moving);
      EXPECT_FALSE(path_exists(beside));
      EXPECT_EQ(outcome, "Skipped: a.txt: destination verified (hash match)");
      break;
  }
}

// Each scenario runs copying and moving, under three algorithms and once without hashing. Skip and
// Abort with no destination simply copy.
INSTANTIATE_TEST_SUITE_P(
    Modes, ConflictTest,
    ::testing::Combine(::testing::Values(Scenario{ConflictMode::Skip, Dest::Absent, Expect::Copied},
                                         Scenario{ConflictMode::Skip, Dest::Newer, Expect::SkippedExists},
                                         Scenario{ConflictMode::Overwrite, Dest::Newer, Expect::Copied},
                                         Scenario{ConflictMode::Abort, Dest::Absent, Expect::Copied},
                                         Scenario{ConflictMode::KeepBoth, Dest::Absent, Expect::Copied},
                                         Scenario{ConflictMode::KeepBoth, Dest::Newer, Expect::CopiedBeside},
                                         Scenario{ConflictMode::KeepBoth, Dest::Identical, Expect::Identical},
                                         Scenario{ConflictMode::KeepNewer, Dest::Older, Expect::Copied},
                                         Scenario{ConflictMode::KeepNewer, Dest::SameTime, Expect::SkippedNewer},
                                         Scenario{ConflictMode::KeepNewer, Dest::Newer, Expect::SkippedNewer}),
                       ::testing::Bool(),
                       ::testing::Values(Hashing{HashMode::Full, HashAlgorithm::Sha256},
                                         Hashing{HashMode::Full, HashAlgorithm::Blake3},
                                         Hashing{HashMode::Full, HashAlgorithm::Md5},
                                         Hashing{HashMode::NoHash, HashAlgorithm::Sha256})));

// Under Skip an existing file would be skipped. A resume destination is written anyway, replacing
// the stale bytes, and the planned name a.txt is never created.
TEST(CopyOneFileTest, AResumeDestinationIsWrittenWithoutAConflictCheck) {
  CopyFixture fx;
  write_file(fx.src_dir / "a.txt", "new");
  write_file(fx.dst_dir / "elsewhere.txt", "stale");
  auto file = fx.file("a.txt");
  file.resume_dest = fx.dst_dir / "elsewhere.txt";
  auto r = copy_file_with_retry(fx.context(posix(), HashMode::Full, ConflictMode::Skip), file, 6);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->skipped);
  EXPECT_EQ(r->dest_path, fx.dst_dir / "elsewhere.txt");
  EXPECT_EQ(read_file(fx.dst_dir / "elsewhere.txt"), "new");
  EXPECT_FALSE(path_exists(fx.dst_dir / "a.txt"));
}

// copy_one_file is called directly so `attempts` can be inspected. The failure comes before any
// stage, so the phase stays Preparing.
TEST(CopyOneFileTest, AFileOutsideItsRootFailsAsPrefixNotFound) {
  CopyFixture fx;
  write_file(fx.tmp / "b.txt", "x");
  FileToCopy file{.source = fx.tmp / "b.txt", .source_root = fx.src_dir, .dest_folder = fx.dst_dir};
  FileAttempts attempts;
  WorkShare share{.progress = fx.progress, .budget = 2};
  auto r = copy_one_file(fx.context(posix()), file, share, attempts);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EngineError::copy_file("prefix not found"));
  EXPECT_EQ(attempts.phase, CopyPhase::Preparing);
}

// Rows: no map, so no comparison and nothing missing. An empty map, so the hash is missing. The
// digest in upper case, which must still match. "00", which must not match.
TEST(CopyOneFileTest, AppleHashesAreComparedWithoutRegardToCase) {
  CopyFixture fx;
  const std::string content = "apple";
  write_file(fx.src_dir / "a.txt", content);
  const std::string digest = vesk::testing::one_shot_digest(HashAlgorithm::Sha256, content);
  std::string upper = digest;
  // Upper-casing the hex digest checks that the Apple comparison ignores case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Row {
    std::shared_ptr<const icloudcopy::AppleHashMap> map;
    bool missing;
    std::optional<bool> matches;
  };
  const Row rows[] = {
      {nullptr, false, std::nullopt},
      {std::make_shared<icloudcopy::AppleHashMap>(), true, std::nullopt},
      {std::make_shared<icloudcopy::AppleHashMap>(icloudcopy::AppleHashMap{{"a.txt", upper}}), false, true},
      {std::make_shared<icloudcopy::AppleHashMap>(icloudcopy::AppleHashMap{{"a.txt", "00"}}), false, false},
  };
  for (const Row& row : rows) {
    // Each row starts with no destination. Overwrite is used as well, so a row is never skipped by
    // an earlier row's copy.
    std::filesystem::remove(fx.dst_dir / "a.txt");
    auto file = fx.file("a.txt");
    file.apple_map = row.map;
    auto r = copy_file_with_retry(fx.context(posix(), HashMode::Full, ConflictMode::Overwrite), file, 10);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->apple_hash_missing, row.missing);
    EXPECT_EQ(r->src_matches_apple, row.matches);
    EXPECT_EQ(r->dest_matches_apple, row.matches);
    EXPECT_EQ(r->full_chain_verified, row.matches);
    if (row.matches) {
      // The stored Apple hash is the map's text as given, upper case here, not the computed
      // digest.
      EXPECT_EQ(r->apple_hash, row.map->at("a.txt"));
    }
  }
}

// ---- permission bits ----

std::optional<mode_t> mode_of(const std::filesystem::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & 07777;
}

// A hashed copy and the system copy give the destination the source's bits,
// set-ID left out; while the copy is written and verified nobody but its
// owner can read it, whatever the source allows and whatever the file it
// overwrites allowed.
TEST(PermissionBitsTest, HashedAndUnhashedCopiesCarryTheSourcesBitsAndArePrivateWhileWritten) {
  struct Row {
    mode_t source;
    mode_t copy;
  };
  for (const HashMode hashing : {HashMode::Full, HashMode::NoHash}) {
    for (const bool overwriting : {false, true}) {
      // The last row's set-user-ID bit is dropped: 04750 becomes 0750.
      for (const Row& row : {Row{0640, 0640}, Row{0755, 0755}, Row{0600, 0600}, Row{04750, 0750}}) {
        SCOPED_TRACE(::testing::Message() << "hashing " << (hashing == HashMode::Full) << ", overwriting "
                                          << overwriting << ", source " << std::oct << row.source);
        CopyFixture fx;
        write_file(fx.src_dir / "a.txt", "kept private by its owner");
        ASSERT_EQ(::chmod((fx.src_dir / "a.txt").c_str(), row.source), 0);
        const std::string older = "an older file anybody could read";
        if (overwriting) {
          write_file(fx.dst_dir / "a.txt", older);
          ASSERT_EQ(::chmod((fx.dst_dir / "a.txt").c_str(), 0644), 0);
        }
        std::vector<mode_t> while_written;
        auto run = fx.context(posix(), hashing, overwriting ? ConflictMode::Overwrite : ConflictMode::Skip);
        // The stop callback is asked per chunk during the copy and the verification, so it samples
        // the destination's bits while it is written. It skips moments when the name still shows
        // the older file.
        run.stop = [&] {
          const auto mode = mode_of(fx.dst_dir / "a.txt");
          if (mode && read_file(fx.dst_dir / "a.txt") != older) while_written.push_back(*mode);
          return false;
        };
        auto r = copy_file_with_retry(run, fx.file("a.txt"), 1);
        ASSERT_TRUE(r.has_value()) << engine_error_text(r.error());
        EXPECT_FALSE(r->error.has_value());
        EXPECT_FALSE(r->metadata_error.has_value()) << *r->metadata_error;
        EXPECT_EQ(mode_of(fx.dst_dir / "a.txt"), row.copy);
        ASSERT_FALSE(while_written.empty());
        // While written, the copy has no group or other bits, whatever the source or the replaced
        // file allowed.
        for (const mode_t mode : while_written) EXPECT_EQ(mode & 077, 0u) << std::oct << mode;
      }
    }
  }
}

// A drive that refuses permission bits keeps a hashed copy with a warning,
// as the system copy does; any other failure to set them fails the file.
TEST(PermissionBitsTest, ARefusalIsAWarningAndAnotherFailureFailsTheHashedCopy) {
  // The errno injected into the setting of permission bits, and whether the copy must be kept.
  struct Row {
    int code;
    bool kept;
  };
  // ENOSYS, EPERM and EOPNOTSUPP count as the drive refusing the bits: the copy is kept with a
  // metadata warning. EIO fails the file with a CopyFile error of the same text.
  for (const Row& row : {Row{ENOSYS, true}, Row{EPERM, true}, Row{EOPNOTSUPP, true}, Row{EIO, false}}) {
    CopyFixture fx;
    write_file(fx.src_dir / "a.txt", "abc");
    vesk::testing::FaultInjectingFileSystem faulty(posix());
    faulty.fail(Op::FilePermissions, row.code);
    FileAttempts attempts;
    WorkShare share{.progress = fx.progress, .budget = 2};
    auto r = copy_one_file(fx.context(faulty, HashMode::Full), fx.file("a.txt"), share, attempts);
    const std::string text = "permission bits set: " + os_text(row.code);
    if (row.kept) {
      ASSERT_TRUE(r.has_value()) << engine_error_text(r.error());
      EXPECT_TRUE(r->verified);
      EXPECT_FALSE(r->error.has_value());
      EXPECT_EQ(r->metadata_error, text);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), EngineError::copy_file(text));
    }
  }
}

// ---- moves ----

class SameVolumeMoveTest : public ::testing::TestWithParam<HashMode> {};

// The same inode at the destination and no write open or system copy show that the file was
// renamed, not copied.
TEST_P(SameVolumeMoveTest, RenamesTheFileIntoPlace) {
  CopyFixture fx;
  write_file(fx.src_dir / "a.txt", "moved by rename");
  const auto ino = inode(fx.src_dir / "a.txt");
  vesk::testing::FaultInjectingFileSystem counting(posix());
  auto file = fx.file("a.txt");
  file.same_volume = true;
  // The counting wrapper injects no fault here. It is only asked afterwards how often each
  // operation ran.
  auto r = copy_file_with_retry(fx.context(counting, GetParam(), ConflictMode::Skip, true), file, 30);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->moved);
  EXPECT_TRUE(r->verified);
  EXPECT_FALSE(r->move_error.has_value());
  EXPECT_FALSE(path_exists(fx.src_dir / "a.txt"));
  EXPECT_EQ(inode(fx.dst_dir / "a.txt"), ino);
  EXPECT_EQ(counting.calls(Op::OpenWrite) + counting.calls(Op::CopyFile), 0);
  if (GetParam() == HashMode::Full) {
    EXPECT_EQ(r->src_hash, r->dest_hash);
  }
}

INSTANTIATE_TEST_SUITE_P(Hashing, SameVolumeMoveTest, ::testing::Values(HashMode::Full, HashMode::NoHash));

// Under the flipping wrapper the check ends in a hash mismatch. The moved file is renamed back, so
// the source keeps its bytes and nothing stays at the destination.
TEST(SameVolumeMoveTest, AMismatchRenamesTheFileBack) {
  CopyFixture fx;
  write_file(fx.src_dir / "a.txt", "will not verify");
  FlippingFileSystem flipping(posix());
  auto file = fx.file("a.txt");
  file.same_volume = true;
  auto r = copy_file_with_retry(fx.context(flipping, HashMode::Full, ConflictMode::Skip, true), file, 30);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->verified);
  EXPECT_EQ(r->error, "Hash mismatch!");
  EXPECT_FALSE(r->moved);
  EXPECT_FALSE(r->move_error.has_value());
  EXPECT_EQ(read_file(fx.src_dir / "a.txt"), "will not verify");
  EXPECT_FALSE(path_exists(fx.dst_dir / "a.txt"));
}

TEST(SameVolumeMoveTest, AFailedReturnLeavesTheFileAtTheDestinationAndSaysSo) {
  CopyFixture fx;
  write_file(fx.src_dir / "a.txt", "stuck");
  vesk::testing::FaultInjectingFileSystem faulty(posix());
  FlippingFileSystem flipping(faulty);
  // The expected result shows the move's rename went through and the rename back failed with
  // EACCES. The file is then reported moved, with the reason it stayed at the destination.
  faulty.fail(Op::Rename, EACCES, 2);
  auto file = fx.file("a.txt");
  file.same_volume = true;
  auto r = copy_file_with_retry(fx.context(flipping, HashMode::Full, ConflictMode::Skip, true), file, 10);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->moved);
  EXPECT_EQ(r->move_error, "verification failed after move; could not return file to source: " + os_text(EACCES));
  EXPECT_EQ(read_file(fx.dst_dir / "a.txt"), "stuck");
}

class CrossVolumeMoveTest : public ::testing::TestWithParam<HashMode> {};

TEST_P(CrossVolumeMoveTest, CopiesSyncsAndThenDeletesTheSource) {
  // A cross-volume move needs a second volume. /dev/shm serves when it exists and lies on another
  // device than the temporary folder; otherwise the test is skipped.
  if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm to hold a source on another volume";
  CopyFixture fx;
  vesk::testing::TempDir shm(std::filesystem::path("/dev/shm"));
  if (posix().stat(shm.path(), platform::LinkMode::Follow)->device ==
      posix().stat(fx.dst_dir, platform::LinkMode::Follow)->device) {
    GTEST_SKIP() << "/dev/shm and the temporary folder share a volume";
  }
  // 3,000,000 bytes; the budget of 6,000,000 covers two passes.
  const std::string content = vesk::testing::random_contents(3'000'000, 3);
  write_file(shm / "a.bin", content);
  vesk::testing::FaultInjectingFileSystem counting(posix());
  FileToCopy file{.source = shm / "a.bin", .source_root = shm.path(), .dest_folder = fx.dst_dir};
  auto r = copy_file_with_retry(fx.context(counting, GetParam(), ConflictMode::Skip, true), file, 6'000'000);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->moved);
  EXPECT_TRUE(r->verified);
  EXPECT_FALSE(path_exists(shm / "a.bin"));
  EXPECT_TRUE(read_file(fx.dst_dir / "a.bin") == content);
  // The copy and its folder before the source went, then the source's folder.
  EXPECT_EQ(counting.calls(Op::SyncPath), 3);
}

INSTANTIATE_TEST_SUITE_P(Hashing, CrossVolumeMoveTest, ::testing::Values(HashMode::Full, HashMode::NoHash));

// A plain copy never syncs: only a move forces its copy to the drive before removing a source.
TEST(MoveTest, ACopyIsNotForcedToTheDrive) {
  CopyFixture fx;
  write_file(fx.src_dir / "a.txt", "copy");
  vesk::testing::FaultInjectingFileSystem counting(posix());
  ASSERT_TRUE(copy_file_with_retry(fx.context(counting), fx.file("a.txt"), 8).has_value());
  EXPECT_EQ(counting.calls(Op::SyncPath), 0);
}

// Whichever sync fails, the copy stays verified but the move is given up: the source keeps its
// bytes and the result names the sync's error.
TEST(MoveTest, ASourceIsKeptWhenItsCopyCannotBeForcedToTheDrive) {
  for (const int nth : {1, 2}) {  // the file, then its folder
    CopyFixture fx;
    write_file(fx.src_dir / "a.txt", "precious");
    vesk::testing::FaultInjectingFileSystem faulty(posix());
    faulty.fail(Op::SyncPath, EIO, nth);
    auto r = copy_file_with_retry(fx.context(faulty, HashMode::Full, ConflictMode::Skip, true), fx.file("a.txt"), 16);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->verified);
    EXPECT_FALSE(r->moved);
    EXPECT_EQ(r->move_error, "the copy could not be forced to the drive, so the source was kept: " + os_text(EIO));
    EXPECT_EQ(read_file(fx.src_dir / "a.txt"), "precious");
  }
}

// A link is moved as the data it leads to: copied through and checked, then
// the link removed. Renaming it would put a link to data outside the
// destination there (a relative one leading elsewhere or nowhere).
TEST_P(SameVolumeMoveTest, ASourceReachedThroughALinkIsCopiedAndOnlyTheLinkRemoved) {
  CopyFixture fx;
  const auto outside = fx.tmp / "outside";
  std::filesystem::create_directories(outside);
  write_file(outside / "data.txt", "evidence kept elsewhere");
  // A relative link leading out of the source folder to data that must stay where it is.
  std::filesystem::create_symlink("../outside/data.txt", fx.src_dir / "a.txt");
  auto file = fx.file("a.txt");
  file.same_volume = true;
  auto r = copy_file_with_retry(fx.context(posix(), GetParam(), ConflictMode::Skip, true), file, 46);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->moved);
  EXPECT_TRUE(r->verified);
  EXPECT_FALSE(r->move_error.has_value());
  // symlink_status does not follow, so this shows a regular file, not a link, was put at the
  // destination.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(fx.dst_dir / "a.txt")));
  EXPECT_EQ(read_file(fx.dst_dir / "a.txt"), "evidence kept elsewhere");
  EXPECT_FALSE(path_exists(fx.src_dir / "a.txt"));
  // Only the link went. The data it led to is untouched.
  EXPECT_EQ(read_file(outside / "data.txt"), "evidence kept elsewhere");
  if (GetParam() == HashMode::Full) {
    EXPECT_EQ(r->src_hash, vesk::testing::one_shot_digest(HashAlgorithm::Sha256, "evidence kept elsewhere"));
    EXPECT_EQ(r->dest_hash, r->src_hash);
  }
}

// ---- a move and its journal ----

JobSpec move_spec(const CopyFixture& fx) {
  JobSpec spec;
  spec.destination = fx.dst_dir.string();
  spec.move_files = true;
  return spec;
}

// A move removes a source only once a journal line names the file; a file
// the journal cannot name is copied (never renamed away) and its source
// kept, with the reason.
TEST(MoveJournalTest, AFileTheJournalCannotNameKeepsItsSource) {
  enum class Cause { NameNotUtf8, WriteFails };
  for (const HashMode hashing : {HashMode::Full, HashMode::NoHash}) {
    for (const Cause cause : {Cause::NameNotUtf8, Cause::WriteFails}) {
      for (const bool same_volume : {true, false}) {
        SCOPED_TRACE(std::string(to_word(hashing)) + (cause == Cause::NameNotUtf8 ? " name" : " write") +
                     (same_volume ? " same volume" : " across volumes"));
        CopyFixture fx;
        vesk::testing::FaultInjectingFileSystem journal_fs(posix());
        // The journal is made on its own faulting wrapper, so injected write failures hit the
        // journal and never the copy.
        auto journal = job::create_job(journal_fs, fx.tmp / "jobs", move_spec(fx));
        ASSERT_TRUE(journal.has_value());
        // A name that is not valid UTF-8 cannot be written into the journal. The other cause keeps
        // a plain name and makes the journal's writes fail.
        const std::string name = cause == Cause::NameNotUtf8 ? "caf\xe9.txt" : "a.txt";
        if (cause == Cause::WriteFails) journal_fs.fail(Op::FileWrite, ENOSPC, 0);
        write_file(fx.src_dir / name, "kept where it was");
        auto run = fx.context(posix(), hashing, ConflictMode::Skip, true);
        run.journal = &*journal;
        auto file = fx.file(name);
        file.same_volume = same_volume;
        auto r = copy_file_with_retry(run, file, 34);
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->verified);
        EXPECT_FALSE(r->moved);
        EXPECT_EQ(r->move_error, "the source was kept because the file could not be recorded in the job's journal: " +
                                     (cause == Cause::NameNotUtf8 ? "its name is not valid UTF-8" : os_text(ENOSPC)));
        ASSERT_TRUE(path_exists(fx.src_dir / name));
        EXPECT_EQ(read_file(fx.src_dir / name), "kept where it was");
        EXPECT_EQ(read_file(fx.dst_dir / name), "kept where it was");
        // Different inodes show that even on one volume the file was copied, not renamed, once the
        // journal could not name it.
        EXPECT_NE(inode(fx.dst_dir / name), inode(fx.src_dir / name));
      }
    }
  }
}

// A move's verified result whose journal line cannot be made durable keeps
// its source: once the source goes, only that line names the file.
TEST(MoveJournalTest, AVerifiedResultTheJournalCannotKeepKeepsItsSource) {
  // The result's journal line fails either at its write or at its sync. Both keep the source.
  for (const Op op : {Op::FileWrite, Op::FileSync}) {
    SCOPED_TRACE(op == Op::FileWrite ? "write" : "sync");
    CopyFixture fx;
    vesk::testing::FaultInjectingFileSystem journal_fs(posix());
    auto journal = job::create_job(journal_fs, fx.tmp / "jobs", move_spec(fx));
    ASSERT_TRUE(journal.has_value());
    write_file(fx.src_dir / "a.txt", "kept where it was");
    auto run = fx.context(posix(), HashMode::Full, ConflictMode::Skip, true);
    run.journal = &*journal;
    RunVolumes volumes(posix());
    ResultCommitter committer(&*journal, volumes);
    run.committer = &committer;
    auto file = fx.file("a.txt");
    file.same_volume = false;
    // The Started line (not synced across volumes) goes in; what follows fails.
    journal_fs.fail(op, EIO, op == Op::FileWrite ? 2 : 0);
    auto r = copy_file_with_retry(run, file, 34);
    // The committer is drained before the checks.
    committer.drain();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->verified);
    EXPECT_FALSE(r->moved);
    // The move error is the fixed text for a result that could not be made durable.
    EXPECT_EQ(r->move_error, std::string(kNotRecorded));
    EXPECT_EQ(read_file(fx.src_dir / "a.txt"), "kept where it was");
  }
}

// A destination that already holds an identical copy: the move writes the
// Started record that names the file before the source goes.
TEST(MoveJournalTest, AnIdenticalDestinationIsJournaledBeforeTheSourceGoes) {
  // With the journal's writes failing, the identical destination is still reported skipped and
  // verified, but the source stays with the journal's reason.
  for (const bool write_fails : {false, true}) {
    CopyFixture fx;
    vesk::testing::FaultInjectingFileSystem journal_fs(posix());
    auto journal = job::create_job(journal_fs, fx.tmp / "jobs", move_spec(fx));
    ASSERT_TRUE(journal.has_value());
    if (write_fails) journal_fs.fail(Op::FileWrite, EIO, 0);
    write_file(fx.src_dir / "a.txt", "same bytes");
    write_file(fx.dst_dir / "a.txt", "same bytes");
    auto run = fx.context(posix(), HashMode::Full, ConflictMode::KeepBoth, true);
    run.journal = &*journal;
    auto r = copy_file_with_retry(run, fx.file("a.txt"), 20);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->skipped && r->verified);
    EXPECT_EQ(r->moved, !write_fails);
    EXPECT_EQ(path_exists(fx.src_dir / "a.txt"), write_fails);
    // The Started record names the source and the identical destination. It must come before the
    // file's result record.
    const std::string started = "{\"record\":\"started\",\"source\":\"" + (fx.src_dir / "a.txt").string() +
                                "\",\"dest\":\"" + (fx.dst_dir / "a.txt").string() + "\"}";
    const std::string text = read_file(journal->path);
    if (write_fails) {
      EXPECT_EQ(r->move_error,
                "the source was kept because the file could not be recorded in the job's journal: " + os_text(EIO));
    } else {
      EXPECT_FALSE(r->move_error.has_value());
      EXPECT_NE(text.find(started), std::string::npos) << text;
      EXPECT_LT(text.find(started), text.find("{\"record\":\"file\"")) << text;
    }
  }
}

// ---- large files: bar and progress events ----

TEST(CopyOneFileTest, AFileOfTheLargeSizeSendsByteVerifyingAndCompletingEvents) {
  CopyFixture fx;
  // A file of exactly kLargeFileSize, since the threshold is "at least", gets byte progress events
  // and a bar.
  vesk::testing::write_random_file(fx.src_dir / "big.bin", kLargeFileSize, 11);
  const std::string name = path_display(fx.src_dir / "big.bin");
  for (const HashMode mode : {HashMode::Full, HashMode::NoHash}) {
    // A fresh fixture per hash mode, so its events and work count start empty while the source
    // stays in `fx`.
    CopyFixture run_fx;
    const std::uint64_t budget = work_budget(kLargeFileSize, mode == HashMode::Full ? 2 : 1);
    auto r = copy_file_with_retry(run_fx.context(posix(), mode, ConflictMode::Overwrite), fx.file("big.bin"), budget);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->verified);
    const auto events = run_fx.events();
    ASSERT_FALSE(events.empty());
    // The last event is the completing one with all bytes. When hashed, the one before it is the
    // verification at full size, and the first is plain byte progress.
    EXPECT_EQ(events.back(), (ProgressEvent{name, kLargeFileSize, kLargeFileSize, true, false}));
    if (mode == HashMode::Full) {
      ASSERT_GE(events.size(), 3u);
      EXPECT_EQ(events[0].name, name);
      EXPECT_FALSE(events[0].complete || events[0].verifying);
      EXPECT_EQ(events[events.size() - 2], (ProgressEvent{name, kLargeFileSize, kLargeFileSize, false, true}));
    } else {
      // Without hashing only the completing event is sent.
      EXPECT_EQ(events.size(), 1u);
    }
    EXPECT_EQ(run_fx.work_done.load(), budget);
  }
}

// ---- pause and stop inside a file's copy ----

class StopTest : public ::testing::TestWithParam<HashMode> {};

TEST_P(StopTest, AStopDuringTheCopyRemovesThePartialDestination) {
  CopyFixture fx;
  write_file(fx.src_dir / "a.bin", vesk::testing::random_contents(20'000'000, 5));
  // Stopped before the file starts: the result is Aborted, no destination is left, and a move
  // keeps its source.
  fx.control.stop();
  auto r = copy_file_with_retry(fx.context(posix(), GetParam(), ConflictMode::Skip, true), fx.file("a.bin"), 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_aborted());
  EXPECT_FALSE(path_exists(fx.dst_dir / "a.bin"));
  EXPECT_TRUE(path_exists(fx.src_dir / "a.bin"));
}

TEST_P(StopTest, AStopWhilePausedInsideTheCopyEndsIt) {
  CopyFixture fx;
  write_file(fx.src_dir / "a.bin", vesk::testing::random_contents(20'000'000, 5));
  fx.control.pause();
  // Waits until the copy is held in the pause, then stops it. The stop must end the copy and
  // remove the partial file.
  std::jthread stopper([&] {
    EXPECT_TRUE(fx.control.wait_until_held(1, std::chrono::seconds(30)));
    fx.control.stop();
  });
  auto r = copy_file_with_retry(fx.context(posix(), GetParam()), fx.file("a.bin"), 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_aborted());
  EXPECT_FALSE(path_exists(fx.dst_dir / "a.bin"));
}

TEST_P(StopTest, APauseInsideTheCopyHoldsItUntilResumed) {
  CopyFixture fx;
  const std::string content = vesk::testing::random_contents(20'000'000, 5);
  write_file(fx.src_dir / "a.bin", content);
  // Paused at the first stop check after some bytes went through (a hashed
  // copy credits them as it goes; a plain one only writes them).
  CopyRunContext run = fx.context(posix(), GetParam());
  const bool hashing = GetParam() == HashMode::Full;
  const auto dest = fx.dst_dir / "a.bin";
  bool paused = false;
  // `gate` is the fixture's own stop, which blocks while paused. The wrapper pauses once, the
  // first time bytes have gone through, then defers to it.
  run.stop = [&fx, &paused, hashing, dest, gate = run.stop] {
    std::error_code ec;
    const auto dest_size = std::filesystem::file_size(dest, ec);
    // A hashed copy credits work as it goes; the system copy only grows the destination, so its
    // size is watched instead.
    if (!paused && (hashing ? fx.work_done.load() > 0 : !ec && dest_size > 0)) {
      paused = true;
      fx.control.pause();
    }
    return gate();
  };
  // Two passes of the file, enough for the hashed copy's copy and verification.
  const std::uint64_t budget = 2 * content.size();
  auto copying = std::async(std::launch::async, [&] { return copy_file_with_retry(run, fx.file("a.bin"), budget); });
  // Waits for the copy to be held by the pause. A timeout means it ran on through it.
  ASSERT_TRUE(fx.control.wait_until_held(1, std::chrono::seconds(30))) << "the copy went on through the pause";
  const std::uint64_t held = fx.work_done.load();
  // While held, the copy neither finishes nor credits more work. After resume it goes on and ends
  // verified.
  EXPECT_EQ(copying.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(fx.work_done.load(), held);
  fx.control.resume();
  auto r = copying.get();
  EXPECT_GT(fx.work_done.load(), held);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->verified);
  EXPECT_TRUE(read_file(fx.dst_dir / "a.bin") == content);
}

INSTANTIATE_TEST_SUITE_P(Hashing, StopTest, ::testing::Values(HashMode::Full, HashMode::NoHash));

// The stop answers true from the first "Verifying" status. The copy already written stays whole,
// and the move's source is not removed.
TEST(StopTest, AStopDuringVerificationLeavesTheCompletedCopyAndTheSource) {
  CopyFixture fx;
  const std::string content = vesk::testing::random_contents(2'000'000, 9);
  write_file(fx.src_dir / "a.bin", content);
  auto run = fx.context(posix(), HashMode::Full, ConflictMode::Skip, true);
  std::atomic<bool> verifying{false};
  run.on_status = [&](std::uint64_t, std::uint64_t, std::string_view text) {
    if (text.starts_with("Verifying")) verifying = true;
  };
  run.stop = [&] { return verifying.load(); };
  auto r = copy_file_with_retry(run, fx.file("a.bin"), 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_aborted());
  EXPECT_TRUE(read_file(fx.dst_dir / "a.bin") == content);
  EXPECT_TRUE(path_exists(fx.src_dir / "a.bin"));
}

}  // namespace
}  // namespace vesk::copier
