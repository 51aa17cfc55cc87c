/*
 * Tests for the progress batcher, driven by a fake clock so that each cycle runs only when the
 * test advances it. The fixture's cycle and stop helpers step the batcher through one cycle or
 * through its stop, and a recording shell collects every emitted event. The test then compares
 * that list with the exact batch and work payloads expected. One test swaps in a shell that blocks
 * inside emit, to show that pushes go on while an emission is under way.
 */
#include "core/progress_batcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "core/testing/recording_shell.h"
#include "testing/fake_clock.h"

namespace vesk::app {
namespace {

using testing::RecordedEvent;

class BatcherTest : public ::testing::Test {
 protected:
  // Lets the batcher finish the cycle it is waiting in and start the next.
  void cycle() {
    // Waiting for the batcher to sit in its wait first means that the advance below ends that wait
    // and not some later one.
    ASSERT_TRUE(clock_.wait_for_waiters(1));
    clock_.advance(kBatchPeriod);
    // The batcher waits again only after the cycle's emissions, so once it is waiting again they
    // are all recorded.
    ASSERT_TRUE(clock_.wait_for_waiters(1));
  }
  void stop(ProgressBatcher& b) {
    ASSERT_TRUE(clock_.wait_for_waiters(1));
    b.request_stop();
    // The advance ends the wait even if the fake clock does not wake a waiter on a stop, so join
    // cannot hang.
    clock_.advance(kBatchPeriod);
    b.join();
  }

  testing::RecordingShell shell_;
  vesk::testing::FakeClock clock_;
  std::shared_ptr<CopyControl> control_ = std::make_shared<CopyControl>();
};

TEST(ProgressJsonTest, CompactOrderedForms) {
  EXPECT_EQ(progress_batch_json({{0, 0, "Copying a.txt"}, {3, 10, "Done: \"b\"\\c"}}),
            R"([{"done":0,"total":0,"filename":"Copying a.txt"},{"done":3,"total":10,"filename":"Done: \"b\"\\c"}])");
  EXPECT_EQ(progress_batch_json({{1, 2, std::string("bad \xff name")}}),
            "[{\"done\":1,\"total\":2,\"filename\":\"bad \xef\xbf\xbd name\"}]");
  // The largest 64-bit value is written out in full.
  EXPECT_EQ(work_counter_json(18446744073709551615u, 0), R"({"done":18446744073709551615,"total":0})");
}

TEST_F(BatcherTest, OneBatchPerCycleInPushOrderAndNothingForQuietCycles) {
  ProgressBatcher b(shell_, clock_, control_);
  const StatusFn status = b.status_fn();
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  status(0, 0, "Copying a");
  b.push(1, 2, "Done: a");
  cycle();
  // An empty take emits nothing, and a counter-less fixture change is absent too: control_ is
  // still (0, 0).
  cycle();  // nothing pushed: nothing sent
  status(2, 2, "Done: b");
  cycle();
  stop(b);
  EXPECT_EQ(shell_.events(), (std::vector<RecordedEvent>{
                                 {"copy-progress-batch",
                                  R"([{"done":0,"total":0,"filename":"Copying a"},{"done":1,"total":2,"filename":"Done: a"}])"},
                                 {"copy-progress-batch", R"([{"done":2,"total":2,"filename":"Done: b"}])"},
                             }));
}

TEST_F(BatcherTest, WorkCountersSentOnlyWhenTheyChange) {
  ProgressBatcher b(shell_, clock_, control_);
  // The counters start at (0, 0), the same as the batcher's last sent pair, so no copy-work is
  // sent.
  cycle();  // (0, 0): never sent
  control_->work_total = 200;
  b.push(0, 0, "Copying a");
  cycle();
  cycle();  // unchanged: not sent again
  control_->work_done = 50;
  cycle();
  // A change in either counter is enough: (50, 200) to (50, 300) is sent.
  control_->work_total = 300;  // total alone changes
  cycle();
  stop(b);
  EXPECT_EQ(shell_.events(), (std::vector<RecordedEvent>{
                                 {"copy-progress-batch", R"([{"done":0,"total":0,"filename":"Copying a"}])"},
                                 {"copy-work", R"({"done":0,"total":200})"},
                                 {"copy-work", R"({"done":50,"total":200})"},
                                 {"copy-work", R"({"done":50,"total":300})"},
                             }));
}

