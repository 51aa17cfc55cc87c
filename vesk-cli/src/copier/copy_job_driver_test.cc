#include "copier/copy_job_driver.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <tuple>

#include "base/path.h"
#include "copier/copy_plan.h"
#include "copier/copy_retry.h"
#include "copier/copy_run_fixture.h"
#include "hasher/hash_test_util.h"
#include "testing/bind_mount.h"
#include "testing/fake_clock.h"
#include "testing/fault_injecting_file_system.h"
#include "testing/flipping_file_system.h"
#include "testing/forwarding_file_system.h"
#include "testing/os_text.h"
#include "testing/small_tmpfs.h"

namespace vesk::copier {
namespace {

using vesk::testing::read_file;
using vesk::testing::write_file;
using Op = vesk::testing::FaultInjectingFileSystem::Op;
using vesk::testing::os_text;

constexpr std::uint64_t kPipelineSize = (8u << 20) + 4096 + 17;

platform::FileTimes times_of(const stdfs::path& p) {
  auto info = platform::posix_file_system().stat(p, platform::LinkMode::Follow);
  EXPECT_TRUE(info.has_value());
  return info ? info->times : platform::FileTimes{};
}

void set_mtime(const stdfs::path& p, std::int64_t seconds) {
  const platform::FileTime t{seconds, 123'456'789};
  ASSERT_TRUE(platform::posix_file_system().set_times(p, platform::FileTimes{t, t}).has_value());
}

TEST(CopyPlanHelpersTest, LargestFirstStableAndSaturatingWork) {
  std::vector<PlannedFile> files(4);
  const std::uint64_t sizes[] = {5, 9, 5, 12};
  for (std::size_t i = 0; i < 4; ++i) files[i].size = sizes[i];
  EXPECT_EQ(sort_by_size_desc({0, 1, 2, 3}, files), (std::vector<std::size_t>{3, 1, 0, 2}));
  const std::size_t all[] = {0, 1, 2, 3};
  EXPECT_EQ(total_work_bytes(all, files, 2), 62u);
  files[1].size = std::numeric_limits<std::uint64_t>::max() / 2 + 1;
  EXPECT_EQ(total_work_bytes(all, files, 2), std::numeric_limits<std::uint64_t>::max());

  ResultSlots slots(3, 1);
  FileCopyResult second;
  second.source_path = "/s/1";
  slots.put(1, second);
  EXPECT_EQ(pending_indices(slots), (std::vector<std::size_t>{0, 2}));
  FileCopyResult url;
  url.source_path = "https://u";
  std::vector<std::size_t> empty;
  const auto taken = slots.take_all({url}, [&empty](std::size_t i) { empty.push_back(i); });
  EXPECT_EQ(taken, (std::vector<FileCopyResult>{url, second}));
  EXPECT_EQ(empty, (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(slots.size(), 0u);
}

// One whole run per row: a folder source with files in nested folders, two
// of which exist at the destination already (one older, one newer than its
// source), and a file source.
struct RunRow {
  bool moving;
  ConflictMode mode;
  ThreadSpeed speed;
  HashAlgorithm algorithm;
  HashMode hashing;
  bool pipeline_file;
};

class WholeRunTest : public ::testing::TestWithParam<RunRow> {};

TEST_P(WholeRunTest, CopiesVerifiesAndAppliesTheConflictMode) {
  const RunRow row = GetParam();
  RunFixture fx;
  const stdfs::path photos = fx.src / "photos";
  Tree tree = {{"a.txt", "alpha"}, {"sub/b.txt", "bravo"}, {"sub/deep/c.txt", "charlie"},
               {"old.txt", "old source"}, {"new.txt", "new source"}, {"sub/empty.txt", ""}};
  if (row.pipeline_file) tree["sub/big.bin"] = vesk::testing::random_contents(kPipelineSize, 7);
  write_tree(photos, tree);
  write_file(fx.src / "single.txt", "single file source");
  set_mtime(photos / "sub" / "deep", 1'500'000'000);
  set_mtime(photos / "sub", 1'400'000'000);
  const bool conflicts = row.mode != ConflictMode::Abort;
  if (conflicts) {
    write_tree(fx.dst / "photos", {{"old.txt", "old dest"}, {"new.txt", "new dest"}});
    set_mtime(fx.dst / "photos" / "old.txt", 1'000'000'000);
    set_mtime(photos / "old.txt", 1'600'000'000);
    set_mtime(photos / "new.txt", 1'000'000'000);
    set_mtime(fx.dst / "photos" / "new.txt", 1'600'000'000);
  }
  const auto deep_times = times_of(photos / "sub" / "deep");

  auto in = fx.input({photos, fx.src / "single.txt"}, row.mode, row.moving, row.hashing, row.algorithm, row.speed);
  auto run = copy_job_driver(fx.services, in);
  ASSERT_TRUE(run.has_value()) << engine_error_text(run.error());
  EXPECT_EQ(run->outcome, CopyOutcome::completed());
  EXPECT_TRUE(run->not_attempted.empty());
  EXPECT_TRUE(run->dir_errors.empty());
  ASSERT_EQ(run->results.size(), tree.size() + 1);
  EXPECT_EQ(fx.control->work_done.load(), fx.control->work_total.load());

  // What each source should have become.
  auto expect_skipped = [&](const std::string& rel, const std::string& dest_text) {
    const FileCopyResult* r = result_for(*run, photos / rel);
    ASSERT_NE(r, nullptr) << rel;
    EXPECT_TRUE(r->skipped) << rel;
    EXPECT_EQ(read_file(fx.dst / "photos" / rel), dest_text);
    EXPECT_TRUE(present(photos / rel)) << "a skipped source stays: " << rel;
  };
  auto expect_copied = [&](const std::string& rel, const stdfs::path& dest) {
    const FileCopyResult* r = result_for(*run, photos / rel);
    ASSERT_NE(r, nullptr) << rel;
    EXPECT_TRUE(r->verified) << rel << ": " << r->error.value_or("");
    EXPECT_FALSE(r->error.has_value()) << rel;
    EXPECT_EQ(r->dest_path, dest) << rel;
    EXPECT_EQ(read_file(dest), tree.at(rel)) << rel;
    if (row.hashing == HashMode::Full) {
      const std::string digest = vesk::testing::one_shot_digest(row.algorithm, tree.at(rel));
      EXPECT_EQ(r->src_hash, digest) << rel;
      EXPECT_EQ(r->dest_hash, digest) << rel;
    } else {
      EXPECT_EQ(r->dest_hash, "N/A");
    }
    EXPECT_EQ(present(photos / rel), !row.moving) << rel;
    EXPECT_EQ(r->moved, row.moving) << rel;
  };
  for (const auto& [rel, contents] : tree) {
    if (conflicts && (rel == "old.txt" || rel == "new.txt")) continue;
    expect_copied(rel, fx.dst / "photos" / rel);
  }
  const stdfs::path d = fx.dst / "photos";
  switch (row.mode) {
    case ConflictMode::Skip:
      expect_skipped("old.txt", "old dest");
      expect_skipped("new.txt", "new dest");
      break;
    case ConflictMode::Overwrite:
      expect_copied("old.txt", d / "old.txt");
      expect_copied("new.txt", d / "new.txt");
      break;
    case ConflictMode::KeepBoth:
      expect_copied("old.txt", d / "old (1).txt");
      expect_copied("new.txt", d / "new (1).txt");
      EXPECT_EQ(read_file(d / "old.txt"), "old dest");
      EXPECT_EQ(read_file(d / "new.txt"), "new dest");
      break;
    case ConflictMode::KeepNewer:
      expect_copied("old.txt", d / "old.txt");
      expect_skipped("new.txt", "new dest");
      break;
    case ConflictMode::Abort:
      break;
  }
  const FileCopyResult* single = result_for(*run, fx.src / "single.txt");
  ASSERT_NE(single, nullptr);
  EXPECT_TRUE(single->verified);
  EXPECT_EQ(read_file(fx.dst / "single.txt"), "single file source");

  // Folder times come back (a move changes its source folders' times as it
  // takes their files); a move leaves no emptied folder behind.
  EXPECT_EQ(times_of(d / "sub" / "deep").modified, deep_times.modified);
  EXPECT_EQ(times_of(d / "sub").modified, (platform::FileTime{1'400'000'000, 123'456'789}));
  if (row.moving) {
    EXPECT_FALSE(present(photos / "sub" / "deep"));
    const bool kept_sources = row.mode == ConflictMode::Skip || row.mode == ConflictMode::KeepNewer;
    EXPECT_EQ(present(photos), kept_sources);
    EXPECT_FALSE(present(photos / "sub"));
  } else {
    EXPECT_EQ(read_tree(photos), tree);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, WholeRunTest,
    ::testing::Values(
        RunRow{false, ConflictMode::Skip, ThreadSpeed::Full, HashAlgorithm::Sha256, HashMode::Full, true},
        RunRow{false, ConflictMode::Overwrite, ThreadSpeed::Half, HashAlgorithm::Blake3, HashMode::Full, false},
        RunRow{false, ConflictMode::KeepBoth, ThreadSpeed::Slow, HashAlgorithm::Md5, HashMode::Full, false},
        RunRow{false, ConflictMode::KeepNewer, ThreadSpeed::Full, HashAlgorithm::Sha256, HashMode::NoHash, false},
        RunRow{false, ConflictMode::Abort, ThreadSpeed::Half, HashAlgorithm::Blake3, HashMode::Full, false},
        RunRow{true, ConflictMode::Skip, ThreadSpeed::Slow, HashAlgorithm::Sha256, HashMode::Full, true},
        RunRow{true, ConflictMode::Overwrite, ThreadSpeed::Full, HashAlgorithm::Blake3, HashMode::NoHash, false},
        RunRow{true, ConflictMode::KeepBoth, ThreadSpeed::Half, HashAlgorithm::Md5, HashMode::Full, false},
        RunRow{true, ConflictMode::KeepNewer, ThreadSpeed::Slow, HashAlgorithm::Blake3, HashMode::Full, false},
        RunRow{true, ConflictMode::Abort, ThreadSpeed::Full, HashAlgorithm::Sha256, HashMode::NoHash, true}));

TEST(CopyJobDriverTest, ChecksBeforeAnythingIsTouched) {
  RunFixture fx;
  write_file(fx.src / "a.txt", "a");
  auto empty = fx.input({});
  EXPECT_EQ(copy_job_driver(fx.services, empty).error(), EngineError::directory_not_found("no sources provided"));
  EXPECT_FALSE(present(fx.dst));

  auto apple = std::make_shared<const icloudcopy::AppleHashMap>();
  auto md5 = fx.input({fx.src / "a.txt"}, ConflictMode::Skip, false, HashMode::NoHash, HashAlgorithm::Md5);
  md5.apple_maps = {apple};
  EXPECT_EQ(copy_job_driver(fx.services, md5).error(),
            EngineError::copy_file("iCloud Production mode requires SHA256 hashing algorithm"));
  auto nohash = fx.input({fx.src / "a.txt"}, ConflictMode::Skip, false, HashMode::NoHash);
  nohash.apple_maps = {apple};
  EXPECT_EQ(copy_job_driver(fx.services, nohash).error(),
            EngineError::copy_file("iCloud Production mode requires Full hash mode (no --no-hash)"));
  EXPECT_FALSE(present(fx.dst));

  auto missing = fx.input({fx.src / "gone"});
  EXPECT_EQ(copy_job_driver(fx.services, missing).error(),
            EngineError::directory_not_found(path_display(fx.src / "gone")));
  EXPECT_FALSE(present(fx.dst)) << "a run its sources refuse makes nothing";

  auto root = fx.input({"/"});
  EXPECT_EQ(copy_job_driver(fx.services, root).error(), EngineError::directory_not_found("/"));

  auto nested = fx.input({fx.src / "a.txt"});
  nested.destination = fx.tmp / "x" / "y" / "z";
  ASSERT_TRUE(copy_job_driver(fx.services, nested).has_value());
  EXPECT_EQ(read_file(fx.tmp / "x" / "y" / "z" / "a.txt"), "a");
}

// A destination that cannot be made names itself, whatever stands in its
// place or above it, and not a folder below it that the run never reached.
TEST(CopyJobDriverTest, ADestinationThatCannotBeMadeIsNamed) {
  struct Row {
    std::string what;
    std::function<void(const stdfs::path& tmp)> make;
    std::string destination;
    int code;
  };
  const Row rows[] = {
      {"a dangling link", [](const stdfs::path& tmp) { stdfs::create_symlink(tmp / "nowhere", tmp / "dst"); }, "dst",
       EEXIST},
      {"a file", [](const stdfs::path& tmp) { write_file(tmp / "dst", "x"); }, "dst", ENOTDIR},
      {"a file above it", [](const stdfs::path& tmp) { write_file(tmp / "file", "x"); }, "file/dst", ENOTDIR},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RunFixture fx;
    write_tree(fx.src / "s", {{"d/a.txt", "a"}});
    row.make(fx.tmp.path());
    auto in = fx.input({fx.src / "s"});
    in.destination = fx.tmp / row.destination;
    auto run = copy_job_driver(fx.services, in);
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(engine_error_text(run.error()),
              "Failed to create directory: " + path_display(in.destination) + ": " + os_text(row.code));
  }
}

TEST(CopyJobDriverTest, AbortFailsBeforeAnythingIsCopied) {
  RunFixture fx;
  write_tree(fx.src / "s", {{"a.txt", "a"}, {"b/c.txt", "c"}, {"d.txt", "d"}});
  write_tree(fx.dst / "s", {{"d.txt", "there"}});
  auto in = fx.input({fx.src / "s"}, ConflictMode::Abort);
  auto run = copy_job_driver(fx.services, in);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error(), EngineError::copy_file("Abort: destination file already exists: " +
                                                path_display(fx.dst / "s" / "d.txt")));
  EXPECT_EQ(read_tree(fx.dst), (Tree{{"s/d.txt", "there"}}));
}

TEST(CopyJobDriverTest, RefusesAFolderCopiedIntoItself) {
  RunFixture fx;
  const stdfs::path s = fx.src / "s";
  write_tree(s, {{"a.txt", "a"}, {"inner/b.txt", "b"}});
  stdfs::create_directory_symlink(s / "inner", fx.tmp / "link-to-inner");
  struct Row {
    stdfs::path destination;
    stdfs::path target;  // where the folder would go
  };
  const Row rows[] = {
      {fx.src, fx.src / "s"},                                     // onto itself
      {s / "inner", s / "inner" / "s"},                           // inside itself
      {fx.src / "." / "s" / ".." / "s" / "x", fx.src / "." / "s" / ".." / "s" / "x" / "s"},  // by path only
      {fx.tmp / "link-to-inner", fx.tmp / "link-to-inner" / "s"},  // through a link: by identity
  };
  for (const Row& row : rows) {
    for (const ConflictMode mode : {ConflictMode::Overwrite, ConflictMode::Skip}) {
      auto in = fx.input({s}, mode, true);
      in.destination = row.destination;
      auto run = copy_job_driver(fx.services, in);
      ASSERT_FALSE(run.has_value()) << row.destination;
      EXPECT_EQ(run.error(), EngineError::copy_file("the destination " + path_display(row.target) +
                                                    " lies inside the source " + path_display(s) + " being copied"));
      EXPECT_EQ(read_tree(s), (Tree{{"a.txt", "a"}, {"inner/b.txt", "b"}}));
    }
  }
}

// A destination that does not exist yet inside the source is refused before
// any folder of it is made: the evidence tree keeps its names, sizes and
// times, its own folders' included. A URL source in the same run is not
// fetched either.
TEST(CopyJobDriverTest, ADestinationInsideTheSourceIsRefusedBeforeAnythingIsMade) {
  RunFixture fx;
  const stdfs::path s = fx.src / "s";
  write_tree(s, {{"a.txt", "a"}, {"sub/b.txt", "bb"}});
  const auto snapshot = [&] {
    std::map<std::string, std::string> seen;
    for (auto it = stdfs::recursive_directory_iterator(fx.src); it != stdfs::recursive_directory_iterator(); ++it) {
      const auto status = it->symlink_status();
      std::string what = std::to_string(static_cast<int>(status.type())) + " " +
                         std::to_string(stdfs::last_write_time(it->path()).time_since_epoch().count());
      if (stdfs::is_regular_file(status)) what += " " + std::to_string(stdfs::file_size(it->path()));
      seen[it->path().native()] = what;
    }
    seen[s.native()] = std::to_string(stdfs::last_write_time(s).time_since_epoch().count());
    return seen;
  };
  const auto before = snapshot();
  for (const bool with_url : {false, true}) {
    auto in = fx.input({s}, ConflictMode::Skip);
    if (with_url) in.sources.push_back(CopierSource{CopierSource::Url{"http://127.0.0.1:9/never", std::nullopt}});
    in.destination = s / "sub" / "deeper" / "newdest";
    auto run = copy_job_driver(fx.services, in);
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error(), EngineError::copy_file("the destination " + path_display(in.destination / "s") +
                                                  " lies inside the source " + path_display(s) + " being copied"));
    EXPECT_EQ(snapshot(), before);
  }
}

// Two sources with the same folder name: the later file with a shared
// destination never writes where the earlier one writes.
TEST(CopyJobDriverTest, TwoFilesWithOneDestinationNeverShareAWriter) {
  struct Row {
    ConflictMode mode;
    bool moving;
  };
  const Row rows[] = {{ConflictMode::Skip, true},     {ConflictMode::KeepNewer, false},
                      {ConflictMode::Overwrite, true}, {ConflictMode::KeepBoth, true},
                      {ConflictMode::KeepBoth, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(to_word(row.mode)) + (row.moving ? " move" : " copy"));
    RunFixture fx;
    const stdfs::path one = fx.src / "card1" / "DCIM";
    const stdfs::path two = fx.src / "card2" / "DCIM";
    write_tree(one, {{"IMG_1.jpg", "first card"}, {"only1.jpg", "1"}});
    write_tree(two, {{"IMG_1.jpg", "second card"}, {"only2.jpg", "2"}});
    auto in = fx.input({one, two}, row.mode, row.moving, HashMode::Full, HashAlgorithm::Sha256, ThreadSpeed::Full);
    auto journal = fx.new_job(in);
    in.journal = &journal;
    auto run = copy_job_driver(fx.services, in);
    ASSERT_TRUE(run.has_value()) << engine_error_text(run.error());
    EXPECT_EQ(run->outcome, CopyOutcome::completed());
    const stdfs::path shared = fx.dst / "DCIM" / "IMG_1.jpg";
    EXPECT_EQ(read_file(shared), "first card");
    EXPECT_EQ(read_file(fx.dst / "DCIM" / "only1.jpg"), "1");
    EXPECT_EQ(read_file(fx.dst / "DCIM" / "only2.jpg"), "2");
    const FileCopyResult* first = result_for(*run, one / "IMG_1.jpg");
    const FileCopyResult* second = result_for(*run, two / "IMG_1.jpg");
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->verified);
    EXPECT_EQ(present(one / "IMG_1.jpg"), !row.moving);
    switch (row.mode) {
      case ConflictMode::KeepBoth:
        EXPECT_TRUE(second->verified);
        EXPECT_EQ(second->dest_path, fx.dst / "DCIM" / "IMG_1 (1).jpg");
        EXPECT_EQ(read_file(fx.dst / "DCIM" / "IMG_1 (1).jpg"), "second card");
        EXPECT_EQ(present(two / "IMG_1.jpg"), !row.moving);
        {
          // The reserved name is journaled once, before anything is written.
          const std::string text = read_file(journal.path);
          const std::string started = "{\"record\":\"started\",\"source\":\"" + (two / "IMG_1.jpg").string() +
                                      "\",\"dest\":\"" + (fx.dst / "DCIM" / "IMG_1 (1).jpg").string() + "\"}";
          const auto at = text.find(started);
          ASSERT_NE(at, std::string::npos) << text;
          EXPECT_EQ(text.find(started, at + 1), std::string::npos) << text;
        }
        break;
      case ConflictMode::Overwrite:
        EXPECT_FALSE(second->verified);
        EXPECT_EQ(second->error, "Not copied: another source file of this job goes to the same destination, which "
                                 "this job does not overwrite: " + path_display(shared));
        EXPECT_TRUE(present(two / "IMG_1.jpg"));
        break;
      default:
        EXPECT_TRUE(second->skipped);
        EXPECT_EQ(second->skip_reason, "another source file of this job has the same destination");
        EXPECT_TRUE(present(two / "IMG_1.jpg"));
        break;
    }
    const auto ended = job::end_session(journal, status_of(run->outcome), std::nullopt);
    (void)ended;
  }
}

TEST(CopyJobDriverTest, SharedDestinationUnderKeepBothAvoidsTheNameTheEarlierFileTakes) {
  RunFixture fx;
  const stdfs::path one = fx.src / "card1" / "DCIM";
  const stdfs::path two = fx.src / "card2" / "DCIM";
  write_tree(one, {{"IMG_1.jpg", "first card"}});
  write_tree(two, {{"IMG_1.jpg", "second card"}});
  write_tree(fx.dst / "DCIM", {{"IMG_1.jpg", "was there"}});
  auto in = fx.input({one, two}, ConflictMode::KeepBoth);
  auto run = copy_job_driver(fx.services, in);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(read_tree(fx.dst / "DCIM"),
            (Tree{{"IMG_1.jpg", "was there"}, {"IMG_1 (1).jpg", "second card"}, {"IMG_1 (2).jpg", "first card"}}));
  for (const auto& r : run->results) EXPECT_TRUE(r.verified) << r.source_path;
}

TEST(CopyJobDriverTest, SharedDestinationUnderAbortFailsBeforeCopying) {
  RunFixture fx;
  write_tree(fx.src / "card1" / "DCIM", {{"IMG_1.jpg", "first card"}});
  write_tree(fx.src / "card2" / "DCIM", {{"IMG_1.jpg", "second card"}});
  auto in = fx.input({fx.src / "card1" / "DCIM", fx.src / "card2" / "DCIM"}, ConflictMode::Abort);
  auto run = copy_job_driver(fx.services, in);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error(), EngineError::copy_file("Abort: two source files have the same destination: " +
                                                path_display(fx.dst / "DCIM" / "IMG_1.jpg")));
  EXPECT_TRUE(read_tree(fx.dst).empty());
}

TEST(CopyJobDriverTest, AMoveKeepsSourceFoldersWhoseDestinationWasNeverMade) {
  RunFixture fx;
  const stdfs::path s = fx.src / "s";
  write_tree(s, {{"a/file.txt", "x"}});
  stdfs::create_directories(s / "empty" / "inner");
  auto in = fx.input({s}, ConflictMode::Skip, true);
  auto run = copy_job_driver(fx.services, in);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(read_file(fx.dst / "s" / "a" / "file.txt"), "x");
  EXPECT_FALSE(present(s / "a"));
  EXPECT_TRUE(present(s / "empty" / "inner")) << "nothing of it reached the destination";
  EXPECT_TRUE(present(s));
}

TEST(CopyJobDriverTest, SpecialFilesFailWithoutBeingOpened) {
  RunFixture fx;
  const stdfs::path s = fx.src / "s";
  write_tree(s, {{"a.txt", "a"}});
  ASSERT_EQ(::mkfifo((s / "pipe").c_str(), 0600), 0);
  for (const HashMode hashing : {HashMode::Full, HashMode::NoHash}) {
    stdfs::remove_all(fx.dst);
    vesk::testing::FaultInjectingFileSystem counting(platform::posix_file_system());
    CopyServices services{counting, fx.terminal, console::BarsDrawing::Off};
    auto in = fx.input({s}, ConflictMode::Overwrite, false, hashing);
    auto run = copy_job_driver(services, in);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->outcome, CopyOutcome::completed());
    const FileCopyResult* pipe = result_for(*run, s / "pipe");
    ASSERT_NE(pipe, nullptr);
    EXPECT_EQ(pipe->error,
              "Could not prepare the copy: Failed to read file: not a regular file: " + path_display(s / "pipe"));
    EXPECT_TRUE(result_for(*run, s / "a.txt")->verified);
    EXPECT_FALSE(present(fx.dst / "s" / "pipe"));
    EXPECT_EQ(counting.calls(Op::OpenSource) + counting.calls(Op::CopyFile), 1) << "only a.txt is opened";
  }
}

TEST(CopyJobDriverTest, AppleEntriesThatNoFileMatchedAreListed) {
  RunFixture fx;
  const stdfs::path s = fx.src / "s";
  write_tree(s, {{"one.jpg", "1"}, {"sub/two.jpg", "2"}, {"three.jpg", "3"}});
  write_tree(fx.dst / "s", {{"three.jpg", "old"}});
  auto map = std::make_shared<const icloudcopy::AppleHashMap>(icloudcopy::AppleHashMap{
      {"one.jpg", vesk::testing::one_shot_digest(HashAlgorithm::Sha256, "1")},
      {"two.jpg", "AB"},
      {"three.jpg", "CD"},
      {"four.jpg", "EF01"}});
  auto in = fx.input({s});
  in.apple_maps = {map};
  auto run = copy_job_driver(fx.services, in);
  ASSERT_TRUE(run.has_value());
  ASSERT_EQ(run->apple_missing.size(), 1u);
  EXPECT_EQ(run->apple_missing[0].file_name, "four.jpg");
  EXPECT_EQ(run->apple_missing[0].apple_hash, "EF01");
  EXPECT_EQ(result_for(*run, s / "one.jpg")->full_chain_verified, true);
  EXPECT_TRUE(result_for(*run, s / "three.jpg")->skipped);
}

TEST(CopyJobDriverTest, MovesWithinAndAcrossVolumes) {
  // Same volume: the file is renamed, keeping its identity.
  {
    RunFixture fx;
    write_tree(fx.src / "s", {{"a.txt", "renamed"}});
    const auto before = platform::posix_file_system().stat(fx.src / "s" / "a.txt", platform::LinkMode::Follow);
    auto run = copy_job_driver(fx.services, fx.input({fx.src / "s"}, ConflictMode::Skip, true));
    ASSERT_TRUE(run.has_value());
    const auto after = platform::posix_file_system().stat(fx.dst / "s" / "a.txt", platform::LinkMode::Follow);
    ASSERT_TRUE(before && after);
    EXPECT_EQ(after->inode, before->inode);
    EXPECT_TRUE(run->results[0].verified && run->results[0].moved);
    EXPECT_FALSE(present(fx.src / "s"));
  }
  // Across volumes: copied, verified, then the source removed.
  struct stat shm{};
  struct stat tmp{};
  vesk::testing::TempDir probe;
  if (::stat("/dev/shm", &shm) != 0 || ::stat(probe.path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev) {
    GTEST_SKIP() << "no second volume: /dev/shm is missing or on the temporary folder's volume";
  }
  RunFixture fx;
  vesk::testing::TempDir other(std::filesystem::path("/dev/shm"));
  write_tree(other / "s", {{"a.txt", "crossed"}, {"b/c.txt", "too"}});
  const auto before = platform::posix_file_system().stat(other / "s" / "a.txt", platform::LinkMode::Follow);
  auto run = copy_job_driver(fx.services, fx.input({other / "s"}, ConflictMode::Skip, true));
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(read_tree(fx.dst / "s"), (Tree{{"a.txt", "crossed"}, {"b/c.txt", "too"}}));
  for (const auto& r : run->results) EXPECT_TRUE(r.verified && r.moved && r.src_hash != "N/A");
  EXPECT_FALSE(present(other / "s"));
  const auto after = platform::posix_file_system().stat(fx.dst / "s" / "a.txt", platform::LinkMode::Follow);
  EXPECT_NE(after->device, before->device);
}

// Links in a moved folder and a moved file source that is a link: the data
// they lead to arrives, is checked, and only the links go.
TEST(CopyJobDriverTest, AMoveWithinOneVolumeMovesTheDataOfLinksAndRemovesOnlyTheLinks) {
  RunFixture fx;
  write_tree(fx.tmp / "outside", {{"one.txt", "first"}, {"two.txt", "second"}});
  write_tree(fx.src / "s", {{"plain.txt", "plain"}});
  stdfs::create_symlink("../../outside/one.txt", fx.src / "s" / "link.txt");
  stdfs::create_symlink(fx.tmp / "outside" / "two.txt", fx.src / "filelink.txt");
  auto run = copy_job_driver(fx.services, fx.input({fx.src / "s", fx.src / "filelink.txt"}, ConflictMode::Skip, true));
  ASSERT_TRUE(run.has_value());
  ASSERT_EQ(run->results.size(), 3u);
  for (const auto& r : run->results) EXPECT_TRUE(r.verified && r.moved && !r.move_error) << r.source_path;
  EXPECT_EQ(read_tree(fx.dst), (Tree{{"filelink.txt", "second"}, {"s/link.txt", "first"}, {"s/plain.txt", "plain"}}));
  EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(fx.dst / "s" / "link.txt")));
  EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(fx.dst / "filelink.txt")));
  EXPECT_FALSE(present(fx.src / "s"));
  EXPECT_FALSE(present(fx.src / "filelink.txt"));
  EXPECT_EQ(read_tree(fx.tmp / "outside"), (Tree{{"one.txt", "first"}, {"two.txt", "second"}}));
}

// A move killed after its rename within one volume (its Started record
// durable, no result yet) finds the source at the destination on resume:
// that file is the source itself, reported moved with its digest. One killed
// after its verified result was recorded and its source removed finishes as
// moved once the destination still matches the recorded digest; one whose
// record says moved while its source is still there is moved again.
TEST(CopyJobDriverTest, AMoveCutBetweenItsStepsIsFinishedOnResume) {
  RunFixture fx;
  const stdfs::path s = fx.src / "s";
  write_tree(s, {{"a.txt", "renamed"}, {"b.txt", "verified"}, {"c.txt", "still here"}, {"d.txt", "left"}});
  const std::string digest_b = vesk::testing::one_shot_digest(HashAlgorithm::Sha256, "verified");
  const std::string digest_c = vesk::testing::one_shot_digest(HashAlgorithm::Sha256, "still here");
  auto in = fx.input({s}, ConflictMode::Skip, true);
  std::string id;
  {
    auto journal = fx.new_job(in);
    id = journal.id;
    stdfs::create_directories(fx.dst / "s");
    job::record_started(journal, s / "a.txt", fx.dst / "s" / "a.txt", job::SyncJournal::Yes);
    stdfs::rename(s / "a.txt", fx.dst / "s" / "a.txt");
    for (const auto& [name, digest, moved] : {std::tuple{"b.txt", digest_b, false}, {"c.txt", digest_c, true}}) {
      FileCopyResult r;
      r.source_path = (s / name).native();
      r.dest_path = (fx.dst / "s" / name).native();
      r.file_size = stdfs::file_size(s / name);
      r.src_hash = r.dest_hash = digest;
      r.verified = true;
      r.moved = moved;
      stdfs::copy_file(s / name, fx.dst / "s" / name);
      job::record_file_result(journal, r);
    }
    stdfs::remove(s / "b.txt");
  }  // the process dies: no session end
  auto journal = fx.reopen_job(id);
  in.journal = &journal;
  auto run = copy_job_driver(fx.services, in);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->outcome, CopyOutcome::completed());
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) {
    const FileCopyResult* r = result_for(*run, s / name);
    ASSERT_NE(r, nullptr) << name << " is not lost from the results";
    EXPECT_TRUE(r->verified && r->moved && !r->error) << name;
    EXPECT_EQ(r->src_hash, r->dest_hash) << name;
    EXPECT_NE(r->src_hash, kNoDigest) << name;
  }
  EXPECT_EQ(result_for(*run, s / "b.txt")->dest_hash, digest_b);
  EXPECT_EQ(read_tree(fx.dst / "s"),
            (Tree{{"a.txt", "renamed"}, {"b.txt", "verified"}, {"c.txt", "still here"}, {"d.txt", "left"}}));
  EXPECT_EQ(read_tree(s), Tree{});
  job::end_session(journal, JobStatus::Completed, std::nullopt);
  const auto merged = job::merge_previous_results(journal, run->results, run->not_attempted);
  EXPECT_EQ(merged.size(), 4u);
  EXPECT_TRUE(job::job_ends_cleanly(journal, job::RunEnd::Completed, merged));
}

// A move cut after its copy was recorded verified and before its source
// went never writes that copy again: on resume the copy and the source are
// both checked against the record. The source goes only when both still
// hold what was verified; a changed source stays beside the verified copy;
// only a copy that lost it is made again from a source that has it; and
// when neither has it, both stay. Without hashing, the record's size tells,
// and where a source and a copy of that size differ, only the numbers
// recorded of the copy tell which one changed: without them both stay, and
// neither is said verified. A source that cannot be read is said so.
TEST(CopyJobDriverTest, AResumedMoveNeverWritesOverTheCopyItVerified) {
  const std::string kOriginal = "evidence";
  const std::string kSourceChanged = "it no longer holds what this job copied and verified, so the verified copy "
                                     "stays as it was";
  const std::string kNeither =
      "Neither the copy nor the source holds what this job verified any more: both were kept as they are";
  const std::string kDisagree =
      "The copy and the source no longer hold the same bytes, and no digest was recorded to tell which of them "
      "still holds what this job copied: both were kept as they are";
  const std::string kUnreadable = "it could not be read to check it against what this job copied and verified, so "
                                  "the verified copy stays as it was: " + vesk::testing::os_text(EIO);
  struct Row {
    const char* name;
    HashMode hashing;
    std::optional<std::string> source_now;  // none: as copied
    std::optional<std::string> copy_now;    // none: as copied; "": gone
    bool moved;                             // the source went, the copy is the original
    std::string move_error = {};            // a Source kept result, verified, no error
    std::string error = {};                 // a failed result, not verified
    bool stamped = false;                   // the copy's numbers recorded once verified
    bool source_unreadable = false;
  };
  const std::vector<Row> rows{
      {"hashed, neither changed", HashMode::Full, {}, {}, true},
      {"hashed, source changed", HashMode::Full, "EVIDENCE", {}, false, kSourceChanged},
      {"hashed, copy changed", HashMode::Full, {}, "EVIDENCE", true},
      {"hashed, copy gone", HashMode::Full, {}, "", true},
      {"hashed, both changed", HashMode::Full, "EVIDENCE", "EVIDENCE", false, {}, kNeither},
      {"hashed, the source unreadable", HashMode::Full, {}, {}, false, kUnreadable, {}, false, true},
      {"unhashed, neither changed", HashMode::NoHash, {}, {}, true},
      {"unhashed, source changed", HashMode::NoHash, "EVIDENCE", {}, false, {}, kDisagree},
      {"unhashed, source changed, the copy's numbers recorded", HashMode::NoHash, "EVIDENCE", {}, false,
       kSourceChanged, {}, true},
      {"unhashed, copy resized", HashMode::NoHash, {}, "tampered evidence", true},
      {"unhashed, copy changed, same size", HashMode::NoHash, {}, "EVIDENCE", false, {}, kDisagree},
      {"unhashed, copy changed, same size, its numbers recorded", HashMode::NoHash, {}, "EVIDENCE", false, {},
       kDisagree, true},
      {"unhashed, both resized", HashMode::NoHash, "tampered source", "tampered evidence", false, {}, kNeither},
      {"unhashed, the source unreadable", HashMode::NoHash, {}, {}, false, kUnreadable, {}, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunFixture fx;
    const stdfs::path s = fx.src / "s";
    write_tree(s, {{"a.txt", kOriginal}});
    const stdfs::path dest = fx.dst / "s" / "a.txt";
    auto in = fx.input({s}, ConflictMode::Skip, true, row.hashing);
    std::string id;
    {
      auto journal = fx.new_job(in);
      id = journal.id;
      stdfs::create_directories(dest.parent_path());
      job::record_started(journal, s / "a.txt", dest, job::SyncJournal::No);
      stdfs::copy_file(s / "a.txt", dest);
      FileCopyResult r;
      r.source_path = (s / "a.txt").native();
      r.dest_path = dest.native();
      r.file_size = kOriginal.size();
      r.src_hash = r.dest_hash = row.hashing == HashMode::Full
                                     ? vesk::testing::one_shot_digest(HashAlgorithm::Sha256, kOriginal)
                                     : std::string(kNoDigest);
      r.verified = true;
      if (row.stamped) {
        const auto info = fx.services.fs.stat(dest, platform::LinkMode::NoFollow);
        ASSERT_TRUE(info.has_value());
        r.dest_stamp = CopyStamp{info->inode, info->size, info->changed.seconds, info->changed.nanoseconds};
      }
      job::record_file_result(journal, r);
    }  // killed before the source went: no session end
    if (row.source_now) vesk::testing::write_file(s / "a.txt", *row.source_now);
    if (row.copy_now && row.copy_now->empty()) {
      stdfs::remove(dest);
    } else if (row.copy_now) {
      vesk::testing::write_file(dest, *row.copy_now);
    }
    std::optional<job::JobJournal> journal(fx.reopen_job(id));
    in.journal = &*journal;
    // The check reads the copy first, then the source.
    vesk::testing::FaultInjectingFileSystem faults(fx.services.fs);
    if (row.source_unreadable) faults.fail(vesk::testing::FaultInjectingFileSystem::Op::OpenUnbuffered, EIO, 2);
    const CopyServices services{faults, fx.terminal, console::BarsDrawing::Off};
    auto run = copy_job_driver(services, in);
    ASSERT_TRUE(run.has_value()) << engine_error_text(run.error());
    EXPECT_EQ(run->outcome, CopyOutcome::completed());
    const FileCopyResult* r = result_for(*run, s / "a.txt");
    ASSERT_NE(r, nullptr);
    if (row.moved) {
      EXPECT_TRUE(r->verified && r->moved && !r->error && !r->move_error);
      EXPECT_FALSE(present(s / "a.txt"));
      EXPECT_EQ(vesk::testing::read_file(dest), kOriginal);
      continue;
    }
    EXPECT_FALSE(r->moved);
    EXPECT_EQ(vesk::testing::read_file(s / "a.txt"), row.source_now.value_or(kOriginal));
    EXPECT_EQ(vesk::testing::read_file(dest), row.copy_now.value_or(kOriginal))
        << "what the copy holds is never written over";
    if (!row.move_error.empty()) {
      EXPECT_TRUE(r->verified && !r->error) << r->error.value_or("");
      EXPECT_EQ(r->move_error.value_or(""), row.move_error);
    } else {
      EXPECT_FALSE(r->verified);
      EXPECT_EQ(r->error.value_or(""), row.error);
      // A later resume finds the Started record and a failed result: the
      // copy, which may be the only one of the file, is still not written
      // over with other bytes the source holds now.
      journal.reset();
      auto again = fx.reopen_job(id);
      in.journal = &again;
      ASSERT_TRUE(copy_job_driver(fx.services, in).has_value());
      EXPECT_EQ(vesk::testing::read_file(dest), row.copy_now.value_or(kOriginal)) << "written over by a later resume";
    }
  }
}

// A move killed after its copy was recorded verified, and before its source
// went, finds on resume a link where the source was, leading to another
// file with the verified bytes: in place of the source's folder, at the
// source's own path (for a copy since damaged too, and for a record that
// says moved), or in place of the source folder the job moved from. Nothing
// is read through a link or removed: the result keeps the source and says
// why, the copy is never made again from the link's target, and a source
// root that is not the folder the job recorded refuses the resume.
TEST(CopyJobDriverTest, AResumedMoveReadsAndRemovesNoSourceThroughALink) {
  const std::string kOriginal = "evidence";
  enum class Link { InPlaceOfItsFolder, AtItsPath, InPlaceOfTheSourceRoot };
  struct Row {
    const char* name;
    Link link;
    bool copy_damaged;
    bool recorded_moved;
  };
  for (const Row& row : {Row{"a link in place of its folder", Link::InPlaceOfItsFolder, false, false},
                         Row{"a link at its path", Link::AtItsPath, false, false},
                         Row{"a link at its path, the copy damaged", Link::AtItsPath, true, false},
                         Row{"a link at the path of a file recorded moved", Link::AtItsPath, false, true},
                         Row{"a link in place of the source root", Link::InPlaceOfTheSourceRoot, false, false}}) {
    SCOPED_TRACE(row.name);
    RunFixture fx;
    const stdfs::path s = fx.src / "s";
    const stdfs::path source = s / "d" / "a.txt";
    const stdfs::path outside = fx.tmp / "outside";
    const Tree others{{"d/a.txt", kOriginal}, {"other.txt", "not the job's"}};
    write_tree(s, {{"d/a.txt", kOriginal}});
    write_tree(outside, others);
    const stdfs::path dest = fx.dst / "s" / "d" / "a.txt";
    auto in = fx.input({s}, ConflictMode::Skip, true);
    std::string id;
    {
      auto journal = fx.new_job(in);
      id = journal.id;
      auto held = platform::posix_file_system().open_folder(s);
      ASSERT_TRUE(held.has_value());
      ASSERT_TRUE(job::record_source_root(journal, s, job::folder_identity((*held)->info(), (*held)->drive_identity()))
                      .has_value());
      stdfs::create_directories(dest.parent_path());
      job::record_started(journal, source, dest, job::SyncJournal::No);
      stdfs::copy_file(source, dest);
      FileCopyResult r;
      r.source_path = source.native();
      r.dest_path = dest.native();
      r.file_size = kOriginal.size();
      r.src_hash = r.dest_hash = vesk::testing::one_shot_digest(HashAlgorithm::Sha256, kOriginal);
      r.verified = true;
      r.moved = row.recorded_moved;
      job::record_file_result(journal, r);
    }  // killed before the source went: no session end
    stdfs::path link_at;
    switch (row.link) {
      case Link::InPlaceOfItsFolder:
        link_at = s / "d";
        stdfs::rename(link_at, s / "d.real");
        stdfs::create_directory_symlink(outside / "d", link_at);
        break;
      case Link::AtItsPath:
        link_at = source;
        stdfs::rename(source, s / "d" / "a.real");
        stdfs::create_symlink(outside / "d" / "a.txt", link_at);
        break;
      case Link::InPlaceOfTheSourceRoot:
        link_at = s;
        stdfs::rename(s, fx.src / "s.real");
        stdfs::create_directory_symlink(outside, s);
        break;
    }
    if (row.copy_damaged) vesk::testing::write_file(dest, "EVIDENCE");
    const std::string copy_before = read_file(dest);
    auto journal = fx.reopen_job(id);
    in.journal = &journal;
    auto run = copy_job_driver(fx.services, in);
    EXPECT_EQ(read_tree(outside), others) << "nothing outside the job's source is read or removed";
    EXPECT_TRUE(stdfs::is_symlink(link_at));
    EXPECT_EQ(read_file(dest), copy_before) << "the verified copy is never made again through the link";
    EXPECT_FALSE(present(fx.dst / "s" / "other.txt"));
    if (row.link == Link::InPlaceOfTheSourceRoot) {
      ASSERT_FALSE(run.has_value());
      EXPECT_EQ(engine_error_text(run.error()),
                "Failed to copy file: the source " + path_display(s) +
                    " is not the folder this job moved from: a link stands there; "
                "nothing of it was read or removed");
      continue;
    }
    ASSERT_TRUE(run.has_value()) << engine_error_text(run.error());
    const FileCopyResult* r = result_for(*run, source);
    ASSERT_NE(r, nullptr);
    if (row.recorded_moved) {
      EXPECT_TRUE(r->verified && r->moved && !r->error && !r->move_error) << "the earlier result stands";
      continue;
    }
    EXPECT_FALSE(r->moved);
    if (row.copy_damaged) {
      EXPECT_FALSE(r->verified);
      EXPECT_TRUE(r->error.has_value());
      continue;
    }
    EXPECT_TRUE(r->verified && !r->error) << r->error.value_or("");
    EXPECT_EQ(r->move_error, "a link stands at " + path_display(link_at) + ": nothing is read through it or removed");
  }
}

// A move whose rename a cut split (a FAT drive wrote the old entry's
// removal and not the new entry) leaves its Started record and the file in
// neither folder: the resume reports it failed, saying where it looked,
// and every source is in the job's results once.
TEST(CopyJobDriverTest, AStartedFileAtNeitherPlaceIsAFailedResultOfTheResume) {
  RunFixture fx;
  const stdfs::path s = fx.src / "s";
  write_tree(s, {{"lost.txt", "split"}, {"kept.txt", "moved"}});
  auto in = fx.input({s}, ConflictMode::Skip, true);
  std::string id;
  {
    auto journal = fx.new_job(in);
    id = journal.id;
    job::record_move_started(journal, s / "lost.txt", fx.dst / "s" / "lost.txt", job::SyncJournal::Yes);
    stdfs::remove(s / "lost.txt");
  }  // the power goes: no session end
  auto journal = fx.reopen_job(id);
  in.journal = &journal;
  auto run = copy_job_driver(fx.services, in);
  ASSERT_TRUE(run.has_value());
  const FileCopyResult* lost = result_for(*run, s / "lost.txt");
  ASSERT_NE(lost, nullptr) << "a started file is dropped from the results";
  EXPECT_FALSE(lost->verified || lost->moved);
  EXPECT_EQ(lost->error, "The file is at neither its source " + (s / "lost.txt").string() +
                             " nor its destination " + (fx.dst / "s" / "lost.txt").string() + " after the interruption");
  const FileCopyResult* kept = result_for(*run, s / "kept.txt");
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(kept->verified && kept->moved && !kept->error);
  job::end_session(journal, JobStatus::Completed, std::nullopt);
  EXPECT_EQ(job::merge_previous_results(journal, run->results, run->not_attempted).size(), 2u);
}

// Without hashing, a move killed after its rename is checked on resume
// against the size journaled before the rename: a file cut short since is
// not claimed moved and verified.
TEST(CopyJobDriverTest, AnUnhashedMoveCutAfterItsRenameIsCheckedAgainstTheJournaledSize) {
  RunFixture fx;
  const stdfs::path s = fx.src / "s";
  write_tree(s, {{"a.txt", "renamed"}});
  auto in = fx.input({s}, ConflictMode::Skip, true, HashMode::NoHash);
  const stdfs::path dest = fx.dst / "s" / "a.txt";
  std::string id;
  {
    auto journal = fx.new_job(in);
    id = journal.id;
    stdfs::create_directories(dest.parent_path());
    job::record_move_started(journal, s / "a.txt", dest, job::SyncJournal::Yes,
                             job::BeforeRename{std::string(kNoDigest), 7});
    stdfs::rename(s / "a.txt", dest);
  }  // killed before the result: no session end
  vesk::testing::write_file(dest, "ren");
  auto journal = fx.reopen_job(id);
  in.journal = &journal;
  auto run = copy_job_driver(fx.services, in);
  ASSERT_TRUE(run.has_value());
  const FileCopyResult* r = result_for(*run, s / "a.txt");
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(r->verified);
  EXPECT_EQ(r->error, "The file at the destination no longer has the size recorded for it before its source was "
                      "removed");
}

// Another file standing where a moved source was is not the job's: a
// resume leaves it there and keeps the moved file's copy, the only one left,
// with its result.
TEST(CopyJobDriverTest, AnotherFileWhereAMovedSourceWasIsLeftAlone) {
  for (const char* newcomer : {"another file", "moved!!!!"}) {  // another size; the same size
    SCOPED_TRACE(newcomer);
    RunFixture fx;
    const stdfs::path s = fx.src / "s";
    write_tree(s, {{"e.txt", "moved"}, {"f.txt", "left"}});
    auto in = fx.input({s}, ConflictMode::Skip, true);
    std::string id;
    {
      auto journal = fx.new_job(in);
      id = journal.id;
      stdfs::create_directories(fx.dst / "s");
      FileCopyResult r;
      r.source_path = (s / "e.txt").native();
      r.dest_path = (fx.dst / "s" / "e.txt").native();
      r.file_size = 5;
      r.src_hash = r.dest_hash = vesk::testing::one_shot_digest(HashAlgorithm::Sha256, "moved");
      r.verified = r.moved = true;
      stdfs::rename(s / "e.txt", fx.dst / "s" / "e.txt");
      job::record_file_result(journal, r);
    }  // the process dies: no session end
    vesk::testing::write_file(s / "e.txt", newcomer);
    auto journal = fx.reopen_job(id);
    in.journal = &journal;
    auto run = copy_job_driver(fx.services, in);
    ASSERT_TRUE(run.has_value());
    const FileCopyResult* r = result_for(*run, s / "e.txt");
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->verified && r->moved && !r->error);
    EXPECT_EQ(read_tree(fx.dst / "s"), (Tree{{"e.txt", "moved"}, {"f.txt", "left"}}));
    EXPECT_EQ(read_tree(s), (Tree{{"e.txt", newcomer}}));
  }
}

// A done result whose copy a power cut took away (a journal of an older
// version claimed files before they were durable) is copied again on resume,
// into the same destination.
TEST(CopyJobDriverTest, ADoneFileWhoseCopyIsGoneIsCopiedAgainOnResume) {
  RunFixture fx;
  const stdfs::path s = fx.src / "s";
  const Tree tree{{"a.txt", "evidence"}, {"b.txt", "more"}, {"c.txt", "kept"}};
  write_tree(s, tree);
  auto in = fx.input({s});
  std::string id;
  {
    auto journal = fx.new_job(in);
    id = journal.id;
    in.journal = &journal;
    ASSERT_TRUE(copy_job_driver(fx.services, in).has_value());
  }  // the power goes: no session end
  vesk::testing::write_file(fx.dst / "s" / "a.txt", "");
  stdfs::remove(fx.dst / "s" / "b.txt");
  auto journal = fx.reopen_job(id);
  in.journal = &journal;
  auto run = copy_job_driver(fx.services, in);
  ASSERT_TRUE(run.has_value());
  ASSERT_EQ(run->results.size(), 3u);
  for (const auto& r : run->results) EXPECT_TRUE(r.verified && !r.error) << r.source_path;
  EXPECT_EQ(read_tree(fx.dst / "s"), tree);
}

// A file system that runs `swap` once, at the first write, copy or rename
// into a path below `below`, whether made by path or from a held folder of
// `root`, just before it is made: a link put on the way after the run
// looked.
class SwapAtWriteFileSystem : public vesk::testing::ForwardingFileSystem {
 public:
  SwapAtWriteFileSystem(platform::FileSystem& base, stdfs::path root, stdfs::path below, std::function<void()> swap)
      : ForwardingFileSystem(base), root_(std::move(root)), below_(std::move(below)), swap_(std::move(swap)) {}

  platform::OsResult<std::unique_ptr<platform::WritableFile>> open_write(const stdfs::path& p,
                                                                         platform::CreateMode mode) override {
    at_write(p);
    return base().open_write(p, mode);
  }
  platform::OsResult<platform::CopyEnded> copy_file(const stdfs::path& from, const stdfs::path& to,
                                                    const std::function<bool()>& stop,
                                                    platform::CopySync sync) override {
    at_write(to);
    return base().copy_file(from, to, stop, sync);
  }
  platform::OsResult<void> rename(const stdfs::path& from, const stdfs::path& to, platform::RenameMode mode) override {
    at_write(to);
    return base().rename(from, to, mode);
  }
  platform::OsResult<std::unique_ptr<platform::Folder>> open_folder(const stdfs::path& p) override {
    VESK_ASSIGN_OR_RETURN(auto folder, base().open_folder(p));
    return std::unique_ptr<platform::Folder>(new SwappingFolder(std::move(folder), *this, p));
  }
  // The check's read of a file below `below`, when swapped there instead:
  // the moment a moved file has arrived and is not yet checked (from a held
  // folder: once the file is open for the check).
  platform::OsResult<std::unique_ptr<platform::UnbufferedFile>> open_unbuffered(const stdfs::path& p) override {
    if (at_check_) swap_below(p);
    return base().open_unbuffered(p);
  }
  void swap_at_the_check() { at_check_ = true; }

 private:
  class SwappingFolder final : public vesk::testing::ForwardingFolder {
   public:
    SwappingFolder(std::unique_ptr<platform::Folder> base, SwapAtWriteFileSystem& fs, stdfs::path path)
        : ForwardingFolder(std::move(base)), fs_(fs), path_(std::move(path)) {}
    platform::OsResult<std::unique_ptr<platform::WritableFile>> open_write_beneath(
        const stdfs::path& relative, platform::CreateMode mode) override {
      fs_.at_write(path_ / relative);
      return ForwardingFolder::open_write_beneath(relative, mode);
    }
    platform::OsResult<platform::CopyEnded> copy_file_beneath(const stdfs::path& from, const stdfs::path& relative,
                                                              const std::function<bool()>& stop,
                                                              platform::CopySync sync) override {
      fs_.at_write(path_ / relative);
      return ForwardingFolder::copy_file_beneath(from, relative, stop, sync);
    }
    platform::OsResult<void> rename_beneath(const stdfs::path& from, const stdfs::path& relative,
                                            platform::RenameMode mode) override {
      fs_.at_write(path_ / relative);
      return ForwardingFolder::rename_beneath(from, relative, mode);
    }
    platform::OsResult<std::unique_ptr<platform::UnbufferedFile>> open_unbuffered_beneath(
        const stdfs::path& relative) override {
      auto opened = ForwardingFolder::open_unbuffered_beneath(relative);
      if (fs_.at_check_) fs_.swap_below(path_ / relative);
      return opened;
    }

   private:
    SwapAtWriteFileSystem& fs_;
    stdfs::path path_;  // where it was opened
  };

  void at_write(const stdfs::path& p) {
    if (!at_check_) swap_below(p);
  }
  void swap_below(const stdfs::path& p) {
    if (plain_path_below(p, below_)) std::call_once(swapped_, swap_);
  }

  stdfs::path root_;
  stdfs::path below_;
  std::function<void()> swap_;
  std::once_flag swapped_;
  bool at_check_ = false;
};

// Makes the job of `in` as a run that died while writing `d`, a folder of
// the copy of `s`, left it: the destination accepted and its identity
// recorded, its folders recorded as made, and d/1 Started; `more` adds what
// else that run left. Answers the job's id.
std::string job_that_died_in(RunFixture& fx, const CopyJobInput& in, platform::FileSystem& fs, const stdfs::path& s,
                             const stdfs::path& d, const std::function<void(job::JobJournal&)>& more = {}) {
  auto journal = fx.new_job(in);
  stdfs::create_directories(d);
  EXPECT_TRUE(job::accept_destination(journal, fs).has_value());
  EXPECT_TRUE(job::record_preexisting(journal, SourceKind::Local, {}).has_value());
  job::record_created_dirs(journal, {fx.dst / "s", d});
  EXPECT_FALSE(job::record_started(journal, s / "d" / "1", d / "1", job::SyncJournal::Yes).has_value());
  if (more) more(journal);
  return journal.id;
}

// Resumes the job `id` of `in` through `fs`, its destination held.
Result<CopyRunResult> resume_holding_the_destination(RunFixture& fx, CopyJobInput in, platform::FileSystem& fs,
                                                     const std::string& id) {
  auto journal = job::open_job(fs, fx.jobs(), id);
  if (!journal) return unexpected(journal.error());
  job::begin_session(*journal);
  EXPECT_NE(journal->destination_folder, nullptr);
  in.journal = &*journal;
  CopyServices services{fs, fx.terminal, console::BarsDrawing::Off};
  return copy_job_driver(services, in);
}

// A killed run left a folder of its destination that a link to another
// folder replaces, holding files of the same names: before the resume
// looks, or just as it writes there. The paths its journal names there (a
// Started destination, a done file to redo, the crash rule's planned path)
// are never written through the link, and the other folder is untouched.
// Put there before the resume, the link fails each of those files, naming
// it, and the rest of the job goes on; put there once the resume holds the
// folder, it leads nowhere: the files go into the folder held, moved aside.
TEST(CopyJobDriverTest, AResumeWritesNothingThroughALinkBelowTheDestination) {
  enum class Swap { BeforeTheResume, AtTheWrite };
  struct Row {
    const char* name;
    HashMode hashing;
    bool moving;
  };
  for (const Swap when : {Swap::BeforeTheResume, Swap::AtTheWrite}) {
    for (const Row& row : {Row{"hashed copy", HashMode::Full, false}, Row{"system copy", HashMode::NoHash, false},
                           Row{"move", HashMode::Full, true}}) {
      SCOPED_TRACE(std::string(row.name) + (when == Swap::AtTheWrite ? ", swapped at the write" : ""));
      RunFixture fx;
      const stdfs::path s = fx.src / "s";
      const stdfs::path victim = fx.tmp / "victim";
      const Tree sources{{"d/1", "ours 1"}, {"d/2", "ours 2"}, {"d/3", "ours 3"}, {"top.txt", "ours top"}};
      const Tree evidence{{"1", "evidence!"}, {"2", "evidence!"}, {"3", "evidence!"}};
      write_tree(s, sources);
      write_tree(victim, evidence);
      auto in = fx.input({s}, ConflictMode::Skip, row.moving, row.hashing);
      const stdfs::path d = fx.dst / "s" / "d";
      const auto swap = [&] {
        stdfs::rename(d, fx.dst / "s" / "d.real");
        stdfs::create_directory_symlink(victim, d);
      };
      SwapAtWriteFileSystem fs(platform::posix_file_system(), fx.dst, d,
                               when == Swap::AtTheWrite ? std::function<void()>(swap) : [] {});
      const std::string id = job_that_died_in(fx, in, fs, s, d, [&](job::JobJournal& journal) {
        vesk::testing::write_file(d / "1", "ou");
        FileCopyResult done;
        done.source_path = s / "d" / "2";
        done.dest_path = d / "2";
        done.file_size = 6;
        done.src_hash = done.dest_hash = row.hashing == HashMode::Full
                                             ? vesk::testing::one_shot_digest(HashAlgorithm::Sha256, "ours 2")
                                             : std::string(kNoDigest);
        done.verified = true;
        job::record_file_result(journal, done);
        // A power cut took part of the done file, and d/3 was being written
        // when the process died, before its Started record was durable.
        vesk::testing::write_file(d / "2", "ours");
        vesk::testing::write_file(d / "3", "ou");
      });  // the process dies: no session end, nothing recorded of d/3
      if (when == Swap::BeforeTheResume) swap();

      auto run = resume_holding_the_destination(fx, in, fs, id);
      ASSERT_TRUE(run.has_value()) << engine_error_text(run.error());
      EXPECT_EQ(read_tree(victim), evidence);
      if (when == Swap::AtTheWrite) {
        EXPECT_EQ(read_tree(fx.dst / "s" / "d.real"), (Tree{{"1", "ours 1"}, {"2", "ours 2"}, {"3", "ours 3"}}));
        for (const auto& [name, content] : sources) {
          const FileCopyResult* r = result_for(*run, s / name);
          ASSERT_NE(r, nullptr) << name;
          EXPECT_TRUE(r->verified && !r->error) << name << ": " << r->error.value_or("");
          EXPECT_EQ(present(s / name), !row.moving) << name;
        }
        continue;
      }
      EXPECT_EQ(read_tree(fx.dst / "s" / "d.real"), (Tree{{"1", "ou"}, {"2", "ours"}, {"3", "ou"}}));
      for (const char* name : {"d/1", "d/2", "d/3"}) {
        const FileCopyResult* r = result_for(*run, s / name);
        ASSERT_NE(r, nullptr) << name;
        ASSERT_TRUE(r->error.has_value()) << name;
        EXPECT_NE(r->error->find("a link stands at " + path_display(d)), std::string::npos) << *r->error;
        EXPECT_FALSE(r->verified || r->moved) << name;
        EXPECT_TRUE(present(s / name)) << name << ": its source stays";
      }
      const FileCopyResult* top = result_for(*run, s / "top.txt");
      ASSERT_NE(top, nullptr);
      EXPECT_FALSE(top->error.has_value()) << *top->error;
      EXPECT_EQ(vesk::testing::read_file(fx.dst / "s" / "top.txt"), "ours top");
    }
  }
}

// A resumed move renamed its file into a held destination folder, and a
// link to another folder holding a file of the same name took that folder's
// place before the check: the check reads the moved file from the held
// folder (damaged on the drive here, so that it fails), and the way back to
// the source goes from the held folder too: the moved file goes back to its
// source from the folder it is in, and the other folder's file stays where
// it is.
TEST(CopyJobDriverTest, AMovedFileGoesBackToItsSourceOnlyFromTheHeldFolder) {
  RunFixture fx;
  const stdfs::path s = fx.src / "s";
  const stdfs::path victim = fx.tmp / "victim";
  write_tree(s, {{"d/1", "ours 1"}});
  const Tree evidence{{"1", "evidence!"}};
  write_tree(victim, evidence);
  auto in = fx.input({s}, ConflictMode::Skip, true, HashMode::Full);
  const stdfs::path d = fx.dst / "s" / "d";
  vesk::testing::FlippingFileSystem damaged(platform::posix_file_system());
  SwapAtWriteFileSystem fs(damaged, fx.dst, d, [&] {
    stdfs::rename(d, fx.dst / "s" / "d.real");
    stdfs::create_directory_symlink(victim, d);
  });
  fs.swap_at_the_check();
  // The process dies before the rename.
  const std::string id = job_that_died_in(fx, in, fs, s, d);
  auto run = resume_holding_the_destination(fx, in, fs, id);
  ASSERT_TRUE(run.has_value()) << engine_error_text(run.error());
  EXPECT_EQ(read_tree(victim), evidence);
  EXPECT_EQ(read_file(s / "d" / "1"), "ours 1");
  EXPECT_EQ(read_tree(fx.dst / "s" / "d.real"), Tree{});
  const FileCopyResult* r = result_for(*run, s / "d" / "1");
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(r->verified || r->moved || r->move_error);
  EXPECT_EQ(r->error, "Hash mismatch!");
}

// Runs `in` as a first run through `fs`, with a new job.
Result<CopyRunResult> first_run(RunFixture& fx, CopyJobInput in, platform::FileSystem& fs) {
  auto journal = fx.new_job(in);
  in.journal = &journal;
  CopyServices services{fs, fx.terminal, console::BarsDrawing::Off};
  return copy_job_driver(services, in);
}

// A file system that lets a test act at the exact call where a move's
// source is looked at, renamed or removed, by path or from a held folder:
// `act` gets the call and the path it is made for, just before it is made.
// With `renames_refused`, every rename from a held folder fails with EXDEV,
// so that a move within one volume copies and then removes its source.
class SourceActingFileSystem : public vesk::testing::ForwardingFileSystem {
 public:
  enum class Call { Look, Rename, Remove };
  SourceActingFileSystem(platform::FileSystem& base, std::function<void(Call, const stdfs::path&)> act,
                         bool renames_refused)
      : ForwardingFileSystem(base), act_(std::move(act)), renames_refused_(renames_refused) {}

  platform::OsResult<void> remove_file(const stdfs::path& p) override {
    act_(Call::Remove, p);
    return base().remove_file(p);
  }
  platform::OsResult<std::unique_ptr<platform::Folder>> open_folder(const stdfs::path& p) override {
    VESK_ASSIGN_OR_RETURN(auto folder, base().open_folder(p));
    return std::unique_ptr<platform::Folder>(new ActingFolder(std::move(folder), *this, p));
  }

 private:
  class ActingFolder final : public vesk::testing::ForwardingFolder {
   public:
    ActingFolder(std::unique_ptr<platform::Folder> base, SourceActingFileSystem& fs, stdfs::path path)
        : ForwardingFolder(std::move(base)), fs_(fs), path_(std::move(path)) {}
    platform::OsResult<platform::FileInfo> stat_beneath(const stdfs::path& relative) override {
      fs_.act_(Call::Look, path_ / relative);
      return ForwardingFolder::stat_beneath(relative);
    }
    platform::OsResult<void> rename_beneath(const stdfs::path& from, const stdfs::path& relative,
                                            platform::RenameMode mode) override {
      if (fs_.renames_refused_) return OsError{EXDEV};
      fs_.act_(Call::Rename, from);
      return ForwardingFolder::rename_beneath(from, relative, mode);
    }
    platform::OsResult<void> remove_beneath(const stdfs::path& relative, platform::RemoveScope scope) override {
      if (scope == platform::RemoveScope::File) fs_.act_(Call::Remove, path_ / relative);
      return ForwardingFolder::remove_beneath(relative, scope);
    }

   private:
    SourceActingFileSystem& fs_;
    stdfs::path path_;  // where it was opened
  };

  std::function<void(Call, const stdfs::path&)> act_;
  bool renames_refused_;
};

// A move whose source folder is swapped for a link to another folder holding
// files of the same names and bytes, or whose file has another renamed over
// its name, between the read and the removal: only the very file read and
// verified goes, from the folder held since the walk, and the other
// folder's files stay. Swapped at the rename of a move within one volume,
// the other folder's file that the path led to goes back, and the file is
// then copied from the held folder. A file renamed over the source's name
// after the verification is not removed: the source is kept, saying why.
TEST(CopyJobDriverTest, AMoveRemovesOnlyTheVeryFileItReadFromTheFolderItHeld) {
  using Call = SourceActingFileSystem::Call;
  enum class Act { SwapFolderAtRemoval, SwapFolderAtRename, RenameOverAfterVerification };
  struct Row {
    const char* name;
    Act act;
    bool renames_refused;
  };
  for (const Row& row : {Row{"folder swapped at the removal", Act::SwapFolderAtRemoval, true},
                         Row{"folder swapped at the rename", Act::SwapFolderAtRename, false},
                         Row{"another file renamed over the name", Act::RenameOverAfterVerification, true}})
  for (const HashMode hashing : {HashMode::Full, HashMode::NoHash}) {
    SCOPED_TRACE(std::string(row.name) + (hashing == HashMode::Full ? ", hashed" : ", unhashed"));
    RunFixture fx;
    const stdfs::path s = fx.src / "s";
    const stdfs::path d = s / "d";
    const stdfs::path victim = fx.tmp / "victim";
    const Tree evidence{{"1", "ours 1"}, {"2", "ours 2"}};
    write_tree(d, evidence);
    write_tree(victim, evidence);
    vesk::testing::write_file(fx.tmp / "intruder", "intruder");
    std::once_flag once;
    std::optional<stdfs::path> renamed_over;
    const auto act = [&](Call call, const stdfs::path& p) {
      if (!plain_path_below(p, d)) return;
      switch (row.act) {
        case Act::SwapFolderAtRemoval:
        case Act::SwapFolderAtRename:
          if (call != (row.act == Act::SwapFolderAtRemoval ? Call::Remove : Call::Rename)) return;
          std::call_once(once, [&] {
            stdfs::rename(d, s / "d.real");
            stdfs::create_directory_symlink(victim, d);
          });
          return;
        case Act::RenameOverAfterVerification:
          // The look that precedes the removal comes after the copy's check.
          if (call != Call::Look || !stdfs::exists(fx.dst / "s" / "d" / p.filename())) return;
          std::call_once(once, [&] {
            stdfs::rename(fx.tmp / "intruder", p);
            renamed_over = p;
          });
          return;
      }
    };
    SourceActingFileSystem fs(platform::posix_file_system(), act, row.renames_refused);
    auto run = first_run(fx, fx.input({s}, ConflictMode::Skip, true, hashing), fs);
    ASSERT_TRUE(run.has_value()) << engine_error_text(run.error());
    EXPECT_EQ(read_tree(victim), evidence) << "no file of the other folder goes";
    EXPECT_EQ(read_tree(fx.dst / "s" / "d"), evidence);
    for (const char* name : {"1", "2"}) {
      const FileCopyResult* r = result_for(*run, d / name);
      ASSERT_NE(r, nullptr) << name;
      EXPECT_TRUE(r->verified && !r->error) << name << ": " << r->error.value_or("");
      if (renamed_over && path_equal(*renamed_over, d / name)) {
        EXPECT_FALSE(r->moved);
        EXPECT_EQ(r->move_error,
                  "the source was kept because its name no longer leads to the file this job read and verified");
        EXPECT_EQ(read_file(d / name), "intruder");
      } else {
        EXPECT_TRUE(r->moved && !r->move_error) << name << ": " << r->move_error.value_or("");
      }
    }
    if (row.act == Act::RenameOverAfterVerification) {
      ASSERT_TRUE(renamed_over.has_value());
    } else {
      EXPECT_EQ(read_tree(s / "d.real"), Tree{}) << "the files read went from the folder held";
    }
  }
}

// The numbers a verified copy records are those its file has on the drive
// once the run is done with it, however it got there: a later session in a
// folder it cannot confirm takes the file by them.
TEST(CopyJobDriverTest, EveryVerifiedCopyRecordsTheNumbersItsFileKeeps) {
  struct Row {
    const char* name;
    bool moving;
    HashMode hashing;
    bool renames_refused;
  };
  for (const Row& row : {Row{"copied, hashed", false, HashMode::Full, false},
                         Row{"copied, unhashed", false, HashMode::NoHash, false},
                         Row{"moved by rename, hashed", true, HashMode::Full, false},
                         Row{"moved by rename, unhashed", true, HashMode::NoHash, false},
                         Row{"moved by copy, hashed", true, HashMode::Full, true},
                         Row{"moved by copy, unhashed", true, HashMode::NoHash, true}}) {
    SCOPED_TRACE(row.name);
    RunFixture fx;
    const stdfs::path s = fx.src / "s";
    write_tree(s, {{"a.txt", "first"}, {"d/b.txt", "second"}});
    SourceActingFileSystem fs(platform::posix_file_system(), [](auto, const stdfs::path&) {}, row.renames_refused);
    auto run = first_run(fx, fx.input({s}, ConflictMode::Skip, row.moving, row.hashing), fs);
    ASSERT_TRUE(run.has_value()) << engine_error_text(run.error());
    ASSERT_EQ(run->results.size(), 2U);
    for (const FileCopyResult& r : run->results) {
      EXPECT_TRUE(r.verified && !r.error) << r.source_path << ": " << r.error.value_or("");
      EXPECT_EQ(r.moved, row.moving) << r.source_path;
      ASSERT_TRUE(r.dest_stamp.has_value()) << r.source_path;
      struct stat st{};
      ASSERT_EQ(::lstat(r.dest_path.c_str(), &st), 0) << r.dest_path;
      EXPECT_EQ(*r.dest_stamp, (CopyStamp{st.st_ino, static_cast<std::uint64_t>(st.st_size), st.st_ctim.tv_sec,
                                          static_cast<std::int32_t>(st.st_ctim.tv_nsec)}))
          << r.dest_path;
    }
  }
}

// Whether a folder can be bound on another here; why not when it cannot.
std::optional<std::string> bind_mounts_refused(const stdfs::path& tmp) {
  stdfs::create_directories(tmp / "probe-from");
  stdfs::create_directories(tmp / "probe-at");
  const vesk::testing::BindMount probe(tmp / "probe-from", tmp / "probe-at");
  if (probe.mounted()) return std::nullopt;
  return probe.why_not();
}

// A run resolves its destination once and holds it: swapped for a link to
// another folder, for another folder moved into its place, or for another
// folder bound on its path, just as the run writes its first file, it goes
// on writing into the folder it holds, and the other folder, which holds a
// file of the same name, is left as it was. So for a first run and for a
// resume.
TEST(CopyJobDriverTest, ADestinationSwappedDuringTheRunIsNeverWrittenThrough) {
  enum class Swap { Link, Folder, BindMount };
  const std::optional<std::string> no_binding = bind_mounts_refused(vesk::testing::TempDir().path());
  for (const bool resume : {false, true}) {
    for (const Swap swap_for : {Swap::Link, Swap::Folder, Swap::BindMount}) {
      if (swap_for == Swap::BindMount && no_binding) continue;
      SCOPED_TRACE(std::string(resume ? "resume" : "first run") + ", swapped for " +
                   (swap_for == Swap::Link ? "a link" : swap_for == Swap::Folder ? "a folder" : "a bind mount"));
      RunFixture fx;
      const stdfs::path s = fx.src / "s";
      const Tree sources{{"d/1", "ours 1"}, {"d/2", "ours 2"}, {"top.txt", "ours top"}};
      const Tree evidence{{"s/top.txt", "evidence!"}, {"s/d/2", "evidence!"}, {"e.txt", "evidence!"}};
      write_tree(s, sources);
      // The folder's times go to the held copy of it too.
      const auto old_times = stdfs::file_time_type(std::chrono::hours(24 * 365 * 30));
      stdfs::last_write_time(s, old_times);
      const stdfs::path victim = fx.tmp / "victim";
      write_tree(victim, evidence);
      const stdfs::path held = fx.tmp / "dst.held";
      // Where the other folder's files are once it is swapped in.
      const stdfs::path other = swap_for == Swap::Folder ? fx.dst : victim;
      std::optional<vesk::testing::BindMount> bound;
      SwapAtWriteFileSystem fs(platform::posix_file_system(), fx.dst, fx.dst, [&] {
        stdfs::rename(fx.dst, held);
        switch (swap_for) {
          case Swap::Link: stdfs::create_directory_symlink(victim, fx.dst); break;
          case Swap::Folder: stdfs::rename(victim, fx.dst); break;
          case Swap::BindMount:
            stdfs::create_directory(fx.dst);
            bound.emplace(victim, fx.dst);
            ASSERT_TRUE(bound->mounted()) << bound->why_not();
            break;
        }
      });
      auto in = fx.input({s});
      Result<CopyRunResult> run = resume ? resume_holding_the_destination(
                                               fx, in, fs, job_that_died_in(fx, in, fs, s, fx.dst / "s" / "d"))
                                         : first_run(fx, in, fs);
      ASSERT_TRUE(run.has_value()) << engine_error_text(run.error());
      EXPECT_EQ(read_tree(other), evidence);
      EXPECT_NE(stdfs::last_write_time(other / "s"), old_times);
      EXPECT_EQ(read_tree(held / "s"), sources);
      EXPECT_EQ(stdfs::last_write_time(held / "s"), old_times);
      ASSERT_EQ(run->results.size(), sources.size());
      for (const FileCopyResult& r : run->results) {
        EXPECT_TRUE(r.verified && !r.error) << r.source_path << ": " << r.error.value_or("");
      }
    }
  }
  if (no_binding) GTEST_SKIP() << "the bind mount rows need mount rights: " << *no_binding;
}

// Under keep-both, the file a run compares its source with is the one in
// the destination it holds: a destination swapped for a link to a folder
// holding an identical file makes no copy pass as found verified, and the
// numbered name is one that the held folder has free, so that none of its
// files is overwritten.
TEST(CopyJobDriverTest, KeepBothComparesWithTheFileInTheHeldDestination) {
  RunFixture fx;
  const stdfs::path s = fx.src / "s";
  // The larger file goes first, and its write brings the swap.
  write_tree(s, {{"big.txt", "the larger file"}, {"a.txt", "ours"}});
  write_tree(fx.dst / "s", {{"a.txt", "an older file"}, {"a (1).txt", "an older numbered file"}});
  const stdfs::path victim = fx.tmp / "victim";
  const Tree evidence{{"s/a.txt", "ours"}};
  write_tree(victim, evidence);
  const stdfs::path held = fx.tmp / "dst.held";
  SwapAtWriteFileSystem fs(platform::posix_file_system(), fx.dst, fx.dst, [&] {
    stdfs::rename(fx.dst, held);
    stdfs::create_directory_symlink(victim, fx.dst);
  });
  auto run = first_run(fx, fx.input({s}, ConflictMode::KeepBoth, false, HashMode::Full, HashAlgorithm::Sha256,
                                     ThreadSpeed::Slow),
                       fs);
  ASSERT_TRUE(run.has_value()) << engine_error_text(run.error());
  const FileCopyResult* r = result_for(*run, s / "a.txt");
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(r->skipped) << r->skip_reason.value_or("");
  EXPECT_TRUE(r->verified && !r->error) << r->error.value_or("");
  EXPECT_EQ(read_tree(victim), evidence);
  EXPECT_EQ(read_tree(held / "s"),
            (Tree{{"a.txt", "an older file"},
                  {"a (1).txt", "an older numbered file"},
                  {"a (2).txt", "ours"},
                  {"big.txt", "the larger file"}}));
}

// A first run follows a link that stands below its destination as it
// begins, but not one put there while it runs: the folder the run holds
// keeps getting its files where it is now (moved aside), the other folder
// is left as it was, and the rest of the job is written.
TEST(CopyJobDriverTest, AFirstRunWritesNothingThroughALinkPutBelowTheDestinationWhileItRuns) {
  RunFixture fx;
  const stdfs::path s = fx.src / "s";
  write_tree(s, {{"d/1", "ours 1"}, {"d/2", "ours 2"}, {"linked/3", "ours 3"}, {"top.txt", "ours top"}});
  const stdfs::path victim = fx.tmp / "victim";
  const Tree evidence{{"1", "evidence!"}, {"2", "evidence!"}};
  write_tree(victim, evidence);
  // Stood there before the run: followed.
  const stdfs::path before = fx.tmp / "before";
  stdfs::create_directories(before);
  stdfs::create_directories(fx.dst / "s");
  stdfs::create_directory_symlink(before, fx.dst / "s" / "linked");
  const stdfs::path d = fx.dst / "s" / "d";
  SwapAtWriteFileSystem fs(platform::posix_file_system(), fx.dst, d, [&] {
    stdfs::rename(d, fx.dst / "s" / "d.real");
    stdfs::create_directory_symlink(victim, d);
  });
  auto run = first_run(fx, fx.input({s}), fs);
  ASSERT_TRUE(run.has_value()) << engine_error_text(run.error());
  EXPECT_EQ(read_tree(victim), evidence);
  EXPECT_EQ(read_tree(fx.dst / "s" / "d.real"), (Tree{{"1", "ours 1"}, {"2", "ours 2"}}));
  for (const char* name : {"d/1", "d/2", "linked/3", "top.txt"}) {
    const FileCopyResult* r = result_for(*run, s / name);
    ASSERT_NE(r, nullptr) << name;
    EXPECT_TRUE(r->verified && !r->error) << name << ": " << r->error.value_or("");
  }
  EXPECT_EQ(read_file(before / "3"), "ours 3");
  EXPECT_EQ(read_file(fx.dst / "s" / "top.txt"), "ours top");
}

// A file whose attempts fail after the first wrote its destination has that
// partial copy removed from the held folder: a link put in its folder's
// place between the attempts leads to another folder's file of the same
// name, which stays.
TEST(CopyJobDriverTest, AFailedFilesPartialCopyIsRemovedOnlyFromTheHeldFolder) {
  RunFixture fx;
  const stdfs::path s = fx.src / "s";
  write_tree(s, {{"d/1", "ours 1"}});
  const stdfs::path victim = fx.tmp / "victim";
  const Tree evidence{{"1", "evidence!"}};
  write_tree(victim, evidence);
  const stdfs::path d = fx.dst / "s" / "d";
  vesk::testing::FaultInjectingFileSystem fs(platform::posix_file_system());
  fs.fail(vesk::testing::FaultInjectingFileSystem::Op::FileWrite, EIO, 0);
  fx.on_status_line = [&](std::string_view text) {
    if (text != "Retrying 1") return;
    stdfs::rename(d, fx.dst / "s" / "d.real");
    stdfs::create_directory_symlink(victim, d);
  };
  auto run = first_run(fx, fx.input({s}), fs);
  ASSERT_TRUE(run.has_value()) << engine_error_text(run.error());
  const FileCopyResult* r = result_for(*run, s / "d" / "1");
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->error.has_value() && !r->verified);
  EXPECT_EQ(read_tree(victim), evidence);
  EXPECT_EQ(read_file(s / "d" / "1"), "ours 1");
}

// The folder-times pass gives a folder reached through a link that stood
// below the destination as the run began the source folder's times through
// the folder the run holds for it: a link pointed elsewhere meanwhile
// changes no other folder's times.
TEST(CopyJobDriverTest, AFollowedLinkPointedElsewhereMidRunGetsNoFolderTimes) {
  RunFixture fx;
  const stdfs::path s = fx.src / "s";
  write_tree(s, {{"linked/3", "ours 3"}, {"top.txt", "ours top"}});
  const stdfs::path before = fx.tmp / "before";
  const stdfs::path victim = fx.tmp / "victim";
  stdfs::create_directories(before);
  stdfs::create_directories(victim);
  stdfs::create_directories(fx.dst / "s");
  const stdfs::path link = fx.dst / "s" / "linked";
  stdfs::create_directory_symlink(before, link);
  const auto old_times = stdfs::last_write_time(s / "linked") - std::chrono::hours(24 * 400);
  stdfs::last_write_time(s / "linked", old_times);
  const auto victim_times = stdfs::last_write_time(victim);
  fx.on_status_line = [&](std::string_view text) {
    if (text.find("linked") == std::string_view::npos && text.find("3") == std::string_view::npos) return;
    std::error_code ec;
    if (stdfs::read_symlink(link, ec) == victim) return;
    stdfs::remove(link);
    stdfs::create_directory_symlink(victim, link);
  };
  auto run = first_run(fx, fx.input({s}, ConflictMode::Skip, false, HashMode::Full, HashAlgorithm::Sha256,
                                    ThreadSpeed::Slow),
                       platform::posix_file_system());
  ASSERT_TRUE(run.has_value()) << engine_error_text(run.error());
  ASSERT_EQ(stdfs::read_symlink(link), victim) << "the link was pointed elsewhere during the run";
  EXPECT_EQ(read_file(before / "3"), "ours 3");
  EXPECT_EQ(stdfs::last_write_time(victim), victim_times);
  EXPECT_EQ(stdfs::last_write_time(before), old_times);
}

// A folder put at the name of a folder the run holds, while the run writes
// there, gets neither the run's files nor the source folder's times: the
// folder held gets both, through its own handle.
TEST(CopyJobDriverTest, AFolderPutAtAHeldFoldersNameGetsNoFolderTimes) {
  RunFixture fx;
  const stdfs::path s = fx.src / "s";
  write_tree(s, {{"d/1", "ours 1"}, {"d/2", "ours 2"}});
  set_mtime(s / "d", 1'400'000'000);
  const stdfs::path d = fx.dst / "s" / "d";
  const stdfs::path other = fx.tmp / "other";
  write_tree(other, {{"e.txt", "evidence!"}});
  set_mtime(other, 1'000'000'000);
  SwapAtWriteFileSystem fs(platform::posix_file_system(), fx.dst, d, [&] {
    stdfs::rename(d, fx.dst / "s" / "d.real");
    stdfs::rename(other, d);
  });
  auto run = first_run(fx, fx.input({s}), fs);
  ASSERT_TRUE(run.has_value()) << engine_error_text(run.error());
  EXPECT_TRUE(run->dir_errors.empty());
  EXPECT_EQ(read_tree(d), (Tree{{"e.txt", "evidence!"}}));
  EXPECT_EQ(times_of(d).modified, (platform::FileTime{1'000'000'000, 123'456'789}));
  EXPECT_EQ(read_tree(fx.dst / "s" / "d.real"), (Tree{{"1", "ours 1"}, {"2", "ours 2"}}));
  EXPECT_EQ(times_of(fx.dst / "s" / "d.real").modified, (platform::FileTime{1'400'000'000, 123'456'789}));
}

// The soft limit on open files lowered to `limit` while it lives, and put
// back after.
class LowFileLimit {
 public:
  explicit LowFileLimit(rlim_t limit) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &before_), 0);
    struct rlimit low = before_;
    low.rlim_cur = std::min(limit, before_.rlim_max);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0) << std::strerror(errno);
  }
  ~LowFileLimit() { EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &before_), 0); }
  LowFileLimit(const LowFileLimit&) = delete;
  LowFileLimit& operator=(const LowFileLimit&) = delete;

 private:
  struct rlimit before_ {};
};

// A run holds the folders it writes into no more than the limit on open
// files leaves room for, beside its workers' files, the journal and the
// test's own: under a limit of 256 a tree of 2,000 folders and a chain of
// 300 folders are copied and moved whole in one run, nothing failing with
// "Too many open files".
TEST(CopyJobDriverTest, WideAndDeepTreesFinishUnderALowLimitOnOpenFiles) {
  struct Row {
    const char* name;
    bool chain;
    bool moving;
  };
  for (const Row& row : {Row{"2,000 folders copied", false, false}, Row{"2,000 folders moved", false, true},
                         Row{"a chain of 300 copied", true, false}, Row{"a chain of 300 moved", true, true}}) {
    SCOPED_TRACE(row.name);
    RunFixture fx;
    const stdfs::path s = fx.src / "s";
    Tree tree;
    if (row.chain) {
      std::string way;
      for (int i = 0; i < 300; ++i) {
        way += "d" + std::to_string(i) + "/";
        tree[way + "f"] = "level " + std::to_string(i);
      }
    } else {
      for (int i = 0; i < 2000; ++i) {
        tree["a" + std::to_string(i / 50) + "/b" + std::to_string(i) + "/f"] = "folder " + std::to_string(i);
      }
    }
    write_tree(s, tree);
    Result<CopyRunResult> run = EngineError::aborted();
    {
      const LowFileLimit low(256);
      run = first_run(fx, fx.input({s}, ConflictMode::Skip, row.moving), platform::posix_file_system());
    }
    ASSERT_TRUE(run.has_value()) << engine_error_text(run.error());
    EXPECT_EQ(run->outcome, CopyOutcome::completed());
    EXPECT_TRUE(run->dir_errors.empty());
    ASSERT_EQ(run->results.size(), tree.size());
    std::size_t failed = 0;
    for (const FileCopyResult& r : run->results) {
      if (r.error && failed++ < 3) ADD_FAILURE() << r.source_path << ": " << *r.error;
    }
    EXPECT_EQ(failed, 0u);
    EXPECT_EQ(read_tree(fx.dst / "s"), tree);
    EXPECT_EQ(present(s), !row.moving);
  }
}

// A folder bound below the destination holds another folder's files,
// though it lies on the same drive, and a drive mounted there is no drive
// of the destination's: neither a first run nor a resume writes into them.
// Their files fail naming the mount, and the rest of the job is written: a
// mount is no lost or full destination, though the drive mounted at a
// source's own folder has no room left.
TEST(CopyJobDriverTest, NoRunWritesIntoAMountBelowTheDestination) {
  enum class Mounted { BoundFolder, FullDrive };
  struct Row {
    const char* name;
    Mounted mounted;
    const char* at;  // below the destination
  };
  for (const Row& row : {Row{"a folder bound below the source's folder", Mounted::BoundFolder, "s/d"},
                         Row{"a folder bound at the source's folder", Mounted::BoundFolder, "s"},
                         Row{"a full drive mounted at the source's folder", Mounted::FullDrive, "s"}}) {
    for (const bool resume : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (resume ? ", resume" : ", first run"));
      RunFixture fx;
      const stdfs::path s = fx.src / "s";
      const stdfs::path t = fx.src / "t";
      write_tree(s, {{"d/1", "ours 1"}, {"d/2", "ours 2"}, {"top.txt", "ours top"}});
      write_tree(t, {{"other.txt", "ours other"}});
      const stdfs::path victim = fx.tmp / "victim";
      const Tree evidence{{"1", "evidence!"}, {"2", "evidence!"}};
      const stdfs::path d = fx.dst / "s" / "d";
      const stdfs::path at = fx.dst / row.at;
      auto in = fx.input({s, t});
      platform::FileSystem& fs = platform::posix_file_system();
      std::string id;
      if (resume) id = job_that_died_in(fx, in, fs, s, d);
      stdfs::create_directories(at);
      std::optional<vesk::testing::BindMount> bound;
      std::optional<vesk::testing::SmallTmpfs> drive;
      if (row.mounted == Mounted::BoundFolder) {
        write_tree(victim, evidence);
        bound.emplace(victim, at);
        if (!bound->mounted()) GTEST_SKIP() << bound->why_not();
      } else {
        drive.emplace(256 * 1024, at);
        if (!drive->mounted()) GTEST_SKIP() << drive->why_not();
        write_tree(at, evidence);
        ASSERT_LT(*fs.free_space(at), kOutOfSpaceBytes);
      }
      auto run = resume ? resume_holding_the_destination(fx, in, fs, id) : first_run(fx, in, fs);
      ASSERT_TRUE(run.has_value()) << engine_error_text(run.error());
      EXPECT_EQ(run->outcome.kind, CopyOutcome::Kind::Completed) << run->outcome.text;
      EXPECT_TRUE(run->not_attempted.empty());
      EXPECT_EQ(read_tree(bound ? victim : at), evidence);
      std::vector<std::string> refused{"d/1", "d/2"};
      if (row.at == std::string("s")) refused.emplace_back("top.txt");
      for (const std::string& name : refused) {
        const FileCopyResult* r = result_for(*run, s / name);
        ASSERT_NE(r, nullptr) << name;
        ASSERT_TRUE(r->error.has_value()) << name;
        EXPECT_NE(r->error->find(path_display(at) + " is a mount point"), std::string::npos) << *r->error;
        EXPECT_FALSE(r->verified) << name;
      }
      std::vector<stdfs::path> written{t / "other.txt"};
      if (row.at != std::string("s")) written.push_back(s / "top.txt");
      for (const stdfs::path& source : written) {
        const FileCopyResult* r = result_for(*run, source);
        ASSERT_NE(r, nullptr) << source;
        EXPECT_TRUE(r->verified && !r->error) << r->error.value_or("");
      }
    }
  }
}

// A FIFO or a device node at a file's name, the one a resume finds Started
// in its journal or the one a first run plans, is no file to write: the
// file fails naming it, the run ends, and a reader of the FIFO receives
// nothing.
TEST(CopyJobDriverTest, AFifoOrDeviceAtAFilesNameFailsThatFileAlone) {
  enum class Node { Fifo, CharDevice };
  struct Row {
    Node node;
    bool resume;
    HashMode hashing;
  };
  for (const Row& row : {Row{Node::Fifo, true, HashMode::Full}, Row{Node::Fifo, false, HashMode::Full},
                         Row{Node::Fifo, false, HashMode::NoHash}, Row{Node::CharDevice, true, HashMode::Full},
                         Row{Node::CharDevice, false, HashMode::NoHash}}) {
    SCOPED_TRACE(std::string(row.node == Node::Fifo ? "FIFO" : "device") + (row.resume ? " at a Started name" : "") +
                 (row.hashing == HashMode::Full ? ", hashed" : ", unhashed"));
    RunFixture fx;
    const stdfs::path s = fx.src / "s";
    write_tree(s, {{"d/1", "ours 1"}, {"top.txt", "ours top"}});
    const stdfs::path d = fx.dst / "s" / "d";
    auto in = fx.input({s}, ConflictMode::Overwrite, false, row.hashing);
    platform::FileSystem& fs = platform::posix_file_system();
    std::string id;
    if (row.resume) id = job_that_died_in(fx, in, fs, s, d);
    stdfs::create_directories(d);
    const stdfs::path node = d / "1";
    stdfs::remove(node);
    if (row.node == Node::Fifo) {
      ASSERT_EQ(::mkfifo(node.c_str(), 0666), 0) << std::strerror(errno);
    } else if (::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
      GTEST_SKIP() << "a device node cannot be made here: " << std::strerror(errno);
    }
    // Held open for reading, so that a write into the FIFO would not wait
    // and what it wrote would be there to read.
    const int reader = row.node == Node::Fifo ? ::open(node.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    auto run = row.resume ? resume_holding_the_destination(fx, in, fs, id) : first_run(fx, in, fs);
    ASSERT_TRUE(run.has_value()) << engine_error_text(run.error());
    const FileCopyResult* r = result_for(*run, s / "d" / "1");
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(r->error.has_value());
    EXPECT_NE(r->error->find(path_display(node) + " is not a regular file: nothing is written there"),
              std::string::npos)
        << *r->error;
    EXPECT_FALSE(r->verified);
    if (reader >= 0) {
      char byte = 0;
      EXPECT_LE(::read(reader, &byte, 1), 0) << "the FIFO received the source's bytes";
      ::close(reader);
    }
    const auto status = stdfs::symlink_status(node);
    EXPECT_EQ(status.type(), row.node == Node::Fifo ? stdfs::file_type::fifo : stdfs::file_type::character);
    EXPECT_EQ(read_file(fx.dst / "s" / "top.txt"), "ours top");
  }
}

// Whatever stands at a file's name meets the conflict mode as a file does,
// and is never opened or changed: Skip and Keep Newer skip it (Keep Newer
// compares a regular file's time only), Keep Both writes beside it, Abort
// ends the run before anything is copied, and Overwrite fails that file
// alone, writing nothing through a link nor into a FIFO or device.
TEST(CopyJobDriverTest, EveryConflictModeMeetsWhateverStandsAtAName) {
  enum class Occupant { LinkToFile, DanglingLink, Fifo, CharDevice };
  const std::pair<Occupant, const char*> occupants[] = {{Occupant::LinkToFile, "a link to a file"},
                                                        {Occupant::DanglingLink, "a dangling link"},
                                                        {Occupant::Fifo, "a FIFO"},
                                                        {Occupant::CharDevice, "a device node"}};
  const ConflictMode modes[] = {ConflictMode::Skip, ConflictMode::KeepNewer, ConflictMode::KeepBoth,
                                ConflictMode::Abort, ConflictMode::Overwrite};
  const platform::FileTime outside_time{1'500'000'000, 7};
  int rows = 0;
  for (const auto& [occupant, what] : occupants) {
    for (const ConflictMode mode : modes) {
      // Both ways of writing a copy, the hashed and the system's.
      const HashMode hashing = ++rows % 2 == 0 ? HashMode::Full : HashMode::NoHash;
      SCOPED_TRACE(std::string(what) + ", " + std::string(to_word(mode)) +
                   (hashing == HashMode::Full ? ", hashed" : ", unhashed"));
      // One row: a failed assertion ends it alone.
      [&, occupant = occupant] {
        RunFixture fx;
        const stdfs::path s = fx.src / "s";
        write_tree(s, {{"d/1", "ours 1"}, {"top.txt", "ours top"}});
        // Newer than anything at the name, so that Keep Newer would copy over
        // whatever it took for a file older than the source.
        set_mtime(s / "d" / "1", 4'000'000'000);
        const stdfs::path d = fx.dst / "s" / "d";
        stdfs::create_directories(d);
        const stdfs::path node = d / "1";
        const stdfs::path outside = fx.tmp / "outside.txt";
        write_file(outside, "outside");
        ASSERT_TRUE(platform::posix_file_system()
                        .set_times(outside, platform::FileTimes{outside_time, outside_time})
                        .has_value());
        switch (occupant) {
          case Occupant::LinkToFile: stdfs::create_symlink(outside, node); break;
          case Occupant::DanglingLink: stdfs::create_symlink(fx.tmp / "nowhere", node); break;
          case Occupant::Fifo: ASSERT_EQ(::mkfifo(node.c_str(), 0666), 0) << std::strerror(errno); break;
          case Occupant::CharDevice:
            if (::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
              std::cerr << "a device node cannot be made here, its rows are left out: " << std::strerror(errno) << "\n";
              return;
            }
            break;
        }
        const auto node_type = stdfs::symlink_status(node).type();
        const int reader = occupant == Occupant::Fifo ? ::open(node.c_str(), O_RDONLY | O_NONBLOCK) : -1;

        auto run = first_run(fx, fx.input({s}, mode, false, hashing), platform::posix_file_system());
        if (mode == ConflictMode::Abort) {
          ASSERT_FALSE(run.has_value());
          EXPECT_EQ(run.error(),
                    EngineError::copy_file("Abort: destination file already exists: " + path_display(node)));
          EXPECT_FALSE(present(fx.dst / "s" / "top.txt"));
        } else {
          ASSERT_TRUE(run.has_value()) << engine_error_text(run.error());
          const FileCopyResult* r = result_for(*run, s / "d" / "1");
          ASSERT_NE(r, nullptr);
          switch (mode) {
            case ConflictMode::Skip:
            case ConflictMode::KeepNewer:
              EXPECT_TRUE(r->skipped) << r->error.value_or("");
              EXPECT_EQ(r->skip_reason, "destination file already exists");
              EXPECT_FALSE(present(d / "1 (1)"));
              break;
            case ConflictMode::KeepBoth:
              EXPECT_TRUE(r->verified && !r->error) << r->error.value_or("");
              EXPECT_EQ(r->dest_path, d / "1 (1)");
              EXPECT_EQ(read_file(d / "1 (1)"), "ours 1");
              break;
            default: {
              ASSERT_TRUE(r->error.has_value());
              EXPECT_FALSE(r->verified);
              const bool link = occupant == Occupant::LinkToFile || occupant == Occupant::DanglingLink;
              const std::string said =
                  link ? "a link stands at " + path_display(node) + ": nothing is written through it"
                       : path_display(node) + " is not a regular file: nothing is written there";
              EXPECT_NE(r->error->find(said), std::string::npos) << *r->error;
              break;
            }
          }
          EXPECT_EQ(read_file(fx.dst / "s" / "top.txt"), "ours top");
        }
        EXPECT_EQ(stdfs::symlink_status(node).type(), node_type);
        EXPECT_EQ(read_file(outside), "outside");
        EXPECT_EQ(times_of(outside).modified, outside_time);
        EXPECT_FALSE(present(fx.tmp / "nowhere"));
        if (reader >= 0) {
          char byte = 0;
          EXPECT_LE(::read(reader, &byte, 1), 0) << "the FIFO received the source's bytes";
          ::close(reader);
        }
      }();
    }
  }
}

// A file the run replaces is replaced by a new file at its name: a hard
// link to it from outside the destination (a snapshot of an earlier copy)
// keeps its bytes and times, under Overwrite, under Keep Newer, and when a
// resume writes again a file its journal names as started.
TEST(CopyJobDriverTest, AFileReplacedAtItsNameIsNeverWrittenThroughItsOtherNames) {
  enum class When { FirstRun, Resume };
  struct Row {
    const char* what;
    ConflictMode mode;
    HashMode hashing;
    When when;
  };
  const Row rows[] = {
      {"Overwrite, hashed", ConflictMode::Overwrite, HashMode::Full, When::FirstRun},
      {"Overwrite, unhashed", ConflictMode::Overwrite, HashMode::NoHash, When::FirstRun},
      {"Keep Newer, hashed", ConflictMode::KeepNewer, HashMode::Full, When::FirstRun},
      {"Keep Newer, unhashed", ConflictMode::KeepNewer, HashMode::NoHash, When::FirstRun},
      {"a resume under Skip, hashed", ConflictMode::Skip, HashMode::Full, When::Resume},
      {"a resume under Skip, unhashed", ConflictMode::Skip, HashMode::NoHash, When::Resume},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RunFixture fx;
    const stdfs::path s = fx.src / "s";
    write_tree(s, {{"d/1", "ours 1"}, {"top.txt", "ours top"}});
    const stdfs::path d = fx.dst / "s" / "d";
    const stdfs::path snapshot = fx.tmp / "snapshot" / "1";
    stdfs::create_directories(snapshot.parent_path());
    const std::string kept = row.when == When::Resume ? "ou" : "an earlier copy";
    const auto leave_linked = [&] {
      stdfs::create_directories(d);
      write_file(d / "1", kept);
      set_mtime(d / "1", 1'000'000'000);
      stdfs::create_hard_link(d / "1", snapshot);
    };
    auto in = fx.input({s}, row.mode, false, row.hashing);
    platform::FileSystem& fs = platform::posix_file_system();
    auto run = [&]() -> Result<CopyRunResult> {
      if (row.when == When::FirstRun) {
        leave_linked();
        return first_run(fx, in, fs);
      }
      // The run died while writing d/1; a snapshot linked its partial copy.
      const std::string id = job_that_died_in(fx, in, fs, s, d, [&](job::JobJournal&) { leave_linked(); });
      return resume_holding_the_destination(fx, in, fs, id);
    }();
    ASSERT_TRUE(run.has_value()) << engine_error_text(run.error());
    const FileCopyResult* r = result_for(*run, s / "d" / "1");
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->verified && !r->error && !r->skipped) << r->error.value_or("");
    EXPECT_EQ(read_file(d / "1"), "ours 1");
    EXPECT_EQ(read_file(snapshot), kept);
    EXPECT_EQ(times_of(snapshot).modified, (platform::FileTime{1'000'000'000, 123'456'789}));
    EXPECT_EQ(stdfs::hard_link_count(snapshot), 1u);
  }
}

// A source gone on resume is passed over only in a move whose journal names
// files at or below it (each such file a result of its own); anywhere else
// it is still an error.
TEST(CopyJobDriverTest, AMissingSourceIsPassedOverOnlyWhenTheMoveTookItAway) {
  for (const bool moving : {true, false}) {
    for (const bool journaled : {true, false}) {
      RunFixture fx;
      const stdfs::path s = fx.src / "s";
      write_tree(s, {{"a.txt", "x"}});
      auto in = fx.input({s}, ConflictMode::Skip, moving);
      std::string id;
      {
        auto journal = fx.new_job(in);
        id = journal.id;
        if (journaled) job::record_started(journal, s / "a.txt", fx.dst / "s" / "a.txt", job::SyncJournal::No);
      }
      stdfs::remove_all(s);
      auto journal = fx.reopen_job(id);
      in.journal = &journal;
      auto run = copy_job_driver(fx.services, in);
      if (moving && journaled) {
        ASSERT_TRUE(run.has_value());
        EXPECT_EQ(run->outcome, CopyOutcome::completed());
        // The file started, and is in neither place: a failed result.
        ASSERT_EQ(run->results.size(), 1u);
        EXPECT_NE(run->results[0].error.value_or("").find(" is at neither its source "), std::string::npos);
      } else {
        ASSERT_FALSE(run.has_value());
        EXPECT_EQ(engine_error_text(run.error()), "Directory not found: " + path_display(s));
      }
    }
  }
}

// A file system that runs `hook` once, the first time a file below
// `trigger` is opened as a source: the moment the run loses its source,
// its destination or its space.
class HookFileSystem : public vesk::testing::ForwardingFileSystem {
 public:
  HookFileSystem(platform::FileSystem& base, std::function<void()> hook)
      : ForwardingFileSystem(base), hook_(std::move(hook)) {}
  platform::OsResult<std::unique_ptr<platform::ReadableFile>> open_source(const stdfs::path& p) override {
    if (!fired_.exchange(true)) hook_();
    return ForwardingFileSystem::open_source(p);
  }

 private:
  std::function<void()> hook_;
  std::atomic<bool> fired_{false};
};

// A file system whose every volume is full, remembering where the free
// space was asked for.
class FullFileSystem : public vesk::testing::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  platform::OsResult<std::uint64_t> free_space(const stdfs::path& p) override {
    asked.push_back(p);
    return 0;
  }
  std::vector<stdfs::path> asked;
};

// Too little space refuses the run before anything is made, naming the
// destination the user chose, made or not; the space of one not made yet
// is read on the folder that will hold it.
TEST(CopyJobDriverTest, TheFreeSpaceRefusalNamesTheChosenDestination) {
  struct Case {
    const char* name;
    stdfs::path below_dst;  // the destination, below the fixture's
  };
  const Case cases[] = {
      {"an existing destination", ""},
      {"a destination not made yet", "new/deeper"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunFixture fx;
    const stdfs::path s = fx.src / "s";
    write_tree(s, {{"a.txt", "aaaa"}});
    stdfs::create_directories(fx.dst);
    FullFileSystem fs(platform::posix_file_system());
    vesk::testing::FakeClock clock;
    CopyServices services{fs, fx.terminal, console::BarsDrawing::Off, nullptr, clock};
    auto in = fx.input({s});
    const stdfs::path chosen = c.below_dst.empty() ? fx.dst : fx.dst / c.below_dst;
    in.destination = chosen;
    auto run = copy_job_driver(services, in);
    ASSERT_FALSE(run.has_value());
    const std::string text = engine_error_text(run.error());
    EXPECT_TRUE(text.starts_with("Insufficient disk space on destination")) << text;
    EXPECT_TRUE(text.ends_with("\n\nDestination: " + path_display(chosen))) << text;
    ASSERT_FALSE(fs.asked.empty());
    EXPECT_EQ(fs.asked.back(), fx.dst);
    EXPECT_FALSE(stdfs::exists(chosen / "s"));
    if (!c.below_dst.empty()) {
      EXPECT_FALSE(stdfs::exists(fx.dst / "new"));
    }
  }
}

// Each case waits the 5 s before its retry once. The file fails as its
// last attempt's own step did, wherever the run looked for the drive first.
TEST(CopyJobDriverTest, ALostSourceDestinationOrSpaceInterruptsTheRun) {
  enum class Loss { Source, Destination, Space };
  struct Row {
    Loss loss;
    std::string error;
  };
  for (const auto& [loss, error] :
       {Row{Loss::Source, "Could not prepare the copy: Failed to read file: " + os_text(ENOENT)},
        Row{Loss::Destination, "Could not write the destination file while copying: " + os_text(ENOENT)},
        Row{Loss::Space, "Could not write the destination file while copying: " + os_text(ENOSPC)}}) {
    RunFixture fx;
    const stdfs::path s = fx.src / "s";
    write_tree(s, {{"a.txt", "aaaa"}, {"b.txt", "bbb"}, {"c.txt", "cc"}});
    vesk::testing::FaultInjectingFileSystem faulty(platform::posix_file_system());
    HookFileSystem fs(faulty, [&] {
      switch (loss) {
        case Loss::Source: stdfs::rename(s, fx.tmp / "unplugged"); break;
        // Gone with everything in it: the run holds the folder, so one
        // merely moved elsewhere would still be written.
        case Loss::Destination: stdfs::remove_all(fx.dst); break;
        case Loss::Space:
          faulty.fail(Op::FileWrite, ENOSPC, 0);
          faulty.set_free_space(4096);
          break;
      }
    });
    // The wait before the retry passes at once in simulated time.
    vesk::testing::FakeClock clock;
    clock.set_advance(vesk::testing::FakeClock::Advance::OnWait);
    const auto begin = clock.monotonic_now();
    CopyServices services{fs, fx.terminal, console::BarsDrawing::Off, nullptr, clock};
    auto in = fx.input({s}, ConflictMode::Skip, false, HashMode::Full, HashAlgorithm::Sha256, ThreadSpeed::Slow);
    auto run = copy_job_driver(services, in);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(clock.monotonic_now() - begin, kRetryWait);
    ASSERT_EQ(run->outcome.kind, CopyOutcome::Kind::Interrupted);
    const std::string cause = loss == Loss::Source        ? "The source is no longer reachable: " + path_display(s)
                              : loss == Loss::Destination ? "The destination is no longer reachable: " +
                                                                path_display(fx.dst / "s")
                                                          : "The destination is out of space: " +
                                                                path_display(fx.dst / "s");
    EXPECT_TRUE(run->outcome.text.starts_with(cause + " (while copying " + path_display(s / "a.txt") + ": "))
        << run->outcome.text;
    ASSERT_EQ(run->results.size(), 1u);
    EXPECT_EQ(run->results[0].error, error);
    EXPECT_EQ(run->not_attempted, (std::vector<stdfs::path>{s / "b.txt", s / "c.txt"}));
    EXPECT_TRUE(run->dir_errors.empty());
  }
}

// A drive that cannot hold permission bits (a FAT file system through a
// FUSE driver refuses them) keeps every file of a hashed or unhashed copy:
// the refusal is a metadata warning, as refused times are, and goes beside
// them.
TEST(CopyJobDriverTest, RefusedPermissionBitsAreAMetadataWarningAndTheCopiesStay) {
  struct Row {
    HashMode hashing;
    platform::VolumeReach reach;
    bool times_refused;
    std::string warning;
  };
  const std::string refused = "permission bits set: " + os_text(ENOSYS);
  const std::string times = refused + "; file times set: " + os_text(EPERM);
  for (const auto& [hashing, reach, times_refused, warning] :
       {Row{HashMode::NoHash, platform::VolumeReach::Whole, false, refused},
        Row{HashMode::NoHash, platform::VolumeReach::PerFile, false, refused},
        Row{HashMode::NoHash, platform::VolumeReach::Whole, true, times},
        Row{HashMode::Full, platform::VolumeReach::Whole, false, refused},
        Row{HashMode::Full, platform::VolumeReach::PerFile, true, times}}) {
    RunFixture fx;
    const stdfs::path s = fx.src / "s";
    const Tree tree = {{"a.txt", "aaaa"}, {"d/b.txt", "bbb"}};
    write_tree(s, tree);
    vesk::testing::FaultInjectingFileSystem faulty(platform::posix_file_system());
    faulty.set_reach(reach);
    faulty.fail(Op::CopyFileMode, ENOSYS, 0);
    faulty.fail(Op::FilePermissions, ENOSYS, 0);
    if (times_refused) {
      faulty.fail(Op::SetTimes, EPERM, 0);
      faulty.fail(Op::FileSetTimes, EPERM, 0);
    }
    CopyServices services{faulty, fx.terminal, console::BarsDrawing::Off};
    auto run = copy_job_driver(services, fx.input({s}, ConflictMode::Skip, false, hashing));
    ASSERT_TRUE(run.has_value()) << engine_error_text(run.error());
    EXPECT_EQ(run->outcome, CopyOutcome::completed());
    ASSERT_EQ(run->results.size(), tree.size());
    for (const FileCopyResult& r : run->results) {
      EXPECT_FALSE(r.error.has_value()) << *r.error;
      EXPECT_TRUE(r.verified);
      EXPECT_EQ(r.metadata_error, warning) << path_display(r.source_path);
    }
    EXPECT_EQ(read_tree(fx.dst / "s"), tree);
  }
}

}  // namespace
}  // namespace vesk::copier
