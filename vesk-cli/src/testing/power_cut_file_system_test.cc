#include "testing/power_cut_file_system.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "testing/temp_dir.h"

namespace vesk::testing {
namespace {

namespace stdfs = std::filesystem;

void write(platform::FileSystem& fs, const stdfs::path& p, std::string_view text, bool sync) {
  auto file = fs.open_write(p, platform::CreateMode::Truncate);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE((*file)->write_all(std::as_bytes(std::span(text.data(), text.size()))).has_value());
  if (sync) {
    ASSERT_TRUE((*file)->sync().has_value());
  }
}

std::string contents_or_absent(const stdfs::path& p) { return stdfs::exists(p) ? read_file(p) : "<absent>"; }

// A file the cut takes nothing from is the same file after it, with its
// inode number and change time, as on a real drive; one that loses writes
// holds what was durable.
TEST(PowerCutFileSystemTest, AFileTheCutLeavesWholeKeepsItsIdentity) {
  TempDir tmp;
  stdfs::create_directories(tmp / "a");
  PowerCutFileSystem fs({tmp / "a"});
  write(fs, tmp / "a" / "whole", "synced", true);
  write(fs, tmp / "a" / "torn", "first", true);
  ASSERT_TRUE(fs.sync_path(tmp / "a").has_value());
  write(fs, tmp / "a" / "torn", "second", false);
  const auto before = [&](const char* name) { return fs.stat(tmp / "a" / name, platform::LinkMode::NoFollow); };
  const auto whole = before("whole");
  ASSERT_TRUE(whole.has_value());
  fs.cut();

  const auto whole_after = before("whole");
  ASSERT_TRUE(whole_after.has_value());
  EXPECT_EQ(whole_after->inode, whole->inode);
  EXPECT_EQ(whole_after->changed, whole->changed);
  EXPECT_EQ(contents_or_absent(tmp / "a" / "whole"), "synced");
  EXPECT_EQ(contents_or_absent(tmp / "a" / "torn"), "first");
}

// What survives a cut is what was synced: a file's bytes by its own sync, a
// name by its folder's, everything of a volume by the volume's.
TEST(PowerCutFileSystemTest, KeepsWhatWasSyncedAndNothingElse) {
  TempDir tmp;
  stdfs::create_directories(tmp / "a");
  stdfs::create_directories(tmp / "b");
  write_file(tmp / "a" / "old", "old bytes");
  PowerCutFileSystem fs({tmp / "a", tmp / "b"});

  write(fs, tmp / "a" / "data-only", "d", true);
  write(fs, tmp / "a" / "name-only", "n", false);
  write(fs, tmp / "a" / "both", "bb", true);
  write(fs, tmp / "a" / "old", "rewritten", false);
  ASSERT_TRUE(fs.sync_path(tmp / "a").has_value());
  ASSERT_TRUE(fs.remove_file(tmp / "a" / "both").has_value());  // the removal is not synced
  write(fs, tmp / "a" / "data-only", "dd", false);             // neither the name nor these bytes
  ASSERT_TRUE(fs.create_dir(tmp / "b" / "sub").has_value());
  write(fs, tmp / "b" / "sub" / "f", "volume", false);
  ASSERT_TRUE(fs.sync_volume(tmp / "b" / "sub").has_value());
  // A rename made durable only where the name arrived leaves both names.
  ASSERT_TRUE(fs.rename(tmp / "b" / "sub" / "f", tmp / "b" / "g", platform::RenameMode::NoReplace).has_value());
  ASSERT_TRUE(fs.sync_path(tmp / "b").has_value());
  write(fs, tmp / "b" / "late", "late", true);
  fs.cut();

  EXPECT_EQ(contents_or_absent(tmp / "a" / "data-only"), "d");
  EXPECT_EQ(contents_or_absent(tmp / "a" / "name-only"), "");
  EXPECT_EQ(contents_or_absent(tmp / "a" / "both"), "bb");
  EXPECT_EQ(contents_or_absent(tmp / "a" / "old"), "old bytes");
  EXPECT_EQ(contents_or_absent(tmp / "b" / "sub" / "f"), "volume");
  EXPECT_EQ(contents_or_absent(tmp / "b" / "g"), "volume");
  EXPECT_EQ(contents_or_absent(tmp / "b" / "late"), "<absent>");
}

// On a drive whose volume sync sends no cache flush, what a held volume's
// sync wrote back is lost at the cut until that volume's flush follows; a
// file's own sync still makes it durable, and a later flush never brings
// back older bytes over it.
TEST(PowerCutFileSystemTest, AnUnflushedVolumeKeepsOnlyWhatAFlushFollowed) {
  TempDir tmp;
  stdfs::create_directories(tmp / "a");
  stdfs::create_directories(tmp / "b");
  PowerCutFileSystem fs({tmp / "a", tmp / "b"});
  fs.set_reach(tmp / "a", platform::VolumeReach::WholeUnflushed);
  auto a = fs.open_volume(tmp / "a");
  auto b = fs.open_volume(tmp / "b");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ((*a)->reach(), platform::VolumeReach::WholeUnflushed);
  EXPECT_EQ((*b)->reach(), platform::VolumeReach::Whole);

  write(fs, tmp / "a" / "flushed", "f", false);
  write(fs, tmp / "a" / "resynced", "old", false);
  ASSERT_TRUE((*a)->sync().has_value());
  ASSERT_TRUE((*a)->flush().has_value());
  write(fs, tmp / "a" / "resynced", "new", false);
  ASSERT_TRUE((*a)->sync().has_value());
  write(fs, tmp / "a" / "resynced", "newest", true);
  ASSERT_TRUE((*a)->flush().has_value());
  write(fs, tmp / "a" / "unflushed", "u", false);
  ASSERT_TRUE((*a)->sync().has_value());
  write(fs, tmp / "b" / "whole", "w", false);
  ASSERT_TRUE((*b)->sync().has_value());
  a->reset();
  b->reset();
  fs.cut();

  EXPECT_EQ(contents_or_absent(tmp / "a" / "flushed"), "f");
  EXPECT_EQ(contents_or_absent(tmp / "a" / "unflushed"), "<absent>");
  EXPECT_EQ(contents_or_absent(tmp / "a" / "resynced"), "newest");
  EXPECT_EQ(contents_or_absent(tmp / "b" / "whole"), "w");

  // A flush after the sync makes all of it durable.
  auto again = fs.open_volume(tmp / "a");
  ASSERT_TRUE(again.has_value());
  write(fs, tmp / "a" / "later", "l", false);
  ASSERT_TRUE((*again)->sync().has_value());
  ASSERT_TRUE((*again)->flush().has_value());
  again->reset();
  fs.cut();
  EXPECT_EQ(contents_or_absent(tmp / "a" / "later"), "l");
}

// On a drive that commits lengths ahead of data, any sync on it keeps the
// length every file has then, and a file whose own sync did not follow
// holds its last synced bytes and NUL bytes up to that length.
TEST(PowerCutFileSystemTest, LengthsAheadOfDataLeaveNulBytesWhereDataWasNotSynced) {
  TempDir tmp;
  stdfs::create_directories(tmp / "a");
  stdfs::create_directories(tmp / "b");
  PowerCutFileSystem fs({tmp / "a", tmp / "b"});
  fs.set_lengths(tmp / "a", PowerCutFileSystem::LengthWrites::AheadOfData);
  auto grown = fs.open_write(tmp / "a" / "grown", platform::CreateMode::Truncate);
  auto other = fs.open_write(tmp / "b" / "other", platform::CreateMode::Truncate);
  ASSERT_TRUE(grown.has_value() && other.has_value());
  ASSERT_TRUE((*grown)->write_all(std::as_bytes(std::span(std::string_view("head")))).has_value());
  ASSERT_TRUE((*grown)->sync().has_value());
  ASSERT_TRUE(fs.sync_path(tmp / "a").has_value());
  ASSERT_TRUE((*other)->write_all(std::as_bytes(std::span(std::string_view("other")))).has_value());
  ASSERT_TRUE((*grown)->write_all(std::as_bytes(std::span(std::string_view("+tail")))).has_value());
  ASSERT_TRUE(fs.sync_path(tmp / "b").has_value());  // its name, and no length on a drive of lengths with data
  write(fs, tmp / "a" / "journal", "synced", true);   // this drive's does
  ASSERT_TRUE((*grown)->write_all(std::as_bytes(std::span(std::string_view("+late")))).has_value());
  grown->reset();
  other->reset();
  fs.cut();
  EXPECT_EQ(contents_or_absent(tmp / "a" / "grown"), std::string("head") + std::string(5, '\0'));
  EXPECT_EQ(contents_or_absent(tmp / "b" / "other"), "");
}

TEST(PowerCutFileSystemTest, TheCutOperationAndEveryLaterOneFail) {
  TempDir tmp;
  stdfs::create_directories(tmp / "a");
  stdfs::create_directories(tmp / "b");
  PowerCutFileSystem fs({tmp / "a", tmp / "b"});
  EXPECT_NE(fs.stat(tmp / "a", platform::LinkMode::Follow)->device,
            fs.stat(tmp / "b", platform::LinkMode::Follow)->device);
  write(fs, tmp / "a" / "f", "x", false);
  EXPECT_EQ(fs.rename(tmp / "a" / "f", tmp / "b" / "f", platform::RenameMode::NoReplace).error().code, EXDEV);
  fs.cut_at(2);
  EXPECT_TRUE(fs.create_dir(tmp / "a" / "d1").has_value());
  EXPECT_EQ(fs.create_dir(tmp / "a" / "d2").error().code, EIO);
  EXPECT_TRUE(fs.powered_off());
  EXPECT_EQ(fs.stat(tmp / "a" / "d1", platform::LinkMode::Follow).error().code, EIO);
  fs.cut();
  EXPECT_FALSE(fs.powered_off());
  EXPECT_FALSE(stdfs::exists(tmp / "a" / "d1"));
  EXPECT_FALSE(stdfs::exists(tmp / "a" / "f"));
}

// A folder held on a volume tells the volume's device as every stat of the
// model does, so that a folder made below it is on the same device, and
// only a volume mounted inside it is on another.
TEST(PowerCutFileSystemTest, AHeldFolderIsOnItsVolumesDevice) {
  TempDir tmp;
  stdfs::create_directories(tmp / "a" / "inner");
  PowerCutFileSystem fs({tmp / "a" / "inner", tmp / "a"});
  auto held = fs.open_folder(tmp / "a");
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE((*held)->create_dir_beneath("made").has_value());
  const std::uint64_t device = fs.stat(tmp / "a", platform::LinkMode::Follow)->device;
  EXPECT_EQ((*held)->info().device, device);
  EXPECT_EQ((*held)->stat_beneath("made")->device, device);
  EXPECT_NE((*held)->stat_beneath("inner")->device, device);
  fs.cut_at(1);
  EXPECT_EQ(fs.create_dir(tmp / "a" / "gone").error().code, EIO);
  const auto after = (*held)->stat_beneath("made");
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().code, EIO);
}

}  // namespace
}  // namespace vesk::testing
