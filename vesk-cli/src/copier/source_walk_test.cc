/*
 * Tests walk_source_dir on real temporary trees, and on a fault-injecting file system for listing
 * failures. Expected results are derived rather than written out, because folder listing order
 * comes from the file system and is not sorted. listed_names reads that order, and walk_in_order
 * rebuilds the depth-first walk on the calling thread. paths_of and find turn WalkFile entries
 * back into full paths through walk_file_path, so results compare as paths. Cases cover "._"
 * filtering, nesting, deep trees on small pools, links and link cycles, special files, listing
 * failures, and walks started from inside the pool.
 */
#include "copier/source_walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "copier/io_pool.h"
#include "testing/fault_injecting_file_system.h"
#include "testing/temp_dir.h"
#include "testing/os_text.h"

namespace vesk::copier {
namespace {

namespace stdfs = std::filesystem;
using platform::FileSystem;
using platform::posix_file_system;
using testing::FaultInjectingFileSystem;

// Builds an I/O pool of `threads` threads. A build failure is recorded as a test failure before
// value() is taken, since ASSERT cannot be used in a function that returns a value.
std::unique_ptr<ThreadPool> pool_of(std::size_t threads) {
  auto pool = build_io_pool(threads);
  EXPECT_TRUE(pool.has_value());
  return std::move(pool).value();
}

// The names of `dir` in the order the file system lists them.
std::vector<std::string> listed_names(const stdfs::path& dir) {
  // The listing comes from the same file system the walk uses, so the order it gives is the order
  // the walk must reproduce.
  auto entries = posix_file_system().list_dir(dir);
  EXPECT_TRUE(entries.has_value());
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  return names;
}

// The expected walk of a tree without links or "._" names, one folder at a
// time on this thread.
void walk_in_order(const stdfs::path& dir, WalkResult& out, std::uint32_t folder = 0) {
  for (const std::string& name : listed_names(dir)) {
    const stdfs::path p = dir / name;
    // symlink_status does not follow links, so a link to a folder counts as a file here; this is
    // why the expected walk only holds for trees without links.
    if (stdfs::is_directory(stdfs::symlink_status(p))) {
      out.subfolders.push_back(p);
      // The index passed down is the subfolder count just after the push, matching the rule that k
      // means subfolders[k - 1]. The first folder met gets 1, and its files carry folder 1.
      walk_in_order(p, out, static_cast<std::uint32_t>(out.subfolders.size()));
    } else {
      // Kind is Regular and link keeps its default false, which holds only for the plain files
      // these trees contain.
      out.files.push_back(WalkFile{folder, name, stdfs::file_size(p), WalkFileKind::Regular});
    }
  }
}

std::vector<stdfs::path> paths_of(const stdfs::path& walked, const WalkResult& r) {
  std::vector<stdfs::path> paths;
  // Every file is turned into the path it stands for, in result order, so that order is compared
  // as well as content.
  for (const WalkFile& f : r.files) paths.emplace_back(walk_file_path(walked, r, f));
  return paths;
}

// Linear search for the first file whose joined path equals `p` exactly; returns nullptr when none
// matches, which callers check before dereferencing.
const WalkFile* find(const stdfs::path& walked, const WalkResult& r, const stdfs::path& p) {
  for (const WalkFile& f : r.files) {
    if (walk_file_path(walked, r, f) == p.native()) return &f;
  }
  return nullptr;
}

using vesk::testing::os_text;

TEST(SourceWalkTest, AppleDoubleFilesAreLeftOutButFoldersAreKept) {
  testing::TempDir dir;
  const stdfs::path src = dir / "src";
  stdfs::create_directories(src / "._c");
  testing::write_file(src / "._a", "a");
  testing::write_file(src / "b", "bb");
  testing::write_file(src / "._c" / "d", "ddd");
  testing::write_file(src / ".hidden", "h");
  const std::string bad_name = std::string("._\xff");  // not valid text: kept
  testing::write_file(src / bad_name, "x");

  auto pool = pool_of(4);
  auto walked = walk_source_dir(posix_file_system(), *pool, src);
  ASSERT_TRUE(walked.has_value()) << engine_error_text(walked.error());

  // The expected files are built in the root's listing order. "._c" adds its inner file "d" at the
  // folder's place, and "._a" adds nothing.
  std::vector<stdfs::path> expected;
  for (const std::string& name : listed_names(src)) {
    if (name == "._c") expected.push_back(src / "._c" / "d");
    if (name == "b" || name == ".hidden" || name == bad_name) expected.push_back(src / name);
  }
  EXPECT_EQ(paths_of(src, *walked), expected);
  // The folder "._c" is kept even though its name starts with "._": the filter drops only files.
  EXPECT_EQ(walked->subfolders, std::vector<stdfs::path>{src / "._c"});
  ASSERT_NE(find(src, *walked, src / "._c" / "d"), nullptr);
  EXPECT_EQ(find(src, *walked, src / "._c" / "d")->size, 3u);
  EXPECT_EQ(find(src, *walked, src / "b")->size, 2u);
}

TEST(SourceWalkTest, NestedTreeComesOutDepthFirstInListingOrder) {
  testing::TempDir dir;
  const stdfs::path src = dir / "src";
  // This gives ten subfolders: a, a/x, a/x/deep, a/y, b, empty, c, c/z, c/z/q and c/z/q/r.
  for (const char* d : {"a/x/deep", "a/y", "b", "empty", "c/z/q/r"}) stdfs::create_directories(src / d);
  int n = 0;
  for (const char* f : {"top1", "a/f1", "a/f2", "a/x/f3", "a/x/deep/f4", "a/y/f5", "b/f6", "c/z/q/r/f7", "top2"}) {
    // The nine files get sizes 1 to 9, so a size attached to the wrong file would show up.
    testing::write_file(src / f, std::string(static_cast<std::size_t>(++n), 'x'));
  }

  auto pool = pool_of(3);
  auto walked = walk_source_dir(posix_file_system(), *pool, src);
  ASSERT_TRUE(walked.has_value()) << engine_error_text(walked.error());
  WalkResult expected;
  walk_in_order(src, expected);
  EXPECT_EQ(paths_of(src, *walked), paths_of(src, expected));
  EXPECT_EQ(walked->subfolders, expected.subfolders);
  EXPECT_EQ(walked->files.size(), 9u);
  EXPECT_EQ(walked->subfolders.size(), 10u);  // "empty" included
  for (const WalkFile& f : walked->files) {
    const std::string path = walk_file_path(src, *walked, f);
    EXPECT_EQ(f.size, stdfs::file_size(path)) << path;
    EXPECT_EQ(f.kind, WalkFileKind::Regular);
  }
}

// Eight branches each fifty folders deep on a pool of two threads: a pool
// whose tasks blocked waiting for their subfolders would hang here.
TEST(SourceWalkTest, DeepWideTreeOnTwoThreads) {
  testing::TempDir dir;
  const stdfs::path src = dir / "src";
  // Each of the 8 branches gets one file per level, giving 8 × 50 = 400 files. A "side" folder is
  // added at depths 0, 10, 20, 30 and 40, so empty folders are mixed in.
  for (int branch = 0; branch < 8; ++branch) {
    stdfs::path p = src / ("b" + std::to_string(branch));
    for (int depth = 0; depth < 50; ++depth) {
      stdfs::create_directories(p);
      testing::write_file(p / "f", std::to_string(depth));
      if (depth % 10 == 0) stdfs::create_directory(p / "side");
      p /= "d";
    }
  }

  auto pool = pool_of(2);
  auto walked = walk_source_dir(posix_file_system(), *pool, src);
  ASSERT_TRUE(walked.has_value()) << engine_error_text(walked.error());
  WalkResult expected;
  walk_in_order(src, expected);
  EXPECT_EQ(walked->files.size(), 400u);
  EXPECT_EQ(paths_of(src, *walked), paths_of(src, expected));
  EXPECT_EQ(walked->subfolders, expected.subfolders);
}

TEST(SourceWalkTest, LinksAreFollowed) {
  testing::TempDir dir;
  const stdfs::path src = dir / "src";
  const stdfs::path outside = dir / "outside";
  stdfs::create_directories(src);
  stdfs::create_directories(outside / "inner");
  testing::write_file(outside / "inner" / "o", "outside!");
  testing::write_file(dir / "target", "12345");
  // Three kinds of link: one to a folder outside the source, one to a 5-byte file, and one to a
  // path that does not exist.
  stdfs::create_directory_symlink(outside, src / "dirlink");
  stdfs::create_symlink(dir / "target", src / "filelink");
  stdfs::create_symlink(dir / "nowhere", src / "broken");

  auto pool = pool_of(2);
  auto walked = walk_source_dir(posix_file_system(), *pool, src);
  ASSERT_TRUE(walked.has_value()) << engine_error_text(walked.error());
  // There are three files: "o" reached through the folder link, the file link, and the broken
  // link.
  ASSERT_EQ(walked->files.size(), 3u);
  ASSERT_NE(find(src, *walked, src / "dirlink" / "inner" / "o"), nullptr);
  EXPECT_EQ(find(src, *walked, src / "dirlink" / "inner" / "o")->size, 8u);
  ASSERT_NE(find(src, *walked, src / "filelink"), nullptr);
  EXPECT_EQ(find(src, *walked, src / "filelink")->size, 5u);
  EXPECT_EQ(find(src, *walked, src / "filelink")->kind, WalkFileKind::Regular);
  ASSERT_NE(find(src, *walked, src / "broken"), nullptr);
  // The broken link's target cannot be read, so it is reported with size 0 and kind Regular.
  EXPECT_EQ(find(src, *walked, src / "broken")->size, 0u);
  EXPECT_EQ(find(src, *walked, src / "broken")->kind, WalkFileKind::Regular);
  EXPECT_TRUE(find(src, *walked, src / "filelink")->link);
  EXPECT_TRUE(find(src, *walked, src / "broken")->link);
  // A file reached through a linked folder is not a link itself; only the entry it sits under is.
  EXPECT_FALSE(find(src, *walked, src / "dirlink" / "inner" / "o")->link);
  // Subfolder paths keep the link's name, not the target's real location.
  EXPECT_EQ(walked->subfolders, (std::vector<stdfs::path>{src / "dirlink", src / "dirlink" / "inner"}));
}

// Links back to the source folder, to a parent, and between two sibling
// folders: the walk ends, each file comes out once per way down that does
// not repeat a folder, and the repeating links are listed but not entered.
TEST(SourceWalkTest, LinkCyclesEnd) {
  testing::TempDir dir;
  const stdfs::path src = dir / "src";
  stdfs::create_directories(src / "a" / "b");
  stdfs::create_directories(src / "x");
  stdfs::create_directories(src / "y");
  testing::write_file(src / "a" / "b" / "f", "f");
  stdfs::create_directory_symlink(src, src / "a" / "b" / "to_root");
  stdfs::create_directory_symlink(src / "a", src / "a" / "b" / "to_parent");
  stdfs::create_directory_symlink(src / "y", src / "x" / "to_y");
  stdfs::create_directory_symlink(src / "x", src / "y" / "to_x");

  auto pool = pool_of(2);
  auto walked = walk_source_dir(posix_file_system(), *pool, src);
  ASSERT_TRUE(walked.has_value()) << engine_error_text(walked.error());
  // The folders entered through the sibling links, y via x/to_y and x via y/to_x, hold no files.
  // So the only file is the one reached by the single way down that repeats no folder.
  EXPECT_EQ(paths_of(src, *walked), std::vector<stdfs::path>{src / "a" / "b" / "f"});
  const std::vector<stdfs::path> must_list = {src / "a" / "b" / "to_root", src / "a" / "b" / "to_parent",
                                              src / "x" / "to_y", src / "x" / "to_y" / "to_x",
                                              src / "y" / "to_x", src / "y" / "to_x" / "to_y"};
  for (const stdfs::path& p : must_list) {
    EXPECT_NE(std::find(walked->subfolders.begin(), walked->subfolders.end(), p), walked->subfolders.end()) << p;
  }
  // Trace: to_root leads to the root and to_parent leads to a, which are both ancestors, so each
  // is listed but not entered. x/to_y leads to y, which is not above x, so it is entered, and its
  // to_x then repeats x; y/to_x is handled the same way. That is 4 real folders plus 6 link
  // folders.
  EXPECT_EQ(walked->subfolders.size(), 4u + must_list.size());
}

TEST(SourceWalkTest, FifosAndDevicesAreMarkedSpecial) {
  testing::TempDir dir;
  const stdfs::path src = dir / "src";
  stdfs::create_directories(src);
  // A FIFO is created directly in the tree; the walk must classify it without opening it.
  ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0) << strerror(errno);
  stdfs::create_symlink(src / "pipe", src / "pipe_link");
  // The target of this link is a character device, so the link counts as Special, as does a link
  // to the FIFO.
  stdfs::create_symlink("/dev/null", src / "null_link");
  testing::write_file(src / "plain", "p");

