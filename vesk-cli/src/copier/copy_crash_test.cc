// A copy job killed with SIGKILL at seeded points and resumed each time
// until it completes ends with every file verified, and nothing reported
// verified differs from its source; for local sources and for URL sources,
// under every conflict mode. A move job killed at each of its late moments
// resumes to an end.
#include <signal.h>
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
#include "testing/child_process.h"
#include "testing/loopback_http_server.h"

namespace vesk::copier {
namespace {

using namespace std::chrono_literals;

constexpr int kKillPoints = 20;
constexpr std::uint32_t kSeed = 20240501;

using vesk::testing::kill_and_reap;
using vesk::testing::spawn;
using vesk::testing::wait_for;

std::string read_text(const stdfs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::chrono::milliseconds since(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
}

// One line of a results file (see copy_crash_helper); the lines by source.
struct ResultLine {
  std::string verified, source, dest, src_hash, dest_hash;
  friend bool operator==(const ResultLine&, const ResultLine&) = default;
};

std::vector<ResultLine> read_results(const stdfs::path& file) {
  std::vector<ResultLine> out;
  std::istringstream lines(read_text(file));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    ResultLine r;
    std::getline(fields, r.verified, '\t');
    std::getline(fields, r.source, '\t');
    std::getline(fields, r.dest, '\t');
    std::getline(fields, r.src_hash, '\t');
    std::getline(fields, r.dest_hash, '\t');
    out.push_back(std::move(r));
  }
  std::sort(out.begin(), out.end(), [](const ResultLine& a, const ResultLine& b) { return a.source < b.source; });
  return out;
}

// Each session is killed at a point it reaches whatever the machine's
// speed: the Nth folder listed while planning, the Nth write of a file of
// the destination (within the large file, or after several small ones), or
// the Nth write of the journal (its Started lines and its batches of
// results).
std::string kill_point(std::mt19937& rng) {
  switch (rng() % 5) {
    case 0: return "--kill-at=list:" + std::to_string(1 + rng() % 7);
    case 1: return "--kill-at=record:" + std::to_string(1 + rng() % 12);
    default: return "--kill-at=write:" + std::to_string(1 + rng() % 40);
  }
}

TEST(CopyCrashTest, KilledRunsResumeToAVerifiedCopy) {
  std::mt19937 rng(kSeed);
  int kills = 0;
  int kills_mid_copy = 0;  // with the destination begun but not yet whole
  // Rounds continue until the kill points are reached: a session whose
  // kill point lies beyond what is left of its job completes it.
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
    bool done = false;
    for (int attempt = 0; !done; ++attempt) {
      ASSERT_LT(attempt, 300) << "the job never completed";
      const bool started = present(id_file);
      std::vector<std::string> args =
          started ? std::vector<std::string>{VESK_CRASH_HELPER, "resume", read_text(id_file), results.string()}
                  : std::vector<std::string>{VESK_CRASH_HELPER, "start", fx.dst.string(), id_file.string(),
                                             results.string(), "Skip", (fx.src / "s").string()};
      const bool killing = kills < kKillPoints;
      if (killing) args.push_back(kill_point(rng));
      const pid_t pid = spawn(args);
      ASSERT_GT(pid, 0);
      const auto status = wait_for(pid, 120s);
      ASSERT_TRUE(status.has_value()) << "a session did not end";
      if (killing && *status == 128 + SIGKILL) {
        ++kills;
        const Tree there = read_tree(fx.dst / "s");
        if (!there.empty() && there != tree) ++kills_mid_copy;
        continue;
      }
      ASSERT_EQ(*status, 0) << "a session ended other than completed";
      done = true;
    }

    EXPECT_EQ(read_tree(fx.dst / "s"), tree) << "the destination holds exactly the sources";
    std::size_t verified = 0;
    for (const ResultLine& r : read_results(results)) {
      const std::string rel = stdfs::path(r.source).lexically_relative(fx.src / "s").string();
      ASSERT_TRUE(tree.contains(rel)) << r.source;
      const std::string digest = vesk::testing::one_shot_digest(HashAlgorithm::Sha256, tree.at(rel));
      EXPECT_EQ(r.verified, "1") << r.source;
      EXPECT_EQ(r.src_hash, digest) << r.source;
      EXPECT_EQ(r.dest_hash, digest) << r.source;
      EXPECT_EQ(vesk::testing::one_shot_digest(HashAlgorithm::Sha256, vesk::testing::read_file(r.dest)), digest)
          << r.dest;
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
// resumes to an end: every file is reported once and verified, with the
// source's digest at both ends and at its destination (a file renamed within
// its volume is the source itself), and every byte of the sources is at the
// destination.
TEST(MoveCrashTest, AMoveKilledAtALateMomentResumesToAnEnd) {
  const Tree tree{{"a/big.bin", std::string(40000, 'b')},
                  {"a/mid.txt", std::string(3000, 'm')},
                  {"b/c/small.txt", "s"},
                  {"top.txt", std::string(700, 't')}};
  struct Case {
    std::string kill_at;
    bool hashing;
  };
  const Case cases[] = {
      {"verify:4", true},  // the last file, largest first
      {"verify:2", true},
      {"folder", true},
      {"folder", false},
      {"journal", true},
      {"journal", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kill_at + (c.hashing ? " hashing" : " no hash"));
    RunFixture fx;
    write_tree(fx.src / "s", tree);
    const stdfs::path id_file = fx.tmp / "id";
    const stdfs::path results = fx.tmp / "results";
    std::vector<std::string> start{VESK_CRASH_HELPER, "start", fx.dst.string(),   id_file.string(),
                                   results.string(),  "Skip",  (fx.src / "s").string(), "--move",
                                   "--kill-at=" + c.kill_at};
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

    std::map<std::string, int> reported;
    for (const ResultLine& r : read_results(results)) {
      const std::string rel = stdfs::path(r.source).lexically_relative(fx.src / "s").string();
      ASSERT_TRUE(tree.contains(rel)) << r.source;
      ++reported[rel];
      const std::string digest = vesk::testing::one_shot_digest(HashAlgorithm::Sha256, tree.at(rel));
      EXPECT_EQ(vesk::testing::read_file(r.dest), tree.at(rel)) << r.dest;
      EXPECT_EQ(r.verified, "1") << r.source;
      if (r.verified == "1" && c.hashing) {
        EXPECT_EQ(r.src_hash, digest) << r.source;
        EXPECT_EQ(r.dest_hash, digest) << r.source;
      }
      if (r.verified == "1" && !c.hashing) {
        EXPECT_EQ(r.src_hash, "N/A") << r.source;
      }
    }
    EXPECT_EQ(reported.size(), tree.size());
    for (const auto& [rel, n] : reported) EXPECT_EQ(n, 1) << rel;
  }
}

// A move killed after its rename and before its result is recorded leaves
// the source at the destination: a file changed there before the resume
// (rewritten, or cut short) is checked against the digest journaled before
// the rename, and fails, instead of being verified against itself.
TEST(MoveCrashTest, AFileChangedBetweenAKillAfterItsRenameAndTheResumeFails) {
  const Tree tree{{"big.bin", std::string(40000, 'b')}, {"small.txt", "s"}};
  const std::string digest = vesk::testing::one_shot_digest(HashAlgorithm::Sha256, tree.at("big.bin"));
  for (const std::string& changed : {std::string(40000, 'X'), std::string("b")}) {
    SCOPED_TRACE(changed.size() == 1 ? "cut short" : "rewritten");
    RunFixture fx;
    write_tree(fx.src / "s", tree);
    const stdfs::path id_file = fx.tmp / "id";
    const stdfs::path results = fx.tmp / "results";
    // The largest file goes first: killed as its verification begins.
    const pid_t killed = spawn({VESK_CRASH_HELPER, "start", fx.dst.string(), id_file.string(), results.string(), "Skip",
                                (fx.src / "s").string(), "--move", "--kill-at=verify:1"});
    ASSERT_EQ(wait_for(killed, 60s), 128 + SIGKILL) << "the session was not killed where it should have been";
    ASSERT_FALSE(present(fx.src / "s" / "big.bin")) << "the file was renamed before the kill";
    vesk::testing::write_file(fx.dst / "s" / "big.bin", changed);

    int status = -1;
    for (int resume = 0; resume < 2 && status != 0; ++resume) {
      const pid_t pid = spawn({VESK_CRASH_HELPER, "resume", read_text(id_file), results.string()});
      const auto ended = wait_for(pid, 60s);
      ASSERT_TRUE(ended.has_value());
      status = *ended;
    }
    ASSERT_EQ(status, 0) << "the job did not end";
    bool seen = false;
    for (const ResultLine& r : read_results(results)) {
      if (stdfs::path(r.source).filename() != "big.bin") continue;
      seen = true;
      EXPECT_EQ(r.verified, "0") << "a changed file was verified against itself";
      EXPECT_EQ(r.src_hash, digest) << "the source's digest is the one journaled before its rename";
    }
    EXPECT_TRUE(seen);
  }
}

constexpr ConflictMode kModes[] = {ConflictMode::Skip, ConflictMode::Overwrite, ConflictMode::Abort,
                                   ConflictMode::KeepBoth, ConflictMode::KeepNewer};

// Each file's SHA-256 by relative path: failures print short.
Tree digests(const Tree& tree) {
  Tree out;
  for (const auto& [name, contents] : tree) out[name] = vesk::testing::one_shot_digest(HashAlgorithm::Sha256, contents);
  return out;
}

std::vector<std::string> partial_names(const stdfs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::recursive_directory_iterator(folder)) {
    if (e.path().filename().native().find(".partial-") != std::string::npos) names.push_back(e.path());
  }
  return names;
}

testing::HttpRoute served(std::string body, const std::string& disposition_name = {}) {
  testing::HttpRoute r;
  r.body = std::move(body);
  if (!disposition_name.empty()) {
    r.headers = {{"Content-Disposition", "attachment; filename=\"" + disposition_name + "\""}};
  }
  return r;
}

std::string with_digest(const std::string& url, const std::string& body) {
  return url + "|" + vesk::testing::one_shot_digest(HashAlgorithm::Sha256, body);
}

// The server names the file; the session is killed while the server holds
// the body after 1 KiB, then resumed once the body is let go.
TEST(CopyCrashTest, AServerNamedDownloadKilledMidBodyEndsWholeAndVerifiedOnce) {
  const std::string body = vesk::testing::random_contents(64 * 1024, 7);
  const std::string digest = vesk::testing::one_shot_digest(HashAlgorithm::Sha256, body);
  for (const ConflictMode mode : kModes) {
    const std::string word(to_word(mode));
    SCOPED_TRACE(word);
    RunFixture fx;
    auto server = testing::LoopbackHttpServer::start();
    ASSERT_TRUE(server);
    testing::HttpRoute route = served(body, "evidence.bin");
    route.hold_after = 1024;
    server->route("/fetch", route);
    const stdfs::path id_file = fx.tmp / "id";
    const stdfs::path results = fx.tmp / "results";
    const pid_t first = spawn({VESK_CRASH_HELPER, "start", fx.dst.string(), id_file.string(), results.string(), word,
                               server->url("/fetch") + "|" + digest});
    ASSERT_TRUE(server->wait_held(1, 30s));
    // The download has its file once the response is in.
    for (int i = 0; i < 10'000 && !(present(fx.dst) && !stdfs::is_empty(fx.dst)); ++i) std::this_thread::sleep_for(1ms);
    kill_and_reap(first);
    EXPECT_FALSE(present(fx.dst / "evidence.bin")) << "a cut body under the final name";
    server->release();

    const pid_t resumed = spawn({VESK_CRASH_HELPER, "resume", read_text(id_file), results.string()});
    const auto status = wait_for(resumed, 120s);
    ASSERT_EQ(status, 0) << "the resumed session did not complete";
    EXPECT_EQ(digests(read_tree(fx.dst)), digests(Tree{{"evidence.bin", body}}));
    const std::string dest = (fx.dst / "evidence.bin").string();
    EXPECT_EQ(read_results(results),
              (std::vector<ResultLine>{{"1", server->url("/fetch"), dest, digest, digest}}));
  }
}

// Several URL downloads, two of which the server names alike, killed at
// seeded moments and resumed until the job completes: the destination and
// the results equal those of a run never killed.
TEST(CopyCrashTest, KilledUrlJobsResumeToTheUninterruptedResult) {
  constexpr int kKillsPerMode = 5;
  std::mt19937 rng(kSeed + 1);
  auto server = testing::LoopbackHttpServer::start();
  ASSERT_TRUE(server);
  const std::string a = vesk::testing::random_contents(160 * 1024, rng());
  const std::string b = vesk::testing::random_contents(200 * 1024, rng());
  const std::string c = vesk::testing::random_contents(120 * 1024, rng());
  for (auto [path, route] : {std::pair{"/a.bin", served(a)}, std::pair{"/dl1", served(b, "report.pdf")},
                             std::pair{"/dl2", served(c, "report.pdf")}}) {
    // Paced, so that a session takes long enough to be cut within a body.
    route.piece_bytes = 16 * 1024;
    route.piece_delay = 4ms;
    server->route(path, route);
  }
  const std::vector<std::string> sources = {with_digest(server->url("/a.bin"), a),
                                            with_digest(server->url("/dl1"), b),
                                            with_digest(server->url("/dl2"), c)};
  auto start_args = [&](const stdfs::path& dst, const stdfs::path& id, const stdfs::path& results, ConflictMode m) {
    std::vector<std::string> args = {VESK_CRASH_HELPER, "start", dst.string(), id.string(), results.string(),
                                     std::string(to_word(m))};
    args.insert(args.end(), sources.begin(), sources.end());
    return args;
  };

  RunFixture ref;
  const auto ref_begin = std::chrono::steady_clock::now();
  ASSERT_EQ(wait_for(spawn(start_args(ref.dst, ref.tmp / "id", ref.tmp / "results", ConflictMode::Skip)), 120s), 0);
  const int whole_ms = static_cast<int>(since(ref_begin).count());
  const Tree expected_tree = digests(read_tree(ref.dst));
  ASSERT_EQ(expected_tree, digests(Tree{{"a.bin", a}, {"report.pdf", b}, {"report (1).pdf", c}}));
  auto relative = [](std::vector<ResultLine> lines, const stdfs::path& dst) {
    for (ResultLine& r : lines) r.dest = stdfs::path(r.dest).lexically_relative(dst).string();
    return lines;
  };
  const std::vector<ResultLine> expected_results = relative(read_results(ref.tmp / "results"), ref.dst);

  // Kill points fall within the first three quarters of a whole run, so
  // that each session gets a little further. A session that outruns its
  // kill time completes the job; rounds over every mode go on until enough
  // kills were made.
  constexpr int kUrlKillPoints = 20;
  std::uniform_int_distribution<int> delay_ms(0, whole_ms * 3 / 4);
  int kills = 0;
  for (int round = 0; kills < kUrlKillPoints && round < 8; ++round) {
    for (const ConflictMode mode : kModes) {
      SCOPED_TRACE(std::string(to_word(mode)) + " round " + std::to_string(round));
      RunFixture fx;
      const stdfs::path id_file = fx.tmp / "id";
      const stdfs::path results = fx.tmp / "results";
      int mode_kills = 0;
      for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, 100) << "the job never completed";
        const pid_t pid = present(id_file)
                              ? spawn({VESK_CRASH_HELPER, "resume", read_text(id_file), results.string()})
                              : spawn(start_args(fx.dst, id_file, results, mode));
        const bool killing = mode_kills < kKillsPerMode;
        const auto status = wait_for(pid, killing ? std::chrono::milliseconds(delay_ms(rng)) : 120s);
        if (!status) {
          kill_and_reap(pid);
          ++mode_kills;
          continue;
        }
        ASSERT_EQ(*status, 0) << "a session ended other than completed";
        break;
      }
      kills += mode_kills;
      EXPECT_EQ(digests(read_tree(fx.dst)), expected_tree);
      EXPECT_EQ(relative(read_results(results), fx.dst), expected_results);
      EXPECT_EQ(partial_names(fx.dst), std::vector<std::string>{});
    }
  }
  EXPECT_GE(kills, kUrlKillPoints);
  std::cerr << kills << " kill points in URL downloads\n";
}

}  // namespace
}  // namespace vesk::copier
