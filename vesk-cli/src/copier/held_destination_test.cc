#include "copier/held_destination.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "testing/forwarding_file_system.h"
#include "testing/temp_dir.h"

namespace vesk::copier {
namespace {

namespace stdfs = std::filesystem;
using platform::OsResult;

// The real file system, counting the folders it opens and those still open.
class CountingFileSystem final : public testing::ForwardingFileSystem {
 public:
  CountingFileSystem() : ForwardingFileSystem(platform::posix_file_system()) {}
  OsResult<std::unique_ptr<platform::Folder>> open_folder(const stdfs::path& p) override {
    VESK_ASSIGN_OR_RETURN(auto folder, base().open_folder(p));
    ++opened;
    return std::unique_ptr<platform::Folder>(new CountedFolder(std::move(folder), open_now));
  }

  std::atomic<int> opened{0};
  std::atomic<int> open_now{0};

 private:
  class CountedFolder final : public testing::ForwardingFolder {
   public:
    CountedFolder(std::unique_ptr<platform::Folder> base, std::atomic<int>& open_now)
        : ForwardingFolder(std::move(base)), open_now_(open_now) {
      ++open_now_;
    }
    ~CountedFolder() override { --open_now_; }

   private:
    std::atomic<int>& open_now_;
  };
};

// Writes `text` at `place`; the system's error when it cannot.
OsResult<void> write_at(const HeldPlace& place, const std::string& text) {
  VESK_ASSIGN_OR_RETURN(auto file, place.folder->open_write_beneath(place.relative, platform::CreateMode::Truncate));
  return file->write_all(std::as_bytes(std::span(text)));
}

struct Held {
  testing::TempDir tmp;
  stdfs::path dst = tmp / "dst";
  CountingFileSystem fs;
  std::unique_ptr<HeldDestination> held;

  explicit Held(const std::vector<stdfs::path>& folders, std::size_t most_held = HeldDestination::kMaxHeldFolders,
                platform::FileSystem* through = nullptr) {
    for (const auto& f : folders) stdfs::create_directories(dst / f);
    stdfs::create_directories(dst);
    platform::FileSystem& way = through != nullptr ? *through : fs;
    auto root = way.open_folder(dst);
    EXPECT_TRUE(root.has_value());
    held = std::make_unique<HeldDestination>(std::move(*root), dst, LinksBelow::FollowStandingNow, &way, most_held);
  }
};

// The real file system, save that the folder put at `at` is given the
// device and inode number of the one that stood there first, as a drive
// that gives a freed inode number to the next new folder does: only its
// birth time and generation tell it apart.
class SameInodeFileSystem final : public testing::ForwardingFileSystem {
 public:
  SameInodeFileSystem() : ForwardingFileSystem(platform::posix_file_system()) {}

  // From now on, what stands at `at` is presented as `first`.
  void present_as(const stdfs::path& at, const platform::FileInfo& first) {
    auto now = base().stat(at, platform::LinkMode::NoFollow);
    ASSERT_TRUE(now.has_value());
    new_ = *now;
    first_ = first;
  }

  OsResult<std::unique_ptr<platform::Folder>> open_folder(const stdfs::path& p) override {
    VESK_ASSIGN_OR_RETURN(auto folder, base().open_folder(p));
    return std::unique_ptr<platform::Folder>(new Folder(std::move(folder), *this));
  }

 private:
  class Folder final : public testing::ForwardingFolder {
   public:
    Folder(std::unique_ptr<platform::Folder> base, SameInodeFileSystem& fs)
        : ForwardingFolder(std::move(base)), fs_(fs), info_(fs.presented(ForwardingFolder::info())) {}
    const platform::FileInfo& info() const override { return info_; }
    OsResult<platform::FileInfo> stat_beneath(const stdfs::path& relative) override {
      VESK_ASSIGN_OR_RETURN(const platform::FileInfo info, ForwardingFolder::stat_beneath(relative));
      return fs_.presented(info);
    }

   private:
    SameInodeFileSystem& fs_;
    platform::FileInfo info_;
  };

  platform::FileInfo presented(platform::FileInfo info) const {
    if (new_ && info.device == new_->device && info.inode == new_->inode) info.inode = first_.inode;
    return info;
  }

