#include "icloudproduction/archive_ops.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/path.h"
#include "icloudproduction/zip_test_tools.h"
#include "testing/bind_mount.h"
#include "testing/fake_clock.h"
#include "testing/fault_injecting_file_system.h"
#include "testing/forwarding_file_system.h"
#include "testing/power_cut_file_system.h"
#include "testing/temp_dir.h"

namespace vesk::icloudproduction {
namespace {

namespace stdfs = std::filesystem;
using vesk::testing::FaultInjectingFileSystem;
using vesk::testing::read_file;
using vesk::testing::TempDir;
using vesk::testing::write_file;
using ziptest::run;
using ziptest::shell_quote;

platform::FileSystem& fs() { return platform::posix_file_system(); }

void put(const stdfs::path& path, std::string_view contents) {
  stdfs::create_directories(path.parent_path());
  vesk::testing::write_file(path, contents);
}

// Every name under `dir`, relative and sorted, folders ending in "/".
std::vector<std::string> tree(const stdfs::path& dir) {
  std::vector<std::string> out;
  if (!stdfs::exists(dir)) return out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    std::string name = e.path().lexically_relative(dir).string();
    if (e.is_directory() && !e.is_symlink()) name += "/";
    out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

platform::FileTimes times_of(const stdfs::path& p) { return fs().stat(p, platform::LinkMode::Follow)->times; }

class ArchiveOpsTest : public ::testing::Test {
 protected:
  void SetUp() override { script_ = ziptest::write_zip_script(dir_.path()); }
  int py(const std::string& args) { return run("python3 " + shell_quote(script_.string()) + " " + args); }
  std::string q(const stdfs::path& p) { return shell_quote(p.string()); }

  TempDir dir_;
  stdfs::path script_;
};

TEST_F(ArchiveOpsTest, UnzipExtractsFoldersAndFilesWithTheirDosTimesAsUtc) {
  put(dir_ / "b.txt", "bee");
  ASSERT_EQ(py("zipfile " + q(dir_ / "a.zip") + " deflate a/=x a/b.txt=" + q(dir_ / "b.txt")), 0);
  const stdfs::path target = dir_ / "out" / "staging";
  ASSERT_TRUE(unzip_archive(fs(), dir_ / "a.zip", target).has_value());
  // Times first: reading the file would move its access time.
  const platform::FileTime entry_time{1704110400, 0};  // 2024-01-01 12:00:00 UTC
  EXPECT_EQ(times_of(target / "a" / "b.txt"), (platform::FileTimes{entry_time, entry_time}));
  EXPECT_EQ(tree(target), (std::vector<std::string>{"a/", "a/b.txt"}));
  EXPECT_EQ(read_file(target / "a" / "b.txt"), "bee");
  EXPECT_NE(times_of(target / "a").modified, entry_time);
  EXPECT_EQ(tree(dir_ / "out"), (std::vector<std::string>{"staging/", "staging/a/", "staging/a/b.txt"}));
}

// On a drive that a volume's sync does not reach (a FUSE driver, a network
// share) the extraction is made durable file by file and folder by folder,
// and on one whose volume sync sends no cache flush (FAT, NTFS) by a sync
// and a flush: a cut once it has returned leaves every file whole under its
// folder.
TEST_F(ArchiveOpsTest, AnExtractionOnADriveSyncedFileByFileOrFlushedSurvivesACut) {
  put(dir_ / "b.txt", "bee");
  put(dir_ / "c.txt", "sea");
  ASSERT_EQ(py("zipfile " + q(dir_ / "a.zip") + " deflate a/b.txt=" + q(dir_ / "b.txt") + " a/d/c.txt=" +
               q(dir_ / "c.txt")),
            0);
  for (const auto reach : {platform::VolumeReach::PerFile, platform::VolumeReach::WholeUnflushed}) {
    SCOPED_TRACE(reach == platform::VolumeReach::PerFile ? "synced file by file" : "unflushed volume sync");
    const stdfs::path out = dir_ / (reach == platform::VolumeReach::PerFile ? "out" : "out-unflushed");
    stdfs::create_directories(out);
    vesk::testing::PowerCutFileSystem power(std::vector<stdfs::path>{out});
    power.set_reach(reach);
    ASSERT_TRUE(unzip_archive(power, dir_ / "a.zip", out / "staging").has_value());
    power.cut();
    // The last rename was not synced: the files may stand under the
    // temporary's name, which a later run takes over.
    std::vector<stdfs::path> extracted;
    for (const auto& e : stdfs::directory_iterator(out)) extracted.push_back(e.path());
    ASSERT_EQ(extracted.size(), 1u);
    EXPECT_EQ(tree(extracted[0]), (std::vector<std::string>{"a/", "a/b.txt", "a/d/", "a/d/c.txt"}));
    EXPECT_EQ(read_file(extracted[0] / "a" / "b.txt"), "bee");
    EXPECT_EQ(read_file(extracted[0] / "a" / "d" / "c.txt"), "sea");
  }
}

TEST_F(ArchiveOpsTest, UnzipKeepsTheExtractionTimeForAnInvalidDosDate) {
  put(dir_ / "f", "data");
  ASSERT_EQ(py("zipfile " + q(dir_ / "a.zip") + " stored f=" + q(dir_ / "f")), 0);
  std::string bytes = read_file(dir_ / "a.zip");
  // Month 13 in the central directory's date field.
  const std::size_t central = bytes.find("PK\x01\x02");
  bytes[central + 14] = static_cast<char>((bytes[central + 14] & 0x1f) | (13 << 5 & 0xe0));
  bytes[central + 15] = static_cast<char>((bytes[central + 15] & 0xfe) | (13 >> 3));
  put(dir_ / "a.zip", bytes);
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(5);
  ASSERT_TRUE(unzip_archive(fs(), dir_ / "a.zip", dir_ / "t").has_value());
  const auto modified = times_of(dir_ / "t" / "f").modified.seconds;
  EXPECT_GE(modified, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
}

std::string repeated(std::string_view part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

// Names that stay inside the target are extracted, however deep, and links
// become files holding their target's text.
TEST_F(ArchiveOpsTest, SafeNamesAreExtractedAndLinksAreNeverMade) {
  constexpr std::uint32_t kLink = 0120777u << 16;
  const std::string deep = repeated("e/", 1500) + "y";
  put(dir_ / "a.zip", ziptest::raw_zip({{"./", "", 0, 0x0314, {}},
                                        {"./ok/./a/../inside.txt", "payload", 0100644u << 16, 0x0314, {}},
                                        {"link", "../../outside", kLink, 0x0314, {}},
                                        {"ok/link2", "/etc", kLink, 0x0314, {}},
                                        {deep, "y", 0100644u << 16, 0x0314, {}}}));
  const stdfs::path target = dir_ / "deep" / "er" / "target";
  auto r = unzip_archive(fs(), dir_ / "a.zip", target);
  ASSERT_TRUE(r.has_value()) << engine_error_text(r.error());
  EXPECT_EQ(read_file(target / "ok" / "inside.txt"), "payload");
  EXPECT_EQ(read_file(target / deep), "y");
  EXPECT_FALSE(stdfs::is_symlink(target / "link"));
  EXPECT_FALSE(stdfs::is_symlink(target / "ok" / "link2"));
  EXPECT_EQ(read_file(target / "link"), "../../outside");
  EXPECT_EQ(read_file(target / "ok" / "link2"), "/etc");
}

// An entry without a safe name is never written, and the extraction fails
// naming it (shown as names are shown: controls replaced), before any
// other entry is written: evidence is never left out in silence.
TEST_F(ArchiveOpsTest, AnEntryWithoutASafeNameFailsTheExtractionAndIsNeverWritten) {
  const std::string deep = repeated("d/", 8400) + "up.txt";
  // Short enough by itself, too long under the target folder.
  const std::string long_under_target = repeated("f/", 2040) + "up.txt";
  struct Case {
    std::string name;
    std::string shown;
  };
  const Case cases[] = {
      {"../up.txt", "../up.txt"},
      {"..\\up.txt", "..\\up.txt"},
      {"a/../../up.txt", "a/../../up.txt"},
      {"a\\..\\..\\up.txt", "a\\..\\..\\up.txt"},
      {"/up.txt", "/up.txt"},
      {"\\up.txt", "\\up.txt"},
      {"\\\\server\\share\\up.txt", "\\\\server\\share\\up.txt"},
      {"C:\\up.txt", "C:\\up.txt"},
      {"c:up.txt", "c:up.txt"},
      {std::string("up\0.txt", 7), "up_.txt"},
      {"line\n\x1b[2K/../../up.txt", "line__[2K/../../up.txt"},
      {".", "."},
      {"a/..", "a/.."},
      {"", ""},
      {deep, deep},
      {long_under_target, long_under_target},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown.substr(0, 40));
    put(dir_ / "a.zip", ziptest::raw_zip({{"first.txt", "1", 0100644u << 16, 0x0314, {}},
                                          {c.name, "up", 0100644u << 16, 0x0314, {}},
                                          {"last.txt", "2", 0100644u << 16, 0x0314, {}}}));
    auto r = unzip_archive(fs(), dir_ / "a.zip", dir_ / "out" / "deep" / "target");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(engine_error_text(r.error()), "Failed to unzip archive: unsafe entry name: " + c.shown);
    EXPECT_EQ(tree(dir_ / "out"), std::vector<std::string>{"deep/"});
    for (const stdfs::path& escaped : {dir_ / "up.txt", dir_ / "out" / "up.txt", stdfs::path("/up.txt")}) {
      EXPECT_FALSE(stdfs::exists(escaped)) << escaped;
    }
  }
}

// Entries named without a trailing "/" but marked as folders by their
// attributes are folders, so the entries inside them extract; an entry
// with data stays a file whatever its attributes say.
TEST_F(ArchiveOpsTest, EntriesMarkedAsFoldersByTheirAttributesBecomeFolders) {
  put(dir_ / "a.zip", ziptest::raw_zip({{"dos", "", 0x10, 0x0014, {}},
                                        {"dos/a.txt", "A", 0x20, 0x0014, {}},
                                        {"unix", "", 040755u << 16, 0x0314, {}},
                                        {"unix/b.txt", "B", 0100644u << 16, 0x0314, {}},
                                        {"kept", "data", 0x10, 0x0014, {}}}));
  auto r = unzip_archive(fs(), dir_ / "a.zip", dir_ / "t");
  ASSERT_TRUE(r.has_value()) << engine_error_text(r.error());
  EXPECT_EQ(tree(dir_ / "t"), (std::vector<std::string>{"dos/", "dos/a.txt", "kept", "unix/", "unix/b.txt"}));
  EXPECT_EQ(read_file(dir_ / "t" / "dos" / "a.txt"), "A");
  EXPECT_EQ(read_file(dir_ / "t" / "kept"), "data");
}

// A file and a folder of one name cannot both be extracted: the extraction
// fails naming the entry that met the other, never with a bare system text.
TEST_F(ArchiveOpsTest, AFileAndAFolderOfOneNameFailTheExtractionNamingTheEntry) {
  struct Case {
    std::vector<std::string> names;  // folders end in "/"
    std::string failing;
  };
  const Case cases[] = {
      {{"a", "a/b.txt"}, "a/b.txt"},
      {{"a", "a/"}, "a/"},
      {{"a/", "a"}, "a"},
      {{"a/b.txt", "a"}, "a"},
      {{"x/a", "x/a/deeper/c.txt"}, "x/a/deeper/c.txt"},
      {{"x/a/deeper/c.txt", "x/a/"}, ""},  // the same folder twice is no clash
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names.back());
    std::vector<ziptest::RawEntry> entries;
    for (const std::string& name : c.names) entries.push_back({name, name.ends_with('/') ? "" : "data", 0, 0x0014, {}});
    put(dir_ / "a.zip", ziptest::raw_zip(entries));
    stdfs::remove_all(dir_ / "out");
    auto r = unzip_archive(fs(), dir_ / "a.zip", dir_ / "out" / "t");
    if (c.failing.empty()) {
      EXPECT_TRUE(r.has_value());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(engine_error_text(r.error()),
              "Failed to unzip archive: a file and a folder of the same name: " + c.failing);
    EXPECT_EQ(tree(dir_ / "out"), std::vector<std::string>{});
  }
}

// An archive that names one file twice: the later entry is a new file at
// the name, never written into the earlier one, whose other name (linked
// here as the run takes the name again) keeps what it held.
TEST_F(ArchiveOpsTest, AFileNamedTwiceIsWrittenAnewNeverThroughAnotherName) {
  class LinkingAtTheSecondTouch final : public vesk::testing::ForwardingFileSystem {
   public:
    LinkingAtTheSecondTouch(platform::FileSystem& base, stdfs::path outside)
        : ForwardingFileSystem(base), outside_(std::move(outside)) {}
    platform::OsResult<void> remove_file(const stdfs::path& p) override {
      link_once(p);
      return ForwardingFileSystem::remove_file(p);
    }
    platform::OsResult<std::unique_ptr<platform::WritableFile>> open_write(const stdfs::path& p,
                                                                           platform::CreateMode mode) override {
      link_once(p);
      return ForwardingFileSystem::open_write(p, mode);
    }

   private:
    void link_once(const stdfs::path& p) {
      std::error_code ignored;
      if (!linked_ && p.filename() == "a.txt" && stdfs::exists(p, ignored)) {
        stdfs::create_hard_link(p, outside_);
        linked_ = true;
      }
    }
    stdfs::path outside_;
    bool linked_ = false;
  };
  put(dir_ / "a.zip", ziptest::raw_zip({{"a.txt", "first", 0100644u << 16, 0x0314, {}},
                                        {"a.txt", "second", 0100644u << 16, 0x0314, {}}}));
  LinkingAtTheSecondTouch linking(fs(), dir_ / "outside.txt");
  auto r = unzip_archive(linking, dir_ / "a.zip", dir_ / "out" / "t");
  ASSERT_TRUE(r.has_value()) << engine_error_text(r.error());
  EXPECT_EQ(read_file(dir_ / "out" / "t" / "a.txt"), "second");
  EXPECT_EQ(read_file(dir_ / "outside.txt"), "first");
}

// An archive of more than 65,535 entries written without ZIP64 has its
// count wrapped: every entry is still extracted.
TEST_F(ArchiveOpsTest, AnArchiveWhoseEntryCountWrappedIsExtractedWhole) {
  std::vector<ziptest::RawEntry> entries(65537);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].name = "d" + std::to_string(i % 16) + "/" + std::to_string(i);
  }
  entries.back().data = "last";
  put(dir_ / "a.zip", ziptest::raw_zip(entries));
  auto r = unzip_archive(fs(), dir_ / "a.zip", dir_ / "t");
  ASSERT_TRUE(r.has_value()) << engine_error_text(r.error());
  std::size_t files = 0;
  for (const auto& e : stdfs::recursive_directory_iterator(dir_ / "t")) files += e.is_regular_file();
  EXPECT_EQ(files, entries.size());
  EXPECT_EQ(read_file(dir_ / "t" / "d0" / "65536"), "last");
}

TEST_F(ArchiveOpsTest, AFailedExtractionLeavesNothingBehind) {
  put(dir_ / "one", "first entry");
  put(dir_ / "two", std::string(5000, 'z'));
  ASSERT_EQ(py("zipfile " + q(dir_ / "a.zip") + " deflate one=" + q(dir_ / "one") + " two=" + q(dir_ / "two")), 0);
  std::string bytes = read_file(dir_ / "a.zip");
  const std::size_t second_central = bytes.find("PK\x01\x02", bytes.find("PK\x01\x02") + 4);
  bytes[second_central + 16] = static_cast<char>(bytes[second_central + 16] ^ 1);  // CRC of "two"
  put(dir_ / "a.zip", bytes);
  stdfs::create_directory(dir_ / "out");
  auto r = unzip_archive(fs(), dir_ / "a.zip", dir_ / "out" / "staging");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(engine_error_text(r.error()), "Failed to unzip archive: CRC-32 mismatch");
  EXPECT_EQ(tree(dir_ / "out"), std::vector<std::string>{});

  // The same for a write failure, and for an archive that is not one.
  FaultInjectingFileSystem faulty(fs());
  faulty.fail(FaultInjectingFileSystem::Op::FileWrite, ENOSPC);
  put(dir_ / "good.zip", "");
  ASSERT_EQ(py("zipfile " + q(dir_ / "good.zip") + " stored one=" + q(dir_ / "one")), 0);
  r = unzip_archive(faulty, dir_ / "good.zip", dir_ / "out" / "staging");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EngineError::unzip(OsError{ENOSPC}.text()));
  EXPECT_EQ(tree(dir_ / "out"), std::vector<std::string>{});
  r = unzip_archive(fs(), dir_ / "one", dir_ / "out" / "staging");
  EXPECT_EQ(r.error(), EngineError::unzip("invalid ZIP archive: too small"));
  r = unzip_archive(fs(), dir_ / "missing.zip", dir_ / "out" / "staging");
  EXPECT_EQ(r.error(), EngineError::unzip(OsError{ENOENT}.text()));
}

TEST_F(ArchiveOpsTest, UnzipPublishesIntoAnEmptyTargetButNeverIntoAFullOne) {
  put(dir_ / "one", "1");
  ASSERT_EQ(py("zipfile " + q(dir_ / "a.zip") + " stored one=" + q(dir_ / "one")), 0);
  stdfs::create_directories(dir_ / "empty");
  ASSERT_TRUE(unzip_archive(fs(), dir_ / "a.zip", dir_ / "empty").has_value());
  EXPECT_EQ(tree(dir_ / "empty"), std::vector<std::string>{"one"});
  stdfs::create_directories(dir_ / "full");
  put(dir_ / "full" / "mine", "keep");
  auto r = unzip_archive(fs(), dir_ / "a.zip", dir_ / "full");
  EXPECT_EQ(r.error(), EngineError::unzip(OsError{ENOTEMPTY}.text()));
  EXPECT_EQ(tree(dir_ / "full"), std::vector<std::string>{"mine"});
}

class MergeTest : public ::testing::Test {
 protected:
  stdfs::path staging() const { return dir_ / "staging"; }
  stdfs::path dest() const { return dir_ / "dest"; }
  Result<std::vector<RenamedFile>, std::string> merge(platform::FileSystem& f) {
    return merge_into_destination(f, staging(), staging(), dest(), "case");
  }

