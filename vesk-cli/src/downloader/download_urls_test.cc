/*
 * Tests is_url's exact prefix rule and runs download_urls end to end against loopback HTTP and
 * HTTPS servers. The checks cover error order before any request, per-item failures returned as
 * results, results in item order, log counts at every speed, stop and pause handling, and name
 * reservations for responses that share a name. CountingHttpClient wraps the real client to
 * measure how many GETs overlap, and DownloadUrlsTest collects log calls under a mutex because
 * workers log concurrently.
 */
#include "downloader/download_urls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "base/path.h"
#include "pool/thread_pool.h"
#include "downloader/download_test_support.h"
#include "downloader/name_reservations.h"
#include "hasher/hash_test_util.h"

namespace vesk::downloader {
namespace {

using std::chrono::milliseconds;
using testing::HttpRoute;
using testing::read_file;

// The arguments of one log callback, kept for checks after the call returns.
struct LogCall {
  std::string name;
  std::uint64_t done;
  std::uint64_t total;
};

// Counts the GETs in flight through it.
class CountingHttpClient final : public platform::HttpClient {
 public:
  explicit CountingHttpClient(platform::HttpClient& base) : base_(base) {}
  Result<void, platform::HttpError> get(const std::string& url, platform::HttpResponseSink& sink) override {
    const int now = active_.fetch_add(1) + 1;
    // compare_exchange_weak reloads seen on failure, and the loop stops once max_ holds a value at
    // least now; e.g. a second overlapping GET gives now 2 and lifts a seen of 1 to 2.
    for (int seen = max_.load(); now > seen && !max_.compare_exchange_weak(seen, now);) {
    }
    auto r = base_.get(url, sink);
    // The count drops only after base_ returns, so it covers the whole body transfer and not just
    // the request.
    active_.fetch_sub(1);
    return r;
  }
  int max_concurrent() const { return max_.load(); }

 private:
  platform::HttpClient& base_;
  std::atomic<int> active_{0};
  std::atomic<int> max_{0};
};

class DownloadUrlsTest : public DownloadTest {
 protected:
  DownloadLogFn log_fn() {
    return [this](std::string_view name, std::uint64_t done, std::uint64_t total) {
      std::lock_guard lock(log_mu_);
      log_.push_back({std::string(name), done, total});
    };
  }

  // choose becomes the first member of DownloadHooks; the default leaves it empty.
  Result<std::vector<DownloadResult>> run(const std::vector<DownloadItem>& items, ThreadSpeed speed,
                                          const ChooseDestFn& choose = {}) {
    return download_urls(services(), items, dest_.path(), speed, bars_, control_, progress_.fn(), log_fn(),
                         DownloadHooks{choose});
  }

  std::mutex log_mu_;
  std::vector<LogCall> log_;
};

TEST(IsUrl, HttpAndHttpsPrefixesOnly) {
  EXPECT_TRUE(is_url("http://"));
  EXPECT_TRUE(is_url("https://example.test/a"));
  // Nothing after the prefix is checked, so a blank inside still counts as a URL.
  EXPECT_TRUE(is_url("http://x y"));
  EXPECT_FALSE(is_url("HTTP://example.test"));
  EXPECT_FALSE(is_url("Https://example.test"));
  EXPECT_FALSE(is_url(" https://example.test"));
  EXPECT_FALSE(is_url("http:/"));
  EXPECT_FALSE(is_url("https:"));
  EXPECT_FALSE(is_url("ftp://example.test"));
  EXPECT_FALSE(is_url("/home/user/file"));
}

TEST_F(DownloadUrlsTest, EmptyListFailsFirst) {
  // The folder is missing too, yet the empty list is reported, because it is checked first.
  const auto r = download_urls(services(), {}, root_.path() / "missing", ThreadSpeed::Full, bars_, control_,
                               progress_.fn(), log_fn());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EngineError::download("no URLs provided"));
  EXPECT_EQ(engine_error_text(r.error()), "Failed to download file: no URLs provided");
}

TEST_F(DownloadUrlsTest, MissingFolderFailsBeforeAnyRequest) {
  http_->route("/a.bin", body_route("a"));
  const auto missing = root_.path() / "missing";
  const auto r = download_urls(services(), {{http_->url("/a.bin"), std::nullopt, std::nullopt}}, missing,
                               ThreadSpeed::Full, bars_, control_, progress_.fn(), log_fn());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EngineError::directory_not_found("destination does not exist: " + missing.string()));
  EXPECT_EQ(http_->requests("/a.bin"), 0);
  EXPECT_TRUE(progress_.calls().empty());
}