  std::optional<platform::FileInfo> new_;
  platform::FileInfo first_;
};

// The files of a folder however deep are reached from that folder, opened
// once for all of them: the way down is not walked again for each file.
TEST(HeldDestinationTest, EachFolderIsOpenedOnceForAllItsFiles) {
  Held h({"a/b/c/d/e"});
  const int before = h.fs.opened.load();
  for (int i = 0; i < 20; ++i) {
    const auto place = h.held->place_of(h.dst / "a/b/c/d/e" / ("f" + std::to_string(i)));
    ASSERT_TRUE(place.has_value());
    EXPECT_EQ(place->relative, stdfs::path("f" + std::to_string(i)));
    ASSERT_TRUE(write_at(*place, "x").has_value());
  }
  EXPECT_EQ(h.fs.opened.load() - before, 5) << "each of the five folders on the way, once";
  EXPECT_TRUE(stdfs::exists(h.dst / "a/b/c/d/e/f19"));
}

// No more than the bound of folders stays open however many the run meets,
// and a place still in use keeps its folder open after it was let go.
TEST(HeldDestinationTest, AtMostTheBoundIsHeldAndAPlaceInUseOutlivesItsFolder) {
  std::vector<stdfs::path> folders;
  for (std::size_t i = 0; i < HeldDestination::kMaxHeldFolders + 40; ++i) folders.emplace_back("f" + std::to_string(i));
  Held h(folders);
  const auto kept = h.held->place_of(h.dst / "f0" / "file");
  ASSERT_TRUE(kept.has_value());
  for (const auto& f : folders) {
    ASSERT_TRUE(h.held->place_of(h.dst / f / "file").has_value());
    EXPECT_LE(h.fs.open_now.load(), static_cast<int>(HeldDestination::kMaxHeldFolders) + 2) << f;
  }
  ASSERT_TRUE(write_at(*kept, "still held").has_value());
  EXPECT_TRUE(stdfs::exists(h.dst / "f0" / "file"));
}

// A folder swapped for a link to another folder after the run held it gets
// the run's files where it is now; one swapped before is not held, and the
// link stops the write. The other folder gets nothing either way.
TEST(HeldDestinationTest, AFolderSwappedForALinkIsNeverWrittenThrough) {
  Held h({"held", "not_yet"});
  const stdfs::path victim = h.tmp / "victim";
  stdfs::create_directories(victim);
  ASSERT_TRUE(h.held->place_of(h.dst / "held" / "first").has_value());
  for (const char* name : {"held", "not_yet"}) {
    stdfs::rename(h.dst / name, h.dst / (std::string(name) + ".aside"));
    stdfs::create_directory_symlink(victim, h.dst / name);
  }
  const auto held = h.held->place_of(h.dst / "held" / "file");
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(write_at(*held, "ours").has_value());
  EXPECT_TRUE(stdfs::exists(h.dst / "held.aside" / "file"));
  const auto not_held = h.held->place_of(h.dst / "not_yet" / "file");
  ASSERT_TRUE(not_held.has_value());
  EXPECT_FALSE(write_at(*not_held, "ours").has_value());
  EXPECT_TRUE(stdfs::is_empty(victim));
}

// A folder the run held and let go is taken again only when it is that
// folder: renamed away and back, it gets the run's files; another folder at
// its name or at the name of a folder above it, made there however (one
// moved in, one made anew under the same inode number), gets nothing, and
// the place is refused naming the folder replaced; a link there is met as
// any link is. A cache of two folders lets them go soon.
TEST(HeldDestinationTest, AFolderLetGoIsTakenAgainOnlyWhenItIsThatFolder) {
  enum class Swap { RenamedBack, AnotherFolder, AnotherFolderAbove, MadeAnewSameInode, Link };
  struct Row {
    const char* name;
    Swap swap;
  };
  for (const Row& row : {Row{"renamed away and back", Swap::RenamedBack},
                         Row{"another folder moved in", Swap::AnotherFolder},
                         Row{"another folder in place of the one above", Swap::AnotherFolderAbove},
                         Row{"made anew under the same inode number", Swap::MadeAnewSameInode},
                         Row{"a link to another folder", Swap::Link}}) {
    SCOPED_TRACE(row.name);
    SameInodeFileSystem same_inode;
    Held h({"p/a", "b", "c", "d"}, 2, &same_inode);
    const stdfs::path a = h.dst / "p" / "a";
    ASSERT_TRUE(write_at(*h.held->place_of(a / "first"), "ours").has_value());
    for (const char* other : {"b", "c", "d"}) ASSERT_TRUE(h.held->place_of(h.dst / other / "f").has_value());
    const platform::FileInfo first = *platform::posix_file_system().stat(a, platform::LinkMode::NoFollow);
    const stdfs::path aside = h.tmp / "aside";
    const stdfs::path other = h.tmp / "other";
    stdfs::create_directories(other / "a");
    testing::write_file(other / "a" / "file", "evidence");
    const stdfs::path swapped = row.swap == Swap::AnotherFolderAbove ? h.dst / "p" : a;
    stdfs::rename(swapped, aside);
    switch (row.swap) {
      case Swap::RenamedBack: stdfs::rename(aside, swapped); break;
      case Swap::AnotherFolder: stdfs::rename(other / "a", a); break;
      case Swap::AnotherFolderAbove: stdfs::rename(other, swapped); break;
      case Swap::MadeAnewSameInode:
        stdfs::create_directory(a);
        testing::write_file(a / "file", "evidence");
        same_inode.present_as(a, first);
        break;
      case Swap::Link: stdfs::create_directory_symlink(other / "a", a); break;
    }
    const auto place = h.held->place_of(a / "file");
    ASSERT_TRUE(place.has_value());
    const auto written = write_at(*place, "ours");
    const std::optional<EngineError> blocked = held_way_blocked(*place);
    if (row.swap == Swap::RenamedBack) {
      EXPECT_TRUE(written.has_value());
      EXPECT_EQ(blocked, std::nullopt);
      EXPECT_EQ(testing::read_file(a / "file"), "ours");
      continue;
    }
    EXPECT_FALSE(written.has_value());
    if (!blocked) {
      ADD_FAILURE() << "nothing stands in the way";
      continue;
    }
    const std::string named = row.swap == Swap::Link
                                  ? "a link stands at " + path_display(a)
                                  : "another folder stands at " + path_display(swapped) +
                                        " in place of the one this job found or made there: nothing of this "
                                        "job is written into it";
    EXPECT_EQ(blocked->detail().substr(0, named.size()), named);
    const stdfs::path evidence = row.swap == Swap::Link ? other / "a" : a;
    EXPECT_EQ(testing::read_file(evidence / "file"), "evidence");
    if (row.swap != Swap::Link) {
      const auto itself = h.held->held_folder_at(a);
      EXPECT_FALSE(itself.has_value());
      if (!itself) {
        EXPECT_EQ(itself.error().detail().substr(0, named.size()), named);
      }
    }
  }
}

}  // namespace
}  // namespace vesk::copier