  TempDir dir_;
};

TEST_F(MergeTest, AbsentFilesMoveInWithTheirTimes) {
  put(staging() / "acct" / "photos" / "a.jpg", "jpeg");
  const platform::FileTimes old{{1000000000, 0}, {1100000000, 500}};
  ASSERT_TRUE(fs().set_times(staging() / "acct" / "photos" / "a.jpg", old).has_value());
  stdfs::create_directories(dest());
  auto r = merge(fs());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(read_file(dest() / "acct" / "photos" / "a.jpg"), "jpeg");
  // The access time is the copy's own read of the staged file.
  EXPECT_EQ(times_of(dest() / "acct" / "photos" / "a.jpg").modified, old.modified);
  EXPECT_EQ(tree(staging()), (std::vector<std::string>{"acct/", "acct/photos/"}));
  EXPECT_EQ(tree(dest()), (std::vector<std::string>{"acct/", "acct/photos/", "acct/photos/a.jpg"}));
}

// A folder bound inside the staging folder while the production runs holds
// another folder's files: the merge moves nothing of it into the
// destination, leaves it as it is, and says why.
TEST_F(MergeTest, AFolderMountedInTheStagingFolderIsNotMerged) {
  put(staging() / "acct" / "a.jpg", "ours");
  stdfs::create_directories(staging() / "acct" / "bound");
  put(dir_ / "victim" / "evidence.txt", "evidence");
  const vesk::testing::BindMount bound(dir_ / "victim", staging() / "acct" / "bound");
  if (!bound.mounted()) GTEST_SKIP() << bound.why_not();
  stdfs::create_directories(dest());
  auto r = merge(fs());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), path_display(staging() / "acct" / "bound") +
                           " is a mount point (another drive, or a folder mounted there): nothing of it is merged "
                           "into the destination");
  EXPECT_EQ(read_file(dir_ / "victim" / "evidence.txt"), "evidence");
  EXPECT_FALSE(stdfs::exists(dest() / "acct" / "bound" / "evidence.txt"));
}

