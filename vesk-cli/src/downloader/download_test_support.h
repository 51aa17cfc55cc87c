// Shared set-up of the downloader's tests: a destination folder, a loopback
// HTTP and HTTPS server, a client that trusts the test certificate, hidden
// console bars, a run control, and a progress callback that records every
// call. For tests only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/callbacks.h"
#include "base/copy_control.h"
#include "console/console_bars.h"
#include "downloader/download_one.h"
#include "platform/curl_http_client.h"
#include "platform/file_system.h"
#include "testing/fake_terminal.h"
#include "testing/loopback_http_server.h"
#include "testing/temp_dir.h"

namespace vesk::downloader {

// A 200 response with `body` and extra `headers`.
inline testing::HttpRoute body_route(std::string body,
                                     std::vector<std::pair<std::string, std::string>> headers = {}) {
  testing::HttpRoute r;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

struct ProgressCall {
  std::string name;
  std::uint64_t done;
  std::uint64_t total;
  bool complete;
  bool verifying;
  std::chrono::steady_clock::time_point at;
};

// An HTTP client that forwards to another and counts the response heads
// the download has taken (by then it has created its file), so that a test
// can wait for that moment instead of polling for the file. `before_head`
// and `after_head`, when set, run just before and after the download takes
// a head (a stop or pause that comes while the request is under way).
class HeadCountingClient final : public platform::HttpClient {
 public:
  platform::HttpClient* base = nullptr;
  std::function<void()> before_head;
  std::function<void()> after_head;

  Result<void, platform::HttpError> get(const std::string& url, platform::HttpResponseSink& sink) override {
    Counting counting(sink, *this);
    return base->get(url, counting);
  }

  // Blocks until at least `count` heads were taken, or `timeout` passes.
  bool wait_taken(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return taken_ >= count; });
  }

 private:
  class Counting final : public platform::HttpResponseSink {
   public:
    Counting(platform::HttpResponseSink& inner, HeadCountingClient& client) : inner_(inner), client_(client) {}
    bool on_response(const platform::HttpResponseHead& head) override {
      if (client_.before_head) client_.before_head();
      const bool go_on = inner_.on_response(head);
      if (client_.after_head) client_.after_head();
      {
        std::lock_guard lock(client_.mu_);
        ++client_.taken_;
      }
      client_.cv_.notify_all();
      return go_on;
    }
    bool on_body(std::span<const std::byte> data) override { return inner_.on_body(data); }

   private:
    platform::HttpResponseSink& inner_;
    HeadCountingClient& client_;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  int taken_ = 0;
};

class ProgressLog {
 public:
  ProgressFn fn() {
    return [this](std::string_view name, std::uint64_t done, std::uint64_t total, bool complete, bool verifying) {
      std::function<void(const ProgressCall&)> hook;
      ProgressCall call{std::string(name), done, total, complete, verifying, clock->monotonic_now()};
      {
        std::lock_guard lock(mu_);
        calls_.push_back(call);
        hook = on_call_;
      }
      if (hook) hook(call);
    };
  }
  // Runs `hook` after each later call (on the calling thread).
  void on_call(std::function<void(const ProgressCall&)> hook) {
    std::lock_guard lock(mu_);
    on_call_ = std::move(hook);
  }
  std::vector<ProgressCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // What stamps each call's `at`.
  Clock* clock = &system_clock();

 private:
  mutable std::mutex mu_;
  std::vector<ProgressCall> calls_;
  std::function<void(const ProgressCall&)> on_call_;
};

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http_ = testing::LoopbackHttpServer::start(testing::LoopbackHttpServer::Scheme::Http);
    https_ = testing::LoopbackHttpServer::start(testing::LoopbackHttpServer::Scheme::Https);
    ASSERT_TRUE(http_ && https_);
    client_ = std::make_unique<platform::CurlHttpClient>(testing::LoopbackHttpServer::certificate_file());
    heads_.base = client_.get();
  }

  DownloadServices services() { return DownloadServices{fs_, heads_}; }

  DownloadResult fetch(const DownloadItem& item, const ChooseDestFn& choose = {}) {
    return download_one(services(), item, dest_.path(), bars_, *control_, progress_.fn(), DownloadHooks{choose});
  }
  DownloadResult fetch_with(const DownloadItem& item, const DownloadHooks& hooks) {
    return download_one(services(), item, dest_.path(), bars_, *control_, progress_.fn(), hooks);
  }

  // The names of the entries of the destination folder, sorted.
  std::vector<std::string> dest_entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dest_.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  platform::FileSystem& fs_ = platform::posix_file_system();
  testing::TempDir root_;
  testing::TempDir dest_{root_.path()};
  std::unique_ptr<testing::LoopbackHttpServer> http_;
  std::unique_ptr<testing::LoopbackHttpServer> https_;
  std::unique_ptr<platform::CurlHttpClient> client_;
  HeadCountingClient heads_;
  testing::FakeTerminal terminal_{false};
  console::ConsoleBars bars_{terminal_, console::BarsDrawing::Off, system_clock()};
  std::shared_ptr<CopyControl> control_ = std::make_shared<CopyControl>();
  ProgressLog progress_;
};

}  // namespace vesk::downloader
