#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "platform/file_system.h"
#include "testing/bind_mount.h"
#include "testing/small_tmpfs.h"
#include "testing/temp_dir.h"

namespace vesk::platform {
namespace {

namespace stdfs = std::filesystem;
FileSystem& fs() { return posix_file_system(); }

TEST(PosixFsOpsTest, StatFollowsLinksOnlyWhenAsked) {
  testing::TempDir dir;
  testing::write_file(dir / "f", "12345");
  stdfs::create_symlink(dir / "f", dir / "link");
  auto direct = fs().stat(dir / "link", LinkMode::NoFollow);
  auto followed = fs().stat(dir / "link", LinkMode::Follow);
  ASSERT_TRUE(direct.has_value() && followed.has_value());
  EXPECT_EQ(direct->type, FileType::Symlink);
  EXPECT_EQ(followed->type, FileType::Regular);
  EXPECT_EQ(followed->size, 5u);
  struct stat st;
  ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
  EXPECT_EQ(followed->inode, st.st_ino);
  EXPECT_EQ(followed->device, st.st_dev);
  EXPECT_EQ(fs().stat(dir / "missing", LinkMode::Follow).error().code, ENOENT);
}

TEST(PosixFsOpsTest, ListDirGivesEveryEntryWithoutFollowingLinks) {
  testing::TempDir dir;
  testing::write_file(dir / "file", "x");
  stdfs::create_directory(dir / "sub");
  stdfs::create_symlink(dir / "nowhere", dir / "dangling");
  auto entries = fs().list_dir(dir.path());
  ASSERT_TRUE(entries.has_value());
  std::vector<std::pair<std::string, FileType>> seen;
  for (const DirEntry& e : *entries) {
    ASSERT_TRUE(e.info.has_value()) << e.name;
    seen.emplace_back(e.name, e.info->type);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, FileType>>{
                      {"dangling", FileType::Symlink}, {"file", FileType::Regular}, {"sub", FileType::Directory}}));
  EXPECT_EQ(fs().list_dir(dir / "missing").error().code, ENOENT);
  EXPECT_EQ(fs().list_dir(dir / "file").error().code, ENOTDIR);
}

TEST(PosixFsOpsTest, RenameReplacesOnlyWhenAsked) {
  testing::TempDir dir;
  testing::write_file(dir / "a", "a");
  testing::write_file(dir / "b", "b");
  EXPECT_EQ(fs().rename(dir / "a", dir / "b", RenameMode::NoReplace).error().code, EEXIST);
  EXPECT_EQ(testing::read_file(dir / "a"), "a");
  EXPECT_EQ(testing::read_file(dir / "b"), "b");
  ASSERT_TRUE(fs().rename(dir / "a", dir / "c", RenameMode::NoReplace).has_value());
  ASSERT_TRUE(fs().rename(dir / "c", dir / "b", RenameMode::Replace).has_value());
  EXPECT_EQ(testing::read_file(dir / "b"), "a");
  EXPECT_FALSE(stdfs::exists(dir / "c"));
}

TEST(PosixFsOpsTest, RemoveAndFreeSpace) {
  testing::TempDir dir;
  testing::write_file(dir / "f", "x");
  stdfs::create_directory(dir / "d");
  ASSERT_TRUE(fs().remove_file(dir / "f").has_value());
  EXPECT_FALSE(stdfs::exists(dir / "f"));
  EXPECT_EQ(fs().remove_file(dir / "f").error().code, ENOENT);
  EXPECT_EQ(fs().remove_file(dir / "d").error().code, EISDIR);

  struct statvfs vfs;
  ASSERT_EQ(::statvfs(dir.path().c_str(), &vfs), 0);
  auto free = fs().free_space(dir.path());
  ASSERT_TRUE(free.has_value());
  // Other processes write meanwhile: agree to within 64 MiB.
  const std::uint64_t expected = std::uint64_t{vfs.f_bavail} * vfs.f_frsize;
  EXPECT_LT((*free > expected ? *free - expected : expected - *free), std::uint64_t{64} << 20);
  EXPECT_EQ(fs().free_space(dir / "missing").error().code, ENOENT);
}

// Outside the root sits a victim; every way of reaching it from inside must
// fail and leave it whole.
TEST(PosixFsOpsTest, RemoveBeneathNeverLeavesTheRoot) {
  testing::TempDir dir;
  const stdfs::path root = dir / "root";
  const stdfs::path victim = dir / "victim";
  stdfs::create_directories(root / "sub");
  stdfs::create_directories(victim / "inner");
  testing::write_file(victim / "ev.txt", "evidence");
  testing::write_file(victim / "inner" / "deep.txt", "evidence");
  stdfs::create_directory_symlink(victim, root / "lnk");
  stdfs::create_directory_symlink(victim, root / "sub" / "lnk");
  struct Case {
    stdfs::path relative;
    RemoveScope scope;
    int code;
  };
  const Case cases[] = {
      {"lnk/ev.txt", RemoveScope::File, ENOTDIR},
      {"sub/lnk/inner", RemoveScope::Tree, ENOTDIR},
      {"../victim/ev.txt", RemoveScope::File, EINVAL},
      {"sub/../../victim", RemoveScope::Tree, EINVAL},
      {victim / "ev.txt", RemoveScope::File, EINVAL},
      {"", RemoveScope::Tree, EINVAL},
      {"sub", RemoveScope::File, EISDIR},
      {"lnk", RemoveScope::EmptyFolder, ENOTDIR},
      {"missing", RemoveScope::File, ENOENT},
  };
  for (const Case& c : cases) {
    auto r = fs().remove_beneath(root, c.relative, c.scope);
    ASSERT_FALSE(r.has_value()) << c.relative;
    EXPECT_EQ(r.error().code, c.code) << c.relative;
  }
  EXPECT_EQ(testing::read_file(victim / "ev.txt"), "evidence");
  EXPECT_EQ(testing::read_file(victim / "inner" / "deep.txt"), "evidence");

  // The link itself goes, not what it leads to; a folder goes whole.
  ASSERT_TRUE(fs().remove_beneath(root, "lnk", RemoveScope::File).has_value());
  EXPECT_FALSE(stdfs::is_symlink(root / "lnk"));
  testing::write_file(root / "sub" / "f", "x");
  EXPECT_EQ(fs().remove_beneath(root, "sub", RemoveScope::EmptyFolder).error().code, ENOTEMPTY);
  ASSERT_TRUE(fs().remove_beneath(root, "sub", RemoveScope::Tree).has_value());
  EXPECT_FALSE(stdfs::exists(root / "sub"));
  EXPECT_EQ(testing::read_file(victim / "inner" / "deep.txt"), "evidence");
}

// A tree removal stays on the drive of the folder it starts in: another
// drive mounted at the folder or anywhere below it, or a folder of the same
// drive bound there, keeps all it holds, the folders above it stay, and the
// removal says so (EXDEV); the rest goes.
TEST(PosixFsOpsTest, RemoveBeneathATreeStaysOnItsDrive) {
  struct Case {
    const char* name;
    stdfs::path mount_at;  // below the root
    bool bind;             // a folder of the root's drive bound there, not another drive
    bool rest_goes;        // what the folder holds besides is on the root's drive
  };
  const Case cases[] = {
      {"mounted deep below the folder", "t.partial-0123abcd/sub/mnt", false, true},
      {"mounted at the folder itself", "t.partial-0123abcd", false, false},
      {"bound deep below the folder", "t.partial-0123abcd/sub/mnt", true, true},
      {"bound at the folder itself", "t.partial-0123abcd", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const stdfs::path root = dir / "root";
    stdfs::create_directories(root / c.mount_at);
    const stdfs::path elsewhere = dir / "elsewhere";
    stdfs::create_directories(elsewhere);
    std::optional<testing::SmallTmpfs> other;
    std::optional<testing::BindMount> bound;
    if (c.bind) {
      bound.emplace(elsewhere, root / c.mount_at);
      if (!bound->mounted()) GTEST_SKIP() << bound->why_not();
    } else {
      other.emplace(1 << 20, root / c.mount_at);
      if (!other->mounted()) GTEST_SKIP() << other->why_not();
    }
    testing::write_file(root / c.mount_at / "ev.txt", "evidence");
    testing::write_file(root / "t.partial-0123abcd" / "own.txt", "the run's");
    stdfs::create_directories(root / "t.partial-0123abcd" / "made");

    auto r = fs().remove_beneath(root, "t.partial-0123abcd", RemoveScope::Tree);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, EXDEV);
    EXPECT_EQ(testing::read_file(root / c.mount_at / "ev.txt"), "evidence");
    EXPECT_EQ(stdfs::exists(root / "t.partial-0123abcd" / "own.txt"), !c.rest_goes);
    EXPECT_EQ(stdfs::exists(root / "t.partial-0123abcd" / "made"), !c.rest_goes);
  }
}

// Nor does any removal reach through a mount on its way down: a name below
// a folder bound there, or below another drive mounted there, stays with
// all its folder holds (EXDEV), from a path as from a held folder.
TEST(PosixFsOpsTest, RemoveBeneathCrossesNoMountOnTheWay) {
  for (const bool bind : {true, false}) {
    for (const RemoveScope scope : {RemoveScope::File, RemoveScope::EmptyFolder, RemoveScope::Tree}) {
      SCOPED_TRACE(std::string(bind ? "bound" : "another drive") + ", scope " +
                   std::to_string(static_cast<int>(scope)));
      testing::TempDir dir;
      const stdfs::path root = dir / "root";
      const stdfs::path elsewhere = dir / "elsewhere";
      stdfs::create_directories(root / "src" / "d");
      stdfs::create_directories(elsewhere);
      std::optional<testing::SmallTmpfs> other;
      std::optional<testing::BindMount> bound;
      if (bind) {
        bound.emplace(elsewhere, root / "src" / "d");
        if (!bound->mounted()) GTEST_SKIP() << bound->why_not();
      } else {
        other.emplace(1 << 20, root / "src" / "d");
        if (!other->mounted()) GTEST_SKIP() << other->why_not();
      }
      const stdfs::path name = scope == RemoveScope::File ? "src/d/ev.txt" : "src/d/sub";
      testing::write_file(root / "src" / "d" / "ev.txt", "evidence");
      stdfs::create_directories(root / "src" / "d" / "sub");
      auto held = fs().open_folder(root);
      ASSERT_TRUE(held.has_value());
      for (const bool from_held : {false, true}) {
        auto r = from_held ? (*held)->remove_beneath(name, scope) : fs().remove_beneath(root, name, scope);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().code, EXDEV);
        EXPECT_TRUE(stdfs::exists(root / "src" / "d" / "ev.txt"));
        EXPECT_TRUE(stdfs::exists(root / "src" / "d" / "sub"));
      }
    }
  }
}