TEST_F(MergeTest, IdenticalTargetsStayAndDifferentOnesGetTheNextNumberedName) {
  put(staging() / "same.txt", "same bytes");
  put(dest() / "same.txt", "same bytes");
  put(staging() / "report.txt", "new report");
  put(dest() / "report.txt", "old report");
  put(dest() / "report (1).txt", "older report");
  put(staging() / "size.txt", "longer than the other");
  put(dest() / "size.txt", "short");
  auto r = merge(fs());
  ASSERT_TRUE(r.has_value()) << r.error();
  std::vector<RenamedFile> renamed = *r;
  std::sort(renamed.begin(), renamed.end(), [](const auto& a, const auto& b) { return a.old_path < b.old_path; });
  EXPECT_EQ(renamed, (std::vector<RenamedFile>{{"case/report.txt", "report (2).txt"}, {"case/size.txt", "size (1).txt"}}));
  EXPECT_EQ(read_file(dest() / "report.txt"), "old report");
  EXPECT_EQ(read_file(dest() / "report (1).txt"), "older report");
  EXPECT_EQ(read_file(dest() / "report (2).txt"), "new report");
  EXPECT_EQ(read_file(dest() / "size (1).txt"), "longer than the other");
  EXPECT_EQ(read_file(dest() / "same.txt"), "same bytes");
  EXPECT_EQ(tree(staging()), std::vector<std::string>{"same.txt"});
  EXPECT_EQ(tree(dest()), (std::vector<std::string>{"report (1).txt", "report (2).txt", "report.txt", "same.txt",
                                                     "size (1).txt", "size.txt"}));
}

