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

  explicit Held(const std::vector<stdfs::path>& folders) {
    for (const auto& f : folders) stdfs::create_directories(dst / f);
    stdfs::create_directories(dst);
    auto root = fs.open_folder(dst);
    EXPECT_TRUE(root.has_value());
    held = std::make_unique<HeldDestination>(std::move(*root), dst, LinksBelow::FollowStandingNow, &fs);
  }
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

}  // namespace
}  // namespace vesk::copier
