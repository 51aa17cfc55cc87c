#include "platform/posix_rename.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/posix_fd.h"
#include "testing/bindfs_mount.h"
#include "testing/fuse_mount.h"
#include "testing/temp_dir.h"

namespace vesk::platform {
namespace {

namespace stdfs = std::filesystem;

enum class Step { RenameNoReplace, Link, Unlink, Lookup, Rename };

const char* name_of(Step s) {
  switch (s) {
    case Step::RenameNoReplace: return "renameat2";
    case Step::Link: return "link";
    case Step::Unlink: return "unlink";
    case Step::Lookup: return "lookup";
    case Step::Rename: return "rename";
  }
  return "?";
}

// The system's calls on real files, except those a drive is made to refuse;
// every call is written down.
class RefusingCalls final : public RenameCalls {
 public:
  explicit RefusingCalls(std::map<Step, int> refused) : refused_(std::move(refused)) {}

  int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) override {
    return step(Step::RenameNoReplace, [&] { return RenameCalls::rename_no_replace(from_dir, from, to_dir, to); });
  }
  int link(int from_dir, const char* from, int to_dir, const char* to) override {
    return step(Step::Link, [&] { return RenameCalls::link(from_dir, from, to_dir, to); });
  }
  int unlink(int dir, const char* path) override {
    return step(Step::Unlink, [&] { return RenameCalls::unlink(dir, path); });
  }
  int lookup(int dir, const char* path) override {
    return step(Step::Lookup, [&] { return RenameCalls::lookup(dir, path); });
  }
  int rename(int from_dir, const char* from, int to_dir, const char* to) override {
    return step(Step::Rename, [&] { return RenameCalls::rename(from_dir, from, to_dir, to); });
  }

  std::string calls() const { return calls_; }

 private:
  template <class F>
  int step(Step s, F real) {
    calls_ += calls_.empty() ? "" : " ";
    calls_ += name_of(s);
    const auto it = refused_.find(s);
    return it != refused_.end() ? it->second : real();
  }