// A rerun merges every file again: a file kept under a numbered name before
// is found there (past a numbered name with other bytes) and not copied
// once more. Only files actually placed are reported as merged.
TEST_F(MergeTest, ARerunFindsTheNumberedCopyItMadeBefore) {
  put(dest() / "acct" / "photo.jpg", "first take");
  put(dest() / "acct" / "photo (1).jpg", "other take");
  put(dest() / "acct" / "photo (2).jpg", "third take");
  put(staging() / "acct" / "photo.jpg", "third take");
  put(dest() / "acct" / "memo.txt", "memo one");
  put(staging() / "acct" / "memo.txt", "memo two");
  put(staging() / "acct" / "new.txt", "new");
  put(staging() / "top.txt", "top");
  std::vector<std::string> merged;
  auto r = merge_into_destination(fs(), staging(), staging(), dest(), "case",
                                  [&merged](const stdfs::path& relative) { merged.push_back(relative.string()); });
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, (std::vector<RenamedFile>{{"case/acct/memo.txt", "memo (1).txt"}}));
  std::sort(merged.begin(), merged.end());
  EXPECT_EQ(merged, (std::vector<std::string>{"acct/memo.txt", "acct/new.txt", "top.txt"}));
  EXPECT_EQ(tree(dest()), (std::vector<std::string>{"acct/", "acct/memo (1).txt", "acct/memo.txt", "acct/new.txt",
                                                     "acct/photo (1).jpg", "acct/photo (2).jpg", "acct/photo.jpg",
                                                     "top.txt"}));
  EXPECT_EQ(tree(staging()), (std::vector<std::string>{"acct/", "acct/photo.jpg"}));
}