// A held folder acts on the folder it opened, whatever stands at its path
// since, and follows no link below it.
TEST(PosixFsOpsTest, HeldFolderStaysThatFolderAndFollowsNoLink) {
  testing::TempDir dir;
  const stdfs::path root = dir / "root";
  const stdfs::path moved = dir / "root.moved";
  const stdfs::path victim = dir / "victim";
  stdfs::create_directories(root / "sub");
  stdfs::create_directories(victim / "sub");
  for (const char* f : {"a.txt", "sub/b.txt", "sub/c.txt"}) {
    testing::write_file(root / f, "ours");
    testing::write_file(victim / f, "evidence");
  }
  stdfs::create_directory_symlink(victim / "sub", root / "lnk");
  stdfs::create_symlink(victim / "a.txt", root / "sub" / "flink");
  testing::write_file(root / "plain", "ours");
  auto held = fs().open_folder(root);
  ASSERT_TRUE(held.has_value());
  Folder& folder = **held;
  // The folder is moved away and a link to the victim takes its name.
  stdfs::rename(root, moved);
  stdfs::create_directory_symlink(victim, root);
  struct stat st;
  ASSERT_EQ(::stat(moved.c_str(), &st), 0);
  EXPECT_EQ(folder.info().inode, st.st_ino);
  EXPECT_EQ(folder.info().device, st.st_dev);
  EXPECT_EQ(folder.info().type, FileType::Directory);

  struct LinkCase {
    stdfs::path relative;
    std::optional<stdfs::path> link;
    int code;  // 0: answered
  };
  const LinkCase link_cases[] = {
      {"lnk/b.txt", stdfs::path("lnk"), 0},
      {"lnk", stdfs::path("lnk"), 0},
      {"sub/flink", stdfs::path("sub/flink"), 0},
      {"sub/b.txt", std::nullopt, 0},
      {"missing/x", std::nullopt, 0},
      {"plain/x", std::nullopt, ENOTDIR},
      {"../victim/a.txt", std::nullopt, EINVAL},
  };
  for (const LinkCase& c : link_cases) {
    auto found = folder.link_beneath(c.relative);
    if (c.code != 0) {
      ASSERT_FALSE(found.has_value()) << c.relative;
      EXPECT_EQ(found.error().code, c.code) << c.relative;
      continue;
    }
    ASSERT_TRUE(found.has_value()) << c.relative;
    EXPECT_EQ(*found, c.link) << c.relative;
  }

  // Each write is made by the system copy, by an open and by a rename into
  // the held folder. A rename replaces a link at the last name itself, as
  // a rename by path does, and follows none; the system copy is always a
  // new file, made nowhere that anything stands.
  enum class Way { Open, Copy, Rename };
  struct WriteCase {
    stdfs::path relative;
    int code;
    int copy_code;
    int rename_code;
  };
  const WriteCase write_cases[] = {
      {"lnk/b.txt", ENOTDIR, ENOTDIR, ENOTDIR},
      {"sub/flink", ELOOP, EEXIST, 0},
      {"../victim/a.txt", EINVAL, EINVAL, EINVAL},
      {"a.txt", 0, EEXIST, 0},
      {"sub/new.txt", 0, 0, 0},
  };
  const stdfs::path from = dir / "from";
  for (const WriteCase& c : write_cases) {
    for (const Way way : {Way::Copy, Way::Open, Way::Rename}) {
      SCOPED_TRACE(way == Way::Open ? "open" : way == Way::Copy ? "copy" : "rename");
      testing::write_file(from, "written");
      OsResult<void> written;
      if (way == Way::Open) {
        auto opened = folder.open_write_beneath(c.relative, CreateMode::Truncate);
        if (!opened) {
          written = unexpected(opened.error());
        } else {
          const std::string text = "written";
          written = (*opened)->write_all(std::as_bytes(std::span(text)));
        }
      } else if (way == Way::Copy) {
        auto copied = folder.copy_file_beneath(from, c.relative, {}, CopySync::Data);
        if (!copied) written = unexpected(copied.error());
      } else {
        written = folder.rename_beneath(from, c.relative, RenameMode::Replace);
      }
      const int code = way == Way::Rename ? c.rename_code : way == Way::Copy ? c.copy_code : c.code;
      if (code != 0) {
        ASSERT_FALSE(written.has_value()) << c.relative;
        EXPECT_EQ(written.error().code, code) << c.relative;
        EXPECT_EQ(testing::read_file(from), "written") << c.relative;
        continue;
      }
      ASSERT_TRUE(written.has_value()) << c.relative << ": " << written.error().text();
      EXPECT_EQ(testing::read_file(moved / c.relative), "written") << c.relative;
      testing::write_file(moved / c.relative, "ours");
    }
  }
  // Where nothing may be replaced, a link at the last name is refused too.
  stdfs::create_symlink(victim / "a.txt", moved / "sub" / "flink2");
  testing::write_file(from, "written");
  EXPECT_EQ(folder.rename_beneath(from, "sub/flink2", RenameMode::NoReplace).error().code, EEXIST);
  ASSERT_TRUE(folder.rename_beneath(from, "sub/new2.txt", RenameMode::NoReplace).has_value());
  EXPECT_EQ(testing::read_file(moved / "sub" / "new2.txt"), "written");

  // The way out: only what lies in the held folder leaves it, and never
  // onto anything. A file reached through a link, on the way or at the
  // last name, stays where it is.
  const stdfs::path out = dir / "out";
  testing::write_file(moved / "sub" / "going.txt", "ours going");
  struct OutCase {
    stdfs::path relative;
    int code;  // 0: moved out
  };
  const OutCase out_cases[] = {
      {"lnk/b.txt", ENOTDIR}, {"sub/flink2", ELOOP},   {"../victim/a.txt", EINVAL},
      {"sub/none", ENOENT},   {"sub/going.txt", 0},
  };
  for (const OutCase& c : out_cases) {
    auto renamed = folder.rename_out_beneath(c.relative, out);
    if (c.code != 0) {
      ASSERT_FALSE(renamed.has_value()) << c.relative;
      EXPECT_EQ(renamed.error().code, c.code) << c.relative;
      EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(out))) << c.relative;
      continue;
    }
    ASSERT_TRUE(renamed.has_value()) << c.relative << ": " << renamed.error().text();
    EXPECT_EQ(testing::read_file(out), "ours going");
    EXPECT_FALSE(stdfs::exists(moved / c.relative));
  }
  EXPECT_TRUE(stdfs::is_symlink(moved / "sub" / "flink2"));
  testing::write_file(moved / "sub" / "again.txt", "again");
  EXPECT_EQ(folder.rename_out_beneath("sub/again.txt", out).error().code, EEXIST);
  EXPECT_EQ(testing::read_file(out), "ours going");
  EXPECT_EQ(testing::read_file(moved / "sub" / "again.txt"), "again");
  EXPECT_EQ(folder.remove_beneath("lnk/c.txt", RemoveScope::File).error().code, ENOTDIR);
  ASSERT_TRUE(folder.remove_beneath("sub/c.txt", RemoveScope::File).has_value());
  ASSERT_TRUE(folder.remove_beneath("sub/flink", RemoveScope::File).has_value());
  EXPECT_FALSE(stdfs::exists(moved / "sub" / "c.txt"));
  for (const char* f : {"a.txt", "sub/b.txt", "sub/c.txt"}) EXPECT_EQ(testing::read_file(victim / f), "evidence") << f;

  EXPECT_EQ(fs().open_folder(moved / "plain").error().code, ENOTDIR);
  EXPECT_EQ(fs().open_folder(dir / "missing").error().code, ENOENT);
}