  auto pool = pool_of(2);
  auto walked = walk_source_dir(posix_file_system(), *pool, src);
  ASSERT_TRUE(walked.has_value()) << engine_error_text(walked.error());
  // There are four files: pipe, pipe_link, null_link and plain.
  ASSERT_EQ(walked->files.size(), 4u);
  for (const char* name : {"pipe", "pipe_link", "null_link"}) {
    ASSERT_NE(find(src, *walked, src / name), nullptr) << name;
    EXPECT_EQ(find(src, *walked, src / name)->kind, WalkFileKind::Special) << name;
  }
  EXPECT_EQ(find(src, *walked, src / "plain")->kind, WalkFileKind::Regular);
}

TEST(SourceWalkTest, UnreadableFolderFailsTheWalk) {
  testing::TempDir dir;
  const stdfs::path src = dir / "src";
  for (const char* d : {"a/b", "c", "d"}) stdfs::create_directories(src / d);
  testing::write_file(src / "a" / "b" / "f", "f");
  auto pool = pool_of(4);

  FaultInjectingFileSystem root_fails(posix_file_system());
  // The root's own listing fails, so the walk returns only the error and no partial result.
  root_fails.fail(FaultInjectingFileSystem::Op::ListDir, EACCES);
  auto walked = walk_source_dir(root_fails, *pool, src);
  ASSERT_FALSE(walked.has_value());
  EXPECT_EQ(walked.error(), EngineError::directory_not_readable(os_text(EACCES)));
  EXPECT_EQ(engine_error_text(walked.error()), "Directory not readable: " + os_text(EACCES));

  // Every listing below the root in turn.
  for (int nth = 2; nth <= 5; ++nth) {
    FaultInjectingFileSystem fs(posix_file_system());
    // The tree has five listings: the root plus a, a/b, c and d. Failing each of the 2nd to 5th
    // hits a different folder below the root, whichever order the pool lists them in.
    fs.fail(FaultInjectingFileSystem::Op::ListDir, EIO, nth);
    auto failed = walk_source_dir(fs, *pool, src);
    ASSERT_FALSE(failed.has_value()) << nth;
    EXPECT_EQ(failed.error(), EngineError::directory_not_readable(os_text(EIO))) << nth;
  }

  // For a missing folder the root's stat fails, so it has no identity, and the failure surfaces
  // from its listing as ENOENT.
  auto missing = walk_source_dir(posix_file_system(), *pool, dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), EngineError::directory_not_readable(os_text(ENOENT)));
}