TEST_F(MergeTest, FailuresCarryTheirTextsAndLeaveNoTemporaryFile) {
  put(staging() / "f.txt", "data");
  stdfs::create_directories(dest());
  FaultInjectingFileSystem faulty(fs());
  // A file that cannot be renamed into place (another volume) is copied.
  faulty.fail(FaultInjectingFileSystem::Op::Rename, EXDEV);
  faulty.fail(FaultInjectingFileSystem::Op::FileWrite, ENOSPC);
  auto r = merge(faulty);
  EXPECT_EQ(r.error(), "Failed to copy 'f.txt': " + OsError{ENOSPC}.text());
  EXPECT_EQ(tree(dest()), std::vector<std::string>{});

  faulty.clear();
  faulty.fail(FaultInjectingFileSystem::Op::Rename, EXDEV);
  faulty.fail(FaultInjectingFileSystem::Op::RemoveFile, EACCES);
  r = merge(faulty);
  EXPECT_EQ(r.error(), "Failed to remove staging file 'f.txt': " + OsError{EACCES}.text());
  EXPECT_EQ(tree(dest()), std::vector<std::string>{"f.txt"});

  faulty.clear();
  put(dest() / "f.txt", "dat2");  // same size: the contents are hashed
  faulty.fail(FaultInjectingFileSystem::Op::OpenSource, EIO);  // the hasher's open
  r = merge(faulty);
  EXPECT_EQ(r.error(), "Hash error on source 'f.txt': Failed to read file: " + OsError{EIO}.text());

  faulty.clear();
  faulty.fail(FaultInjectingFileSystem::Op::ListDir, EACCES);
  r = merge(faulty);
  EXPECT_EQ(r.error(), "Failed to read dir " + staging().string() + ": " + OsError{EACCES}.text());
  EXPECT_EQ(tree(dest()), std::vector<std::string>{"f.txt"});
}

