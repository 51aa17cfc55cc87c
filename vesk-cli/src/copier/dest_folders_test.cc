#include "copier/dest_folders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "copier/io_pool.h"
#include "testing/fault_injecting_file_system.h"
#include "testing/temp_dir.h"
#include "testing/forwarding_file_system.h"
#include "testing/os_text.h"

namespace vesk::copier {
namespace {

namespace stdfs = std::filesystem;
using platform::FileSystem;
using platform::OsResult;
using platform::posix_file_system;
using testing::FaultInjectingFileSystem;

using vesk::testing::os_text;

// The real file system, recording every folder creation made from a held
// folder and failing the creation of one chosen folder.
class RecordingFileSystem final : public testing::ForwardingFileSystem {
 public:
  RecordingFileSystem() : ForwardingFileSystem(posix_file_system()) {}
  OsResult<std::unique_ptr<platform::Folder>> open_folder(const stdfs::path& p) override {
    VESK_ASSIGN_OR_RETURN(auto folder, base().open_folder(p));
    return std::unique_ptr<platform::Folder>(new RecordingFolder(std::move(folder), *this, p));
  }

  void fail_create(const stdfs::path& p) { fail_path_ = p; }
  std::vector<stdfs::path> creations() {
    std::lock_guard lock(mu_);
    return created_;
  }

 private:
  class RecordingFolder final : public testing::ForwardingFolder {
   public:
    RecordingFolder(std::unique_ptr<platform::Folder> base, RecordingFileSystem& fs, stdfs::path root)
        : ForwardingFolder(std::move(base)), fs_(fs), root_(std::move(root)) {}
    OsResult<void> create_dir_beneath(const stdfs::path& relative) override {
      const stdfs::path p = root_ / relative;
      {
        std::lock_guard lock(fs_.mu_);
        fs_.created_.push_back(p);
        if (p == fs_.fail_path_) return OsError{EACCES};
      }
      return ForwardingFolder::create_dir_beneath(relative);
    }

   private:
    RecordingFileSystem& fs_;
    stdfs::path root_;
  };

  std::mutex mu_;
  std::vector<stdfs::path> created_;
  stdfs::path fail_path_;
};

// The folders that files with these destinations go into.
std::vector<stdfs::path> plan(const std::vector<stdfs::path>& dests) {
  std::vector<stdfs::path> folders;
  for (const stdfs::path& d : dests) {
    if (d.has_parent_path()) folders.push_back(d.parent_path());
  }
  return folders;
}

// prepare_dest_dirs for `folders` below `dst`, held through `fs` as a
// first run holds it.
Result<CreatedDirs> prepare(FileSystem& fs, const std::vector<stdfs::path>& folders, const stdfs::path& dst,
                            ThreadPool& pool, LinksBelow links = LinksBelow::FollowStandingNow) {
  auto root = fs.open_folder(dst);
  EXPECT_TRUE(root.has_value());
  if (!root) return EngineError::create_directory(root.error().text());
  HeldDestination held(std::move(*root), dst, links);
  held.follow_links_standing_now(fs, folders);
  return prepare_dest_dirs(held, folders, pool);
}

// Looks up each of `dests` but those in a folder of `created`, and those
// without a folder.
std::vector<stdfs::path> existing_of(platform::FileSystem& fs, ThreadPool& pool, const CreatedDirs& created,
                                     const std::vector<stdfs::path>& dests) {
  return find_existing_dests(fs, pool, dests.size(), [&](std::size_t i) -> std::optional<stdfs::path> {
    if (!dests[i].has_parent_path() || created.contains(dests[i].parent_path())) return std::nullopt;
    return dests[i];
  });
}

std::unique_ptr<ThreadPool> pool_of(std::size_t threads) {
  auto pool = build_io_pool(threads);
  EXPECT_TRUE(pool.has_value());
  return std::move(pool).value();
}

TEST(DestFoldersTest, LevelsAreCreatedShallowestFirstAndExistingOnesAreNotReturned) {
  testing::TempDir dir;
  const stdfs::path dst = dir / "dst";
  stdfs::create_directories(dst / "src" / "old");
  const auto files = plan({dst / "src" / "f", dst / "src" / "a" / "b" / "f", dst / "src" / "a" / "b" / "g",
                           dst / "src" / "a" / "c" / "f", dst / "src" / "old" / "f", dst / "src" / "old" / "n" / "f",
                           dst / "top"});
  RecordingFileSystem fs;
  auto pool = pool_of(8);
  auto created = prepare(fs, files, dst, *pool);
  ASSERT_TRUE(created.has_value()) << engine_error_text(created.error());

  const CreatedDirs expected = {dst / "src" / "a", dst / "src" / "a" / "b", dst / "src" / "a" / "c",
                                dst / "src" / "old" / "n"};
  EXPECT_EQ(*created, expected);
  for (const stdfs::path& p : expected) EXPECT_TRUE(stdfs::is_directory(p)) << p;

  // Every folder below the destination is asked for once, the destination
  // never, and no level starts before the one above it is done.
  const auto calls = fs.creations();
  EXPECT_EQ(calls.size(), 6u);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), dst), 0);
  for (std::size_t i = 1; i < calls.size(); ++i) {
    EXPECT_LE(path_depth(calls[i - 1]), path_depth(calls[i])) << calls[i - 1] << " then " << calls[i];
  }

  // A second run finds them all: nothing is created.
  auto again = prepare(fs, files, dst, *pool);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->empty());
}