// A walk may itself run as a task of the pool it uses, several at once.
TEST(SourceWalkTest, WalksRunFromInsideThePool) {
  testing::TempDir dir;
  const stdfs::path src = dir / "src";
  for (int i = 0; i < 6; ++i) {
    stdfs::create_directories(src / std::to_string(i) / "sub");
    testing::write_file(src / std::to_string(i) / "sub" / "f", "f");
  }
  // With a single thread, each walk's listing tasks still have to run while the walk waits on that
  // same thread.
  auto pool = pool_of(1);
  // Each slot starts as an error, so a slot that no walk filled fails the has_value check below.
  std::vector<Result<WalkResult>> results(4, EngineError::aborted());
  TaskBatch batch(*pool);
  for (auto& r : results) {
    Result<WalkResult>* slot = &r;
    ThreadPool* p = pool.get();
    batch.submit([slot, p, &src] { *slot = walk_source_dir(posix_file_system(), *p, src); });
  }
  ASSERT_TRUE(batch.wait().has_value());
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->files.size(), 6u);
    // Six numbered folders, each with a "sub" folder, give 12 subfolders and 6 files for each of
    // the four walks.
    EXPECT_EQ(r->subfolders.size(), 12u);
  }
}

}  // namespace
}  // namespace vesk::copier