// Two merges of different staging folders into one destination at once:
// every file name is published by exactly one of them, and the other's
// different file lands under a numbered name, never over it.
TEST_F(MergeTest, ConcurrentMergesNeverOverwriteEachOther) {
  constexpr int kFiles = 60;
  for (int i = 0; i < kFiles; ++i) {
    put(dir_ / "s1" / "acct" / ("f" + std::to_string(i)), "first " + std::to_string(i));
    put(dir_ / "s2" / "acct" / ("f" + std::to_string(i)), "second " + std::to_string(i));
  }
  stdfs::create_directories(dest());
  Result<std::vector<RenamedFile>, std::string> r1 = std::vector<RenamedFile>{};
  Result<std::vector<RenamedFile>, std::string> r2 = std::vector<RenamedFile>{};
  std::thread t1([&] { r1 = merge_into_destination(fs(), dir_ / "s1", dir_ / "s1", dest(), "one"); });
  std::thread t2([&] { r2 = merge_into_destination(fs(), dir_ / "s2", dir_ / "s2", dest(), "two"); });
  t1.join();
  t2.join();
  ASSERT_TRUE(r1.has_value()) << r1.error();
  ASSERT_TRUE(r2.has_value()) << r2.error();
  EXPECT_EQ(r1->size() + r2->size(), std::size_t{kFiles});
  for (int i = 0; i < kFiles; ++i) {
    const std::string n = std::to_string(i);
    const std::string a = read_file(dest() / "acct" / ("f" + n));
    const std::string b = read_file(dest() / "acct" / ("f" + n + " (1)"));
    EXPECT_TRUE((a == "first " + n && b == "second " + n) || (a == "second " + n && b == "first " + n)) << n;
  }
  EXPECT_EQ(tree(dest() / "acct").size(), std::size_t{2 * kFiles});
}