// Ten folders of one level run as chunks of 3, 3, 3 and 1: a failure stops
// its own chunk only, the level fails with the folder's path and reason, and
// the next level never starts.
TEST(DestFoldersTest, FailureStopsItsChunkAndTheLevelsAfterIt) {
  testing::TempDir dir;
  const stdfs::path dst = dir / "dst";
  stdfs::create_directories(dst);
  std::vector<stdfs::path> dests;
  for (int i = 0; i < 10; ++i) dests.push_back(dst / ("d" + std::to_string(i)) / "deeper" / "f");
  const auto files = plan(dests);

  RecordingFileSystem fs;
  fs.fail_create(dst / "d0");  // the first folder of its level in path order
  auto pool = pool_of(4);
  auto created = prepare(fs, files, dst, *pool);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), EngineError::create_directory(path_display(dst / "d0") + ": " + os_text(EACCES)));
  EXPECT_EQ(engine_error_text(created.error()),
            "Failed to create directory: " + path_display(dst / "d0") + ": " + os_text(EACCES));
  for (int i = 0; i < 10; ++i) {
    // d1 and d2 share the failing chunk; the other chunks ran to the end.
    EXPECT_EQ(stdfs::exists(dst / ("d" + std::to_string(i))), i >= 3) << i;
    EXPECT_FALSE(stdfs::exists(dst / ("d" + std::to_string(i)) / "deeper")) << i;
  }
  EXPECT_EQ(fs.creations().size(), 8u);
}

TEST(DestFoldersTest, CreationFailureTexts) {
  testing::TempDir dir;
  const stdfs::path dst = dir / "dst";
  stdfs::create_directories(dst);
  auto pool = pool_of(2);

  FaultInjectingFileSystem fs(posix_file_system());
  fs.fail(FaultInjectingFileSystem::Op::CreateDir, ENOSPC);
  auto no_space = prepare(fs, plan({dst / "s" / "f"}), dst, *pool);
  ASSERT_FALSE(no_space.has_value());
  EXPECT_EQ(no_space.error(), EngineError::create_directory(path_display(dst / "s") + ": " + os_text(ENOSPC)));

  // A file where a folder must go is not a folder that exists already.
  testing::write_file(dst / "s", "in the way");
  auto blocked = prepare(posix_file_system(), plan({dst / "s" / "f"}), dst, *pool);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), EngineError::create_directory(path_display(dst / "s") + ": " + os_text(EEXIST)));

  // A link to a folder is one.
  stdfs::remove(dst / "s");
  stdfs::create_directory(dir / "elsewhere");
  stdfs::create_directory_symlink(dir / "elsewhere", dst / "s");
  auto linked = prepare(posix_file_system(), plan({dst / "s" / "t" / "f"}), dst, *pool);
  ASSERT_TRUE(linked.has_value());
  EXPECT_EQ(*linked, CreatedDirs{dst / "s" / "t"});
  EXPECT_TRUE(stdfs::is_directory(dir / "elsewhere" / "t"));
}

TEST(DestFoldersTest, FindExistingDestsKeepsOrderAndSkipsCreatedFolders) {
  testing::TempDir dir;
  const stdfs::path dst = dir / "dst";
  stdfs::create_directories(dst / "old" / "folder_here");
  stdfs::create_directories(dst / "new");
  testing::write_file(dst / "old" / "z", "z");
  testing::write_file(dst / "old" / "a", "a");
  testing::write_file(dst / "new" / "f", "written after the folder step");
  const std::vector<stdfs::path> files = {dst / "old" / "z", dst / "new" / "f", dst / "old" / "missing",
                                          dst / "old" / "folder_here", dst / "old" / "a", "relative_without_parent"};
  auto pool = pool_of(3);
  const auto found = existing_of(posix_file_system(), *pool, CreatedDirs{dst / "new"}, files);
  EXPECT_EQ(found, (std::vector<stdfs::path>{dst / "old" / "z", dst / "old" / "folder_here", dst / "old" / "a"}));

  FaultInjectingFileSystem unreadable(posix_file_system());
  unreadable.fail(FaultInjectingFileSystem::Op::Stat, EACCES, 0);
  EXPECT_TRUE(existing_of(unreadable, *pool, {}, files).empty());
  EXPECT_TRUE(existing_of(posix_file_system(), *pool, {}, {}).empty());
}

TEST(DestFoldersTest, DeepestFirstIsAStableSortByDepth) {
  const std::vector<stdfs::path> dirs = {"/s/a", "/s/a/b/c", "/s/x", "/s/a/b"};
  EXPECT_EQ(sort_dirs_deepest_first(dirs), (std::vector<stdfs::path>{"/s/a/b/c", "/s/a/b", "/s/a", "/s/x"}));
  EXPECT_EQ(path_depth("/s/a/b"), 4u);
  EXPECT_EQ(path_depth("/s//a/./b/"), 4u);
  EXPECT_EQ(path_depth("s/../b"), 3u);
}

}  // namespace
}  // namespace vesk::copier