template <class T>
OsResult<void> outcome(OsResult<T> result) {
  if (!result) return result.error();
  return {};
}

// A FIFO or a device node where a held folder is to open, write or check a
// file is refused at once, with nothing written to it, whichever way the
// file is reached: a reader of the FIFO receives nothing, and no call waits
// for a writer or a reader.
TEST(PosixFsOpsTest, HeldFolderOpensOnlyRegularFilesAndNeverWaits) {
  testing::TempDir dir;
  const stdfs::path root = dir / "root";
  stdfs::create_directories(root);
  testing::write_file(dir / "source", "the source's bytes");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0666), 0);
  const bool device = ::mknod((root / "device").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  const std::string why_no_device = device ? "" : std::strerror(errno);
  auto held = fs().open_folder(root);
  ASSERT_TRUE(held.has_value());
  Folder& folder = **held;
  const int reader = ::open((root / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  struct Call {
    const char* name;
    std::function<OsResult<void>(const stdfs::path&)> call;
    int refused = EINVAL;
  };
  const Call calls[] = {
      {"open to write",
       [&](const stdfs::path& p) { return outcome(folder.open_write_beneath(p, CreateMode::Truncate)); }},
      {"open to append",
       [&](const stdfs::path& p) { return outcome(folder.open_write_beneath(p, CreateMode::ExistingAppend)); }},
      // Makes a new file only: any name taken refuses it.
      {"system copy",
       [&](const stdfs::path& p) { return outcome(folder.copy_file_beneath(dir / "source", p, {}, CopySync::No)); },
       EEXIST},
      {"new private file",
       [&](const stdfs::path& p) { return outcome(folder.open_write_beneath(p, CreateMode::NewPrivate)); }, EEXIST},
      {"check's read", [&](const stdfs::path& p) { return outcome(folder.open_unbuffered_beneath(p)); }},
      {"times", [&](const stdfs::path& p) { return folder.set_times_beneath(p, FileTimes{}); }},
      {"sync", [&](const stdfs::path& p) { return folder.sync_beneath(p); }},
  };
  for (const char* node : {"fifo", "device"}) {
    if (std::string_view(node) == "device" && !device) continue;
    for (const Call& c : calls) {
      auto done = c.call(node);
      ASSERT_FALSE(done.has_value()) << c.name << " on " << node;
      EXPECT_EQ(done.error().code, c.refused) << c.name << " on " << node;
      EXPECT_TRUE(stdfs::exists(stdfs::symlink_status(root / node))) << c.name << " on " << node;
    }
  }
  char byte = 0;
  EXPECT_LE(::read(reader, &byte, 1), 0) << "the FIFO received bytes";
  ::close(reader);
  if (!device) GTEST_SKIP() << "no device node can be made here: " << why_no_device;
}

TEST(PosixFsOpsTest, CreateAndRemoveOneFolder) {
  testing::TempDir dir;
  ASSERT_TRUE(fs().create_dir(dir / "d").has_value());
  EXPECT_TRUE(stdfs::is_directory(dir / "d"));
  EXPECT_EQ(fs().create_dir(dir / "d").error().code, EEXIST);
  testing::write_file(dir / "f", "x");
  EXPECT_EQ(fs().create_dir(dir / "f").error().code, EEXIST);
  EXPECT_EQ(fs().create_dir(dir / "no" / "d").error().code, ENOENT);

  testing::write_file(dir / "d" / "inner", "x");
  EXPECT_EQ(fs().remove_dir(dir / "d").error().code, ENOTEMPTY);
  stdfs::remove(dir / "d" / "inner");
  stdfs::create_directory_symlink(dir / "d", dir / "link");
  EXPECT_EQ(fs().remove_dir(dir / "link").error().code, ENOTDIR);
  ASSERT_TRUE(fs().remove_dir(dir / "d").has_value());
  EXPECT_FALSE(stdfs::exists(dir / "d"));
  EXPECT_EQ(fs().remove_dir(dir / "d").error().code, ENOENT);
}

}  // namespace
}  // namespace vesk::platform