TEST_F(ArchiveOpsTest, ZipFolderWritesSortedStoredEntriesThatOtherToolsRead) {
  const stdfs::path folder = dir_ / "acct" / "Photos";
  put(folder / "x.txt", "ex");
  put(folder / "sub" / "y.txt", "why");
  put(folder / "B.txt", "capital");
  stdfs::create_directories(folder / "empty");
  const stdfs::path archive = dir_ / "acct" / "Photos.zip";
  ASSERT_TRUE(zip_folder(fs(), folder, archive, system_clock()).has_value());
  EXPECT_EQ(ziptest::read_all_entries(archive),
            (std::map<std::string, std::string>{{"B.txt", "capital"}, {"empty/", "<folder>"}, {"sub/", "<folder>"},
                                                {"sub/y.txt", "why"}, {"x.txt", "ex"}}));
  EXPECT_EQ(run("7z t -bd -bso0 " + q(archive)), 0);
  // Archive order and method 0 (stored), as Python lists them.
  ASSERT_EQ(run("python3 " + shell_quote(script_.string()) + " check " + q(archive) + " > " + q(dir_ / "list")), 0);
  const std::string listing = read_file(dir_ / "list");
  EXPECT_EQ(listing.substr(0, listing.find('\n')).substr(0, 8), "B.txt 0 ");
  EXPECT_LT(listing.find("\nempty/ 0"), listing.find("\nsub/ 0"));
  EXPECT_LT(listing.find("\nsub/ 0"), listing.find("\nsub/y.txt 0"));
  EXPECT_LT(listing.find("\nsub/y.txt 0"), listing.find("\nx.txt 0"));
  EXPECT_EQ(tree(dir_ / "acct"), (std::vector<std::string>{"Photos.zip", "Photos/", "Photos/B.txt", "Photos/empty/",
                                                            "Photos/sub/", "Photos/sub/y.txt", "Photos/x.txt"}));
}