  std::map<Step, int> refused_;
  std::string calls_;
};

enum class AtTarget { Nothing, File, DanglingLink };

struct RenameRow {
  const char* name;
  std::map<Step, int> refused;
  AtTarget at_target;
  int error;          // 0: renamed
  bool from_remains;  // the old name is still there afterwards
  const char* calls;  // the calls made, in order
  WithoutLinks without_links = WithoutLinks::LookThenRename;
  OldName old_name = OldName::Remove;
};

void PrintTo(const RenameRow& row, std::ostream* os) { *os << row.name; }

class RenameNoReplaceTest : public ::testing::TestWithParam<RenameRow> {};

// Every way down the fallback, each on real files: what was at the target
// stays whenever anything was there, the renamed file ends at the target
// under one name, and the failures that no later way can get around end
// the rename. Each way is taken by path, into a folder held open, and out
// of one.
TEST_P(RenameNoReplaceTest, NeverReplacesAndLeavesOneName) {
  const RenameRow& row = GetParam();
  enum class Held { None, Into, OutOf };
  for (const Held held : {Held::None, Held::Into, Held::OutOf}) {
    SCOPED_TRACE(held == Held::None ? "by path" : held == Held::Into ? "into a held folder" : "out of a held folder");
    testing::TempDir dir;
    const stdfs::path from = dir / "report.txt.partial-0123abcd";
    const stdfs::path to = dir / "report.txt";
    testing::write_file(from, "new report");
    if (row.at_target == AtTarget::File) testing::write_file(to, "examiner's file");
    if (row.at_target == AtTarget::DanglingLink) stdfs::create_symlink(dir / "nowhere", to);

    RefusingCalls calls(row.refused);
    OsResult<void> renamed;
    if (held != Held::None) {
      auto folder = open_fd(dir.path(), O_RDONLY | O_DIRECTORY);
      ASSERT_TRUE(folder.has_value());
      renamed = held == Held::Into
                    ? rename_no_replace_at(calls, AT_FDCWD, from, folder->get(), to.filename(), row.without_links,
                                           row.old_name)
                    : rename_no_replace_at(calls, folder->get(), from.filename(), AT_FDCWD, to, row.without_links,
                                           row.old_name);
    } else {
      renamed = rename_no_replace(calls, from, to, row.without_links, row.old_name);
    }
    EXPECT_EQ(calls.calls(), row.calls);
    if (row.error == 0) {
      ASSERT_TRUE(renamed.has_value()) << renamed.error().text();
      EXPECT_EQ(testing::read_file(to), "new report");
    } else {
      ASSERT_FALSE(renamed.has_value());
      EXPECT_EQ(renamed.error().code, row.error) << renamed.error().text();
      switch (row.at_target) {
        case AtTarget::Nothing: EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(to))); break;
        case AtTarget::File: EXPECT_EQ(testing::read_file(to), "examiner's file"); break;
        case AtTarget::DanglingLink: EXPECT_TRUE(stdfs::is_symlink(to)); break;
      }
    }
    EXPECT_EQ(stdfs::exists(from), row.from_remains || row.error != 0);
    if (row.error != 0) {
      EXPECT_EQ(testing::read_file(from), "new report");
    }
    if (row.error == 0 && row.from_remains) {
      EXPECT_TRUE(stdfs::equivalent(from, to)) << "the old name is a second name of the placed file";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, RenameNoReplaceTest,
    ::testing::Values(
        RenameRow{"Atomic", {}, AtTarget::Nothing, 0, false, "renameat2"},
        RenameRow{"AtomicOntoAFile", {}, AtTarget::File, EEXIST, false, "renameat2"},
        // A real failure of the rename itself is the answer: no other way is tried.
        RenameRow{"AtomicRefusedForAccess", {{Step::RenameNoReplace, EACCES}}, AtTarget::Nothing, EACCES, false,
                  "renameat2"},
        // Network shares and FUSE drivers refuse the flag; a hard link then
        // places the file, and the old name goes.
        RenameRow{"LinkWhereTheFlagIsInvalid", {{Step::RenameNoReplace, EINVAL}}, AtTarget::Nothing, 0, false,
                  "renameat2 link unlink"},
        RenameRow{"LinkWhereRenameat2IsMissing", {{Step::RenameNoReplace, ENOSYS}}, AtTarget::Nothing, 0, false,
                  "renameat2 link unlink"},
        RenameRow{"LinkWhereTheFlagIsUnsupported", {{Step::RenameNoReplace, EOPNOTSUPP}}, AtTarget::Nothing, 0,
                  false, "renameat2 link unlink"},
        RenameRow{"LinkOntoAFile", {{Step::RenameNoReplace, EINVAL}}, AtTarget::File, EEXIST, false,
                  "renameat2 link"},
        RenameRow{"LinkOntoADanglingLink", {{Step::RenameNoReplace, EINVAL}}, AtTarget::DanglingLink, EEXIST,
                  false, "renameat2 link"},
        RenameRow{"LinkFailsForSpace", {{Step::RenameNoReplace, EINVAL}, {Step::Link, ENOSPC}}, AtTarget::Nothing,
                  ENOSPC, false, "renameat2 link"},
        // Placed under the new name, the file keeps its old one only when
        // the drive will not remove it: the rename still happened.
        RenameRow{"OldNameCannotGo", {{Step::RenameNoReplace, EINVAL}, {Step::Unlink, EIO}}, AtTarget::Nothing, 0,
                  true, "renameat2 link unlink"},
        // Drives without hard links: a look, then a plain rename.
        RenameRow{"LookThenRenameWithoutLinks", {{Step::RenameNoReplace, EINVAL}, {Step::Link, EPERM}},
                  AtTarget::Nothing, 0, false, "renameat2 link lookup rename"},
        RenameRow{"LookThenRenameWhereLinksAreMissing", {{Step::RenameNoReplace, EINVAL}, {Step::Link, ENOSYS}},
                  AtTarget::Nothing, 0, false, "renameat2 link lookup rename"},
        RenameRow{"LookThenRenameWhereLinksAreUnsupported",
                  {{Step::RenameNoReplace, EINVAL}, {Step::Link, EOPNOTSUPP}}, AtTarget::Nothing, 0, false,
                  "renameat2 link lookup rename"},
        RenameRow{"LookFindsAFile", {{Step::RenameNoReplace, EINVAL}, {Step::Link, EPERM}}, AtTarget::File, EEXIST,
                  false, "renameat2 link lookup"},
        RenameRow{"LookFindsADanglingLink", {{Step::RenameNoReplace, EINVAL}, {Step::Link, EPERM}},
                  AtTarget::DanglingLink, EEXIST, false, "renameat2 link lookup"},
        RenameRow{"LookFails", {{Step::RenameNoReplace, EINVAL}, {Step::Link, EPERM}, {Step::Lookup, EACCES}},
                  AtTarget::Nothing, EACCES, false, "renameat2 link lookup"},
        RenameRow{"PlainRenameFails",
                  {{Step::RenameNoReplace, EINVAL}, {Step::Link, EPERM}, {Step::Rename, EROFS}}, AtTarget::Nothing,
                  EROFS, false, "renameat2 link lookup rename"},
        // A move takes no look-then-rename: on a drive without the flag and
        // hard links (a FAT drive through FUSE) it is refused untouched, and
        // the move copies instead.
        RenameRow{"MoveRefusedWithoutLinks", {{Step::RenameNoReplace, EINVAL}, {Step::Link, EPERM}},
                  AtTarget::Nothing, EOPNOTSUPP, false, "renameat2 link", WithoutLinks::Refuse},
        RenameRow{"MoveLinksWhereTheFlagIsInvalid", {{Step::RenameNoReplace, EINVAL}}, AtTarget::Nothing, 0, false,
                  "renameat2 link unlink", WithoutLinks::Refuse},
        // A file still open keeps the old name a link placed it from, for
        // its holder to remove once it is closed; every other way takes the
        // old name with it.
        RenameRow{"WhileOpenLinkedKeepsTheOldName", {{Step::RenameNoReplace, EINVAL}}, AtTarget::Nothing, 0, true,
                  "renameat2 link", WithoutLinks::LookThenRename, OldName::KeepWhereLinked},
        RenameRow{"WhileOpenAtomic", {}, AtTarget::Nothing, 0, false, "renameat2", WithoutLinks::LookThenRename,
                  OldName::KeepWhereLinked},
        RenameRow{"WhileOpenLookThenRename", {{Step::RenameNoReplace, EINVAL}, {Step::Link, EPERM}},
                  AtTarget::Nothing, 0, false, "renameat2 link lookup rename", WithoutLinks::LookThenRename,
                  OldName::KeepWhereLinked}),
    [](const auto& row_info) { return std::string(row_info.param.name); });

// The system's answers on a real FUSE drive that refuses renameat2's flag
// (bindfs): a file is placed by a hard link, a folder (which takes no hard
// link) by a look and a plain rename, and nothing at the target is replaced.
TEST(RenameNoReplaceOnFuseTest, PlacesFilesAndFoldersAndReplacesNothing) {
  testing::BindfsMount fuse;
  VESK_REQUIRE_FUSE(fuse);
  const stdfs::path mnt = fuse.path();
  testing::write_file(mnt / "a.partial", "report");
  testing::write_file(mnt / "kept.txt", "examiner's file");
  stdfs::create_directories(mnt / "folder" / "inner");
  testing::write_file(mnt / "folder" / "inner" / "f", "f");
  ASSERT_NE(::renameat2(AT_FDCWD, (mnt / "a.partial").c_str(), AT_FDCWD, (mnt / "b").c_str(), RENAME_NOREPLACE), 0)
      << "this drive takes the flag: the fallback is not met here";
  EXPECT_TRUE(no_replace_refused(errno)) << std::strerror(errno);

  FileSystem& fs = posix_file_system();
  EXPECT_EQ(fs.rename(mnt / "a.partial", mnt / "kept.txt", RenameMode::NoReplace).error().code, EEXIST);
  EXPECT_EQ(testing::read_file(mnt / "kept.txt"), "examiner's file");
  ASSERT_TRUE(fs.rename(mnt / "a.partial", mnt / "a.txt", RenameMode::NoReplace).has_value());
  EXPECT_EQ(testing::read_file(mnt / "a.txt"), "report");
  EXPECT_FALSE(stdfs::exists(fuse.backing() / "a.partial"));

  EXPECT_EQ(fs.rename(mnt / "folder", mnt / "kept.txt", RenameMode::NoReplace).error().code, EEXIST);
  ASSERT_TRUE(fs.rename(mnt / "folder", mnt / "moved", RenameMode::NoReplace).has_value());
  EXPECT_EQ(testing::read_file(fuse.backing() / "moved" / "inner" / "f"), "f");
  EXPECT_FALSE(stdfs::exists(fuse.backing() / "folder"));
  EXPECT_EQ(fs.rename(mnt / "missing", mnt / "other", RenameMode::NoReplace).error().code, ENOENT);
}

}  // namespace
}  // namespace vesk::platform