TEST_F(BatcherTest, StopSendsWhatWasPushedButNoLaterWork) {
  ProgressBatcher b(shell_, clock_, control_);
  cycle();
  b.push(0, 0, "last line");
  control_->work_total = 10;
  // The cycle under way when the stop comes is finished in full.
  stop(b);
  EXPECT_EQ(shell_.events(), (std::vector<RecordedEvent>{
                                 {"copy-progress-batch", R"([{"done":0,"total":0,"filename":"last line"}])"},
                                 {"copy-work", R"({"done":0,"total":10})"},
                             }));
  // After the stop the counters are not looked at again.
  control_->work_done = 10;
  // The thread is already joined, so this second stop does nothing and nothing more is emitted.
  b.stop_and_join();
  EXPECT_EQ(shell_.events().size(), 2u);
}

TEST_F(BatcherTest, AStopEndsTheCycleAtOnceWithoutWaitingOutItsPeriod) {
  ProgressBatcher b(shell_, clock_, control_);
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  b.push(5, 5, "last file");
  b.request_stop();
  // The clock stands still: only the stop can end the wait.
  auto joined = std::async(std::launch::async, [&b] { b.join(); });
  // The 30 s bound turns a hang into a failure.
  const bool ended = joined.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Advancing frees a batcher stuck in its wait, so get returns and the assertion below reports
  // the failure.
  if (!ended) clock_.advance(kBatchPeriod);
  joined.get();
  ASSERT_TRUE(ended) << "the batcher waited out its period after the stop";
  EXPECT_EQ(shell_.events(), (std::vector<RecordedEvent>{
                                 {"copy-progress-batch", R"([{"done":5,"total":5,"filename":"last file"}])"},
                             }));
}

TEST_F(BatcherTest, WithoutAWorkCounterNoWorkEventIsEverSent) {
  ProgressBatcher b(shell_, clock_, nullptr);
  b.push(0, 0, "Downloading bundle...");
  cycle();
  cycle();
  stop(b);
  // The single event is the one batch.
  ASSERT_EQ(shell_.events().size(), 1u);
  EXPECT_EQ(shell_.events_named("copy-work").size(), 0u);
}

TEST_F(BatcherTest, APusherNeverWaitsForAnEmission) {
  // The shell blocks inside emit until released; pushes go on meanwhile.
  class BlockingShell final : public Shell {
   public:
    void emit(std::string_view, std::string payload) override {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [this] { return released; });
      payloads.push_back(std::move(payload));
    }
    Result<void, std::string> open_window(std::string_view) override { return {}; }
    Result<ClipboardFiles, std::string> read_clipboard_files() override { return ClipboardFiles{}; }
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
    std::vector<std::string> payloads;
  };
  BlockingShell shell;
  ProgressBatcher b(shell, clock_, nullptr);
  b.push(0, 0, "first");
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  // This lets the first cycle run, and it blocks inside emit with the "first" batch.
  clock_.advance(kBatchPeriod);
  {
    std::unique_lock lock(shell.mu);
    shell.cv.wait(lock, [&] { return shell.entered; });
  }
  // These pushes complete while the batcher is held inside emit, which they would not do if push
  // waited on an emission.
  for (int i = 0; i < 1000; ++i) b.push(0, 0, "more");
  {
    std::lock_guard lock(shell.mu);
    shell.released = true;
  }
  shell.cv.notify_all();
  stop(b);
  // The first payload is the "first" batch, and the second holds all 1000 lines, taken in the
  // cycle that ends with the stop.
  ASSERT_EQ(shell.payloads.size(), 2u);
  EXPECT_EQ(shell.payloads[1], progress_batch_json(std::vector<ProgressBatchEntry>(1000, {0, 0, "more"})));
}

}  // namespace
}  // namespace vesk::app