// Every entry carries the clock's time as UTC, in the two-second steps of
// the ZIP date fields.
TEST_F(ArchiveOpsTest, ZipFolderDatesEveryEntryWithTheClocksTime) {
  const stdfs::path folder = dir_ / "acct" / "Photos";
  put(folder / "x.txt", "ex");
  stdfs::create_directories(folder / "empty");
  vesk::testing::FakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1'714'558'831)));
  const stdfs::path archive = dir_ / "acct" / "Photos.zip";
  ASSERT_TRUE(zip_folder(fs(), folder, archive, clock).has_value());
  const stdfs::path dates = dir_ / "dates";
  ASSERT_EQ(run("python3 -c 'import sys, zipfile; print(sorted({i.date_time for i in "
                "zipfile.ZipFile(sys.argv[1]).infolist()}))' " +
                q(archive) + " > " + q(dates)),
            0);
  EXPECT_EQ(read_file(dates), "[(2024, 5, 1, 10, 20, 30)]\n");  // 10:20:31 UTC, rounded down
}

// Links to folders are followed, but a link back to a folder on the way
// down is stored as a folder entry and not entered again.
TEST_F(ArchiveOpsTest, ZipFolderFollowsFolderLinksButNotRoundACycle) {
  const stdfs::path folder = dir_ / "acct" / "Photos";
  put(folder / "a.txt", "a");
  put(folder / "sub" / "b.txt", "b");
  put(dir_ / "elsewhere" / "c.txt", "c");
  stdfs::create_directory_symlink(folder, folder / "sub" / "up");
  stdfs::create_directory_symlink(dir_ / "elsewhere", folder / "sub" / "side");
  const stdfs::path archive = dir_ / "acct" / "Photos.zip";
  auto r = zip_folder(fs(), folder, archive, system_clock());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(ziptest::read_all_entries(archive),
            (std::map<std::string, std::string>{{"a.txt", "a"},
                                                {"sub/", "<folder>"},
                                                {"sub/b.txt", "b"},
                                                {"sub/side/", "<folder>"},
                                                {"sub/side/c.txt", "c"},
                                                {"sub/up/", "<folder>"}}));
}

TEST_F(ArchiveOpsTest, AFailedZipLeavesNoArchive) {
  const stdfs::path folder = dir_ / "acct" / "Photos";
  put(folder / "sub" / "y.txt", "why");
  const stdfs::path archive = dir_ / "acct" / "Photos.zip";
  FaultInjectingFileSystem faulty(fs());
  faulty.fail(FaultInjectingFileSystem::Op::ListDir, EACCES, 2);  // the sub-folder
  auto r = zip_folder(faulty, folder, archive, system_clock());
  EXPECT_EQ(r.error(), "Cannot read dir '" + (folder / "sub").string() + "': " + OsError{EACCES}.text());
  EXPECT_EQ(tree(dir_ / "acct"), (std::vector<std::string>{"Photos/", "Photos/sub/", "Photos/sub/y.txt"}));

  faulty.clear();
  faulty.fail(FaultInjectingFileSystem::Op::OpenWrite, ENOSPC);
  r = zip_folder(faulty, folder, archive, system_clock());
  EXPECT_EQ(r.error(), "Failed to create zip '" + archive.string() + "': " + OsError{ENOSPC}.text());
  faulty.clear();
  faulty.fail(FaultInjectingFileSystem::Op::FileWrite, ENOSPC);
  r = zip_folder(faulty, folder, archive, system_clock());
  EXPECT_EQ(r.error(), "Failed to finalise zip '" + archive.string() + "': " + OsError{ENOSPC}.text());
  EXPECT_EQ(tree(dir_ / "acct"), (std::vector<std::string>{"Photos/", "Photos/sub/", "Photos/sub/y.txt"}));
}

}  // namespace
}  // namespace vesk::icloudproduction
