// A production killed with SIGKILL while it merges, extracts or zips, or at
// seeded moments, or cut off by a power cut, and run again until a run
// ends, gives what a run never killed gives: the same account folders,
// archives of the same content, and no temporary left. A power cut right
// after a run reported success loses nothing of it.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "hasher/hash_test_util.h"
#include "icloudproduction/production_run.h"
#include "icloudproduction/production_test_support.h"
#include "icloudproduction/zip_test_tools.h"
#include "testing/child_process.h"
#include "testing/power_cut_file_system.h"

namespace vesk::icloudproduction {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using prodtest::ProductionTest;

constexpr std::uint32_t kSeed = 20240611;
constexpr int kSeededKills = 12;
constexpr int kPowerCuts = 8;

using vesk::testing::kill_and_reap;
using vesk::testing::spawn;
using vesk::testing::wait_for;

std::string digest_of(const std::string& bytes) {
  return vesk::testing::one_shot_digest(HashAlgorithm::Sha256, bytes);
}

// What a finished destination holds, comparable across runs: every file's
// digest by relative path, each account archive as its entries (an archive
// records the time it was made), and no file at the top: a rerun leaves
// second copies of the parts there when the fixed folders hold them
// already. Every temporary is reported.
std::map<std::string, std::string> snapshot(const stdfs::path& dest, std::vector<std::string>& temporaries) {
  std::map<std::string, std::string> out;
  for (const auto& [name, content] : prodtest::tree(dest)) {
    if (name.find(".partial-") != std::string::npos) temporaries.push_back(name);
    if (name.find('/') == std::string::npos) continue;
    if (name.ends_with(".zip") && name.starts_with("acct")) {
      std::string entries;
      for (const auto& [entry, bytes] : ziptest::read_all_entries(dest / name)) entries += entry + "=" + digest_of(bytes) + ";";
      out[name] = entries;
    } else {
      out[name] = name.ends_with('/') ? "" : digest_of(content);
    }
  }
  return out;
}

class ProductionCrashTest : public ProductionTest {
 protected:
  void SetUp() override {
    ProductionTest::SetUp();
    const std::string d1 = make_part("p1_2024.zip.gpg", {{"acct1/Photos/a.jpg", std::string(40'000, 'a')},
                                                         {"acct1/Photos/same.txt", "same bytes"},
                                                         {"acct1/Photos/sub/deep.txt", "deep"}});
    const std::string d2 = make_part("p2_2024.zip.gpg", {{"acct1/Photos/b.jpg", std::string(60'000, 'b')},
                                                         {"acct1/Photos/same.txt", "same bytes"},
                                                         {"acct2/Mail/m.eml", "mail"}});
    // Two links ending in one name, with different archives.
    const std::string dx = make_part("x_dup.zip.gpg", {{"acct3/Docs/x.txt", "from x"}});
    const std::string dy = make_part("y_dup.zip.gpg", {{"acct3/Docs/y.txt", "from y"}, {"acct3/Docs/d.txt", "d"}});
    const std::string csv = "GPG_Size,Notes,File_Link,GPG_SHA256,File_Name\r\n"
                            "100,one," + server_->url("/files/p1_2024.zip.gpg") + "," + d1 + ",p1_2024.zip.gpg\r\n"
                            "200,two," + server_->url("/files/p2_2024.zip.gpg") + "," + d2 + ",p2_2024.zip.gpg\r\n"
                            "300,x," + server_->url("/x/dup.zip.gpg") + "," + dx + ",dup.zip.gpg\r\n"
                            "400,y," + server_->url("/y/dup.zip.gpg") + "," + dy + ",dup.zip.gpg\r\n";
    make_zip(made_ / "bundle.zip", {{"export/CRASH-account-download-details.csv", csv}});
    encrypt(made_ / "bundle.zip", made_ / "crash_production_1.zip.gpg");
    for (const auto& [url_path, file] : {std::pair{"/bundle/crash_production_1.zip.gpg", "crash_production_1.zip.gpg"},
                                         std::pair{"/files/p1_2024.zip.gpg", "p1_2024.zip.gpg"},
                                         std::pair{"/files/p2_2024.zip.gpg", "p2_2024.zip.gpg"},
                                         std::pair{"/x/dup.zip.gpg", "x_dup.zip.gpg"},
                                         std::pair{"/y/dup.zip.gpg", "y_dup.zip.gpg"}}) {
      testing::HttpRoute route = file_route(made_ / file);
      // Paced, so that a kill can fall within a download too.
      route.piece_bytes = 4096;
      route.piece_delay = 2ms;
      server_->route(url_path, route);
    }
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(run_to_end(reference_.path()), 0);
    whole_run_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    std::vector<std::string> temporaries;
    expected_ = snapshot(reference_.path(), temporaries);
    ASSERT_TRUE(temporaries.empty());
    ASSERT_TRUE(expected_.count("acct3/Docs/y.txt")) << "both parts of one name arrive";
    ASSERT_TRUE(expected_.count("acct1/Photos.zip"));
    expected_results_ = testing::read_file(reference_ / "results");
  }

  std::vector<std::string> helper_args(const stdfs::path& dest) {
    return {VESK_PRODUCTION_CRASH_HELPER, server_->url("/bundle/crash_production_1.zip.gpg"), dest.string(),
            (dest.parent_path() / (dest.filename().string() + ".results")).string()};
  }

  int run_to_end(const stdfs::path& dest) {
    const auto status = wait_for(spawn(helper_args(dest)), 120s);
    if (status == 0) stdfs::rename(dest.parent_path() / (dest.filename().string() + ".results"), dest / "results");
    return status.value_or(-1);
  }

  // Reruns `dest` until a run ends, then compares it with the reference.
  void expect_like_the_reference(const stdfs::path& dest) {
    ASSERT_EQ(run_to_end(dest), 0) << "the rerun did not end";
    std::vector<std::string> temporaries;
    auto got = snapshot(dest, temporaries);
    got.erase("results");
    auto want = expected_;
    want.erase("results");
    EXPECT_EQ(got, want);
    EXPECT_EQ(temporaries, std::vector<std::string>{});
    EXPECT_EQ(testing::read_file(dest / "results"), expected_results_);
  }

  testing::TempDir reference_{root_.path()};
  std::chrono::milliseconds whole_run_{0};
  std::map<std::string, std::string> expected_;
  std::string expected_results_;
};

TEST_F(ProductionCrashTest, KilledWhileMergingExtractingOrZippingThenRerun) {
  for (const char* hold : {"/acct1/Photos/", "_unzipped.partial-", "/acct1/Photos.zip"}) {
    SCOPED_TRACE(hold);
    testing::TempDir dest(root_.path());
    const stdfs::path mark = root_ / "held";
    stdfs::remove(mark);
    const pid_t pid = spawn(helper_args(dest.path()),
                            {std::string("VESK_CRASH_HOLD=") + hold, "VESK_CRASH_HOLD_MARK=" + mark.string()});
    for (int i = 0; i < 60'000 && !stdfs::exists(mark); ++i) {
      ASSERT_FALSE(wait_for(pid, 1ms).has_value()) << "the run ended before it reached " << hold;
    }
    ASSERT_TRUE(stdfs::exists(mark));
    kill_and_reap(pid);
    std::vector<std::string> temporaries;
    (void)snapshot(dest.path(), temporaries);
    EXPECT_FALSE(temporaries.empty()) << "killed with a temporary under way";
    expect_like_the_reference(dest.path());
  }
}

TEST_F(ProductionCrashTest, APowerCutKeepsWhatSuccessClaimedAndARerunMendsTheRest) {
  const auto run_through = [this](platform::FileSystem& fs, const stdfs::path& dest) {
    return run_icloud_production(ProductionServices{fs, *client_, terminal_},
                                 server_->url("/bundle/crash_production_1.zip.gpg"), Passphrase(prodtest::kPassphrase),
                                 dest, ThreadSpeed::Full, std::make_shared<CopyControl>(), status_.fn(), progress_,
                                 dest);
  };
  auto want = expected_;
  want.erase("results");
  std::uint64_t operations = 0;
  {
    testing::TempDir dest(root_.path());
    testing::PowerCutFileSystem fs({dest.path()});
    auto run = run_through(fs, dest.path());
    ASSERT_TRUE(run.has_value()) << engine_error_text(run.error());
    operations = fs.operations();
    fs.cut();
    std::vector<std::string> temporaries;
    EXPECT_EQ(snapshot(dest.path(), temporaries), want) << "the run reported success before all of it was durable";
    EXPECT_EQ(temporaries, std::vector<std::string>{});
  }
  std::mt19937_64 rng(kSeed);
  std::uniform_int_distribution<std::uint64_t> at(1, operations);
  for (int i = 0; i < kPowerCuts; ++i) {
    const std::uint64_t nth = at(rng);
    SCOPED_TRACE("power cut at operation " + std::to_string(nth) + " of " + std::to_string(operations));
    testing::TempDir dest(root_.path());
    {
      testing::PowerCutFileSystem fs({dest.path()});
      fs.cut_at(nth);
      (void)run_through(fs, dest.path());
      fs.cut();
    }
    expect_like_the_reference(dest.path());
  }
}

TEST_F(ProductionCrashTest, KilledAtSeededMomentsThenRerunUntilARunEnds) {
  std::mt19937 rng(kSeed);
  // Within the first three quarters of an uninterrupted run, and rounds to
  // spare: a rerun picks up where the last one was killed and so ends
  // sooner, and a busy machine runs slower or faster than when the whole
  // run was timed; either must not leave the test short of kill points.
  std::uniform_int_distribution<int> delay_ms(0, static_cast<int>(whole_run_.count()) * 3 / 4);
  int kills = 0;
  for (int round = 0; kills < kSeededKills && round < 3 * kSeededKills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testing::TempDir dest(root_.path());
    // A few kills per destination, each run getting a little further.
    for (int i = 0; i < 3; ++i) {
      const pid_t pid = spawn(helper_args(dest.path()));
      if (wait_for(pid, std::chrono::milliseconds(delay_ms(rng)))) break;
      kill_and_reap(pid);
      ++kills;
    }
    expect_like_the_reference(dest.path());
  }
  EXPECT_GE(kills, kSeededKills);
  std::cerr << kills << " kill points in productions\n";
}

}  // namespace
}  // namespace vesk::icloudproduction
