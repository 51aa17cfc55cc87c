// A copy job killed with SIGKILL at random moments and resumed each time
// until it completes ends with every file verified, and nothing reported
// verified differs from its source. A move job killed at each of its late
// moments resumes to an end.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "copier/copy_run_fixture.h"
#include "hasher/hash_test_util.h"

extern char** environ;

namespace vesk::copier {
namespace {

using namespace std::chrono_literals;

constexpr int kKillPoints = 20;
constexpr std::uint32_t kSeed = 20240501;
constexpr int kCopyWindowMs = 200;

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

// Waits up to `limit` for `pid`; its exit status, or nothing while it runs.
std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
}

std::string read_text(const stdfs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::chrono::milliseconds since(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
}

TEST(CopyCrashTest, KilledRunsResumeToAVerifiedCopy) {
  std::mt19937 rng(kSeed);
  int kills = 0;
  std::chrono::milliseconds whole_run{0};
  std::chrono::milliseconds first_copy{0};
  int kills_mid_copy = 0;  // with the destination begun but not yet whole
  // Rounds continue until the kill points are reached: on a loaded machine a
  // session may outrun its kill time, ending a round with few kills.
  for (int round = 0; kills < kKillPoints && round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    RunFixture fx;
    Tree tree;
    for (int i = 0; i < 120; ++i) {
      tree["d" + std::to_string(i % 5) + "/f" + std::to_string(i)] =
          vesk::testing::random_contents(1024 + rng() % (32 * 1024), rng());
    }
    tree["big/one.bin"] = vesk::testing::random_contents((8u << 20) + rng() % 65536, rng());
    write_tree(fx.src / "s", tree);
    const stdfs::path id_file = fx.tmp / "id";
    const stdfs::path results = fx.tmp / "results";
    // Kill points spread over the time a whole run takes here, measured
    // once on a copy of the tree: early ones hit planning, later ones the
    // copies and their journal records.
    if (whole_run.count() == 0) {
      write_tree(fx.tmp / "ref" / "s", tree);
      const auto ref_begin = std::chrono::steady_clock::now();
      const pid_t ref = spawn({VESK_CRASH_HELPER, "start", (fx.tmp / "ref" / "s").string(),
                               (fx.tmp / "ref-dst").string(), (fx.tmp / "ref-id").string(),
                               (fx.tmp / "ref-results").string()});
      std::optional<int> status;
      while (!(status = wait_for(ref, 1ms))) {
        if (first_copy.count() == 0 && present(fx.tmp / "ref-dst" / "s") &&
            !stdfs::is_empty(fx.tmp / "ref-dst" / "s")) {
          first_copy = since(ref_begin);
        }
      }
      ASSERT_EQ(status, 0);
      whole_run = since(ref_begin);
    }
    // One kill point in five falls before the copies (start-up, replay,
    // planning); the rest within the first part of the copies, so that each
    // session gets a little further and a job takes many kills.
    const int first = static_cast<int>(first_copy.count());
    std::uniform_int_distribution<int> early_ms(0, first);
    std::uniform_int_distribution<int> copying_ms(first * 3 / 4, first + kCopyWindowMs);
    auto delay_ms = [&](std::mt19937& g) { return g() % 5 == 0 ? early_ms(g) : copying_ms(g); };
    bool done = false;
    for (int attempt = 0; !done; ++attempt) {
      ASSERT_LT(attempt, 300) << "the job never completed";
      const bool started = present(id_file);
      const pid_t pid =
          started ? spawn({VESK_CRASH_HELPER, "resume", read_text(id_file), results.string()})
                  : spawn({VESK_CRASH_HELPER, "start", (fx.src / "s").string(), fx.dst.string(), id_file.string(),
                           results.string()});
      ASSERT_GT(pid, 0);
      const bool killing = kills < kKillPoints;
      const auto status = wait_for(pid, killing ? std::chrono::milliseconds(delay_ms(rng)) : 120s);
      if (!status) {
        if (killing) {
          ::kill(pid, SIGKILL);
          ++kills;
        }
        int ignored = 0;
        ::waitpid(pid, &ignored, 0);
        const Tree there = read_tree(fx.dst / "s");
        if (killing && !there.empty() && there != tree) ++kills_mid_copy;
        continue;
      }
      ASSERT_EQ(*status, 0) << "a session ended other than completed";
      done = true;
    }

    EXPECT_EQ(read_tree(fx.dst / "s"), tree) << "the destination holds exactly the sources";
    std::istringstream lines(read_text(results));
    std::string line;
    std::size_t verified = 0;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string flag, source, dest, src_hash, dest_hash;
      std::getline(fields, flag, '\t');
      std::getline(fields, source, '\t');
      std::getline(fields, dest, '\t');
      std::getline(fields, src_hash, '\t');
      std::getline(fields, dest_hash, '\t');
      const std::string rel = stdfs::path(source).lexically_relative(fx.src / "s").string();
      ASSERT_TRUE(tree.contains(rel)) << source;
      const std::string digest = vesk::testing::one_shot_digest(HashAlgorithm::Sha256, tree.at(rel));
      EXPECT_EQ(flag, "1") << source;
      EXPECT_EQ(src_hash, digest) << source;
      EXPECT_EQ(dest_hash, digest) << source;
      EXPECT_EQ(vesk::testing::one_shot_digest(HashAlgorithm::Sha256, vesk::testing::read_file(dest)), digest)
          << dest;
      ++verified;
    }
    EXPECT_EQ(verified, tree.size());
  }
  EXPECT_GE(kills, kKillPoints);
  EXPECT_GE(kills_mid_copy, 3);
  std::cerr << kills << " kill points, " << kills_mid_copy << " during the copies\n";
}

// A move killed at each of its late moments (a file's verification read,
// with the file renamed into place and no result journaled; right after its
// emptied source folder was removed; just before its journal's deletion)
// resumes to an end: every file is reported once, a file reported verified
// has the source's digest at both ends and at its destination, and every
// byte of the sources is at the destination.
TEST(MoveCrashTest, AMoveKilledAtALateMomentResumesToAnEnd) {
  const Tree tree{{"a/big.bin", std::string(40000, 'b')},
                  {"a/mid.txt", std::string(3000, 'm')},
                  {"b/c/small.txt", "s"},
                  {"top.txt", std::string(700, 't')}};
  struct Case {
    std::string kill_at;
    bool hashing;
    std::string unchecked;  // the file a kill left moved but never checked
  };
  const Case cases[] = {
      {"verify:4", true, "b/c/small.txt"},  // the last file, largest first
      {"verify:2", true, "a/mid.txt"},
      {"folder", true, ""},
      {"folder", false, ""},
      {"journal", true, ""},
      {"journal", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kill_at + (c.hashing ? " hashing" : " no hash"));
    RunFixture fx;
    write_tree(fx.src / "s", tree);
    const stdfs::path id_file = fx.tmp / "id";
    const stdfs::path results = fx.tmp / "results";
    std::vector<std::string> start{VESK_CRASH_HELPER, "start", (fx.src / "s").string(), fx.dst.string(),
                                   id_file.string(), results.string(), "--move", "--kill-at=" + c.kill_at};
    if (!c.hashing) start.push_back("--no-hash");
    const pid_t killed = spawn(start);
    ASSERT_EQ(wait_for(killed, 60s), 128 + SIGKILL) << "the session was not killed where it should have been";
    ASSERT_TRUE(present(id_file));

    int resumes = 0;
    for (;; ++resumes) {
      ASSERT_LT(resumes, 2) << "the job did not end on its first resume";
      const pid_t pid = spawn({VESK_CRASH_HELPER, "resume", read_text(id_file), results.string()});
      const auto status = wait_for(pid, 60s);
      ASSERT_TRUE(status.has_value());
      if (*status == 0) break;
    }
    const std::string id = read_text(id_file);
    EXPECT_FALSE(present(fx.jobs() / (id + ".jsonl"))) << "the job ended";
    EXPECT_EQ(read_tree(fx.dst / "s"), tree) << "every byte of the sources is at the destination";
    EXPECT_FALSE(present(fx.src / "s")) << "the emptied source folder is gone";

    std::istringstream lines(read_text(results));
    std::string line;
    std::map<std::string, int> reported;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string flag, source, dest, src_hash, dest_hash;
      std::getline(fields, flag, '\t');
      std::getline(fields, source, '\t');
      std::getline(fields, dest, '\t');
      std::getline(fields, src_hash, '\t');
      std::getline(fields, dest_hash, '\t');
      const std::string rel = stdfs::path(source).lexically_relative(fx.src / "s").string();
      ASSERT_TRUE(tree.contains(rel)) << source;
      ++reported[rel];
      const std::string digest = vesk::testing::one_shot_digest(HashAlgorithm::Sha256, tree.at(rel));
      EXPECT_EQ(vesk::testing::read_file(dest), tree.at(rel)) << dest;
      EXPECT_EQ(flag, rel == c.unchecked ? "0" : "1") << source;
      if (flag == "1" && c.hashing) {
        EXPECT_EQ(src_hash, digest) << source;
        EXPECT_EQ(dest_hash, digest) << source;
      }
      if (flag == "1" && !c.hashing) {
        EXPECT_EQ(src_hash, "N/A") << source;
      }
    }
    EXPECT_EQ(reported.size(), tree.size());
    for (const auto& [rel, n] : reported) EXPECT_EQ(n, 1) << rel;
  }
}

}  // namespace
}  // namespace vesk::copier