// Stat succeeds on a plain file, so the folder check passes; the failure then shows up per item at
// file creation, as a result rather than an error of the call.
TEST_F(DownloadUrlsTest, FolderThatIsAFileFailsEachItem) {
  http_->route("/a.bin", body_route("a"));
  const auto file = root_.path() / "plain-file";
  testing::write_file(file, "");
  const auto r = download_urls(services(), {{http_->url("/a.bin"), std::nullopt, std::nullopt}}, file,
                               ThreadSpeed::Full, bars_, control_, progress_.fn(), log_fn());
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 1u);
  ASSERT_TRUE((*r)[0].error.has_value());
  EXPECT_TRUE((*r)[0].error->starts_with("Cannot create file: ")) << *(*r)[0].error;
}

// Many URLs at each speed, over plain HTTP and TLS: results come back in
// item order whatever the order of completion, a failing item does not stop
// the others, and no more downloads run at once than the speed allows.
class DownloadUrlsParallelTest : public DownloadUrlsTest,
                                 public ::testing::WithParamInterface<std::tuple<ThreadSpeed, bool>> {};

TEST_P(DownloadUrlsParallelTest, ManyUrlsInItemOrder) {
  const auto [speed, tls] = GetParam();
  testing::LoopbackHttpServer& server = tls ? *https_ : *http_;
  constexpr int kItems = 12;
  std::vector<DownloadItem> items;
  std::vector<std::string> bodies;
  for (int i = 0; i < kItems; ++i) {
    // Early items are the slow ones, so that later ones finish first.
    HttpRoute route;
    // Each body has a different size (20,000 + 7,919·i bytes) and seed, so a swapped result would
    // show.
    route.body = testing::random_contents(static_cast<std::uint64_t>(20'000 + 7'919 * i), i + 1);
    route.piece_bytes = 8'192;
    // Only the first three items are slowed, 40 ms per 8 KiB piece, so later items tend to finish
    // before them.
    route.piece_delay = milliseconds(i < 3 ? 40 : 0);
    const std::string path = "/item" + std::to_string(i) + ".bin";
    // The header renames item 4's file, but its log call must still use the name from the URL.
    if (i == 4) route.headers = {{"Content-Disposition", "attachment; filename=renamed4.bin"}};
    if (i == 7) route.status = 500;
    server.route(path, route);
    bodies.push_back(route.body);
    std::optional<std::string> expected;
    if (i % 2 == 0) expected = testing::one_shot_digest(HashAlgorithm::Sha256, route.body);
    // Even items carry an expected digest, and items whose index divides by 3 have no algorithm:
    // item 0 gets no hash and no verdict, item 1 gets a hash but no verdict, and item 2 is
    // verified.
    items.push_back({server.url(path), expected, i % 3 == 0 ? std::nullopt : std::optional(HashAlgorithm::Sha256)});
  }

  CountingHttpClient counting(*client_);
  const auto results = download_urls(DownloadServices{fs_, counting}, items, dest_.path(), speed, bars_, control_,
                                     progress_.fn(), log_fn());
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) {
    SCOPED_TRACE(i);
    const DownloadResult& r = (*results)[i];
    EXPECT_EQ(r.url, items[i].url);
    if (i == 7) {
      EXPECT_EQ(r.error, "Request failed: " + items[i].url + ": status code 500");
      continue;
    }
    EXPECT_EQ(r.error, std::nullopt);
    const std::string name = i == 4 ? "renamed4.bin" : "item" + std::to_string(i) + ".bin";
    EXPECT_EQ(r.dest_path, dest_.path() / name);
    EXPECT_EQ(read_file(r.dest_path), bodies[i]);
    EXPECT_EQ(r.bytes, bodies[i].size());
    const bool hashed = items[i].hash_algorithm.has_value();
    EXPECT_EQ(r.hash, hashed ? testing::one_shot_digest(HashAlgorithm::Sha256, bodies[i]) : "");
    EXPECT_EQ(r.verified, hashed && items[i].expected_hash ? std::optional(true) : std::nullopt);
  }

  // One log call per item, named from its URL (not the name the server
  // chose), each with a distinct done count.
  std::multiset<std::string> names;
  std::set<std::uint64_t> counts;
  for (const auto& call : log_) {
    names.insert(call.name);
    counts.insert(call.done);
    EXPECT_EQ(call.total, static_cast<std::uint64_t>(kItems));
  }
  std::multiset<std::string> expected_names;
  for (int i = 0; i < kItems; ++i) expected_names.insert("item" + std::to_string(i) + ".bin");
  EXPECT_EQ(names, expected_names);
  // Twelve distinct counts with smallest 1 and largest 12 means exactly 1 to 12, one per finished
  // download.
  EXPECT_EQ(counts.size(), static_cast<std::size_t>(kItems));
  EXPECT_EQ(*counts.begin(), 1u);
  EXPECT_EQ(*counts.rbegin(), static_cast<std::uint64_t>(kItems));

  const auto workers = worker_count(speed, kItems);
  // The overlap can only be bounded from above, since timing decides whether workers actually
  // overlap; at Slow the single worker makes it exactly 1.
  EXPECT_LE(counting.max_concurrent(), static_cast<int>(workers));
  if (speed == ThreadSpeed::Slow) {
    EXPECT_EQ(counting.max_concurrent(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Speeds, DownloadUrlsParallelTest,
                         ::testing::Combine(::testing::Values(ThreadSpeed::Full, ThreadSpeed::Half, ThreadSpeed::Slow),
                                            ::testing::Bool()));

TEST_F(DownloadUrlsTest, StopKeepsFinishedFilesAndDeletesTheOneInProgress) {
  http_->route("/done0.bin", body_route("zero"));
  http_->route("/done1.bin", body_route("one"));
  HttpRoute held;
  held.body = testing::random_contents(400'000, 21);
  held.piece_bytes = 32 * 1024;
  held.hold_after = 128 * 1024;
  http_->route("/held.bin", held);
  http_->route("/never.bin", body_route("never"));
  const std::vector<DownloadItem> items = {{http_->url("/done0.bin"), std::nullopt, std::nullopt},
                                           {http_->url("/done1.bin"), std::nullopt, std::nullopt},
                                           {http_->url("/held.bin"), std::nullopt, HashAlgorithm::Md5},
                                           {http_->url("/never.bin"), std::nullopt, std::nullopt}};

  // Run on another thread so the test can act while the call is blocked on the held response.
  auto pending = std::async(std::launch::async, [&] { return run(items, ThreadSpeed::Slow); });
  ASSERT_TRUE(http_->wait_held(1, milliseconds(10'000)));
  // One worker: the two finished downloads, then the held one, took heads.
  ASSERT_TRUE(heads_.wait_taken(3, milliseconds(10'000)));
  // Mid-body, nothing is under the final name yet.
  EXPECT_FALSE(std::filesystem::exists(dest_.path() / "held.bin"));
  // Stop comes before release, so the held download sees the stop when its body resumes and
  // deletes its partial file. The worker's wait_while_paused check then ends it before index 3,
  // which leaves that slot empty.
  control_->stop();
  http_->release();
  const auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_aborted());
  // Files that completed before the stop stay on disk.
  EXPECT_EQ(dest_entries(), (std::vector<std::string>{"done0.bin", "done1.bin"}));
  EXPECT_EQ(http_->requests("/never.bin"), 0);
}

TEST_F(DownloadUrlsTest, PauseAfterTheLastDownloadHoldsTheCall) {
  http_->route("/p.bin", body_route("p"));
  progress_.on_call([this](const ProgressCall& c) {
    // The pause is set from the only item's final progress call, so the download itself completes
    // and the hold happens at the call's last check.
    if (c.complete) control_->pause();
  });
  auto pending = std::async(std::launch::async, [&] {
    return run({{http_->url("/p.bin"), std::nullopt, std::nullopt}}, ThreadSpeed::Full);
  });
  ASSERT_TRUE(control_->wait_until_held(1, milliseconds(30'000)));
  // The call must still be blocked while the file is already in place.
  EXPECT_EQ(pending.wait_for(milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(read_file(dest_.path() / "p.bin"), "p");
  control_->resume();
  const auto r = pending.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[0].error, std::nullopt);
}

TEST_F(DownloadUrlsTest, NameReservationsKeepSameNamedDownloadsApart) {
  // Four URLs whose responses all name the same file, fetched at once.
  std::vector<DownloadItem> items;
  std::vector<std::string> bodies;
  for (int i = 0; i < 4; ++i) {
    HttpRoute route;
    route.body = testing::random_contents(150'000, 40 + i);
    route.piece_bytes = 16 * 1024;
    route.headers = {{"Content-Disposition", "attachment; filename=\"same.bin\""}};
    const std::string path = "/same" + std::to_string(i);
    http_->route(path, route);
    bodies.push_back(route.body);
    items.push_back({http_->url(path), testing::one_shot_digest(HashAlgorithm::Sha256, route.body),
                     HashAlgorithm::Sha256});
  }
  // An existing "same (1).bin" must be skipped by the reservations and left untouched.
  testing::write_file(dest_.path() / "same (1).bin", "kept from before");

  NameReservations reservations(fs_);
  // The reservations supply the ChooseDestFn hook, so concurrent downloads with the same header
  // name get distinct paths.
  const auto results = run(items, ThreadSpeed::Full, reservations.as_hook());
  ASSERT_TRUE(results.has_value());
  std::set<std::filesystem::path, PathLess> paths;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& r = (*results)[i];
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_EQ(r.verified, true);
    EXPECT_EQ(read_file(r.dest_path), bodies[i]);
    paths.insert(r.dest_path);
  }
  EXPECT_EQ(paths.size(), items.size());
  EXPECT_EQ(read_file(dest_.path() / "same (1).bin"), "kept from before");
  // The four downloads take same.bin, (2), (3) and (4); (1) is the pre-existing file.
  EXPECT_EQ(dest_entries(), (std::vector<std::string>{"same (1).bin", "same (2).bin", "same (3).bin",
                                                      "same (4).bin", "same.bin"}));
}

}  // namespace
}  // namespace vesk::downloader
