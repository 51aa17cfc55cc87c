/*
 * Tests CopyControlState as a slot. Commands on an empty slot do nothing. Commands set the state
 * of the installed control. Installing swaps in a fresh control and leaves the old one as it was,
 * stop wakes a worker waiting while paused, and the slot holds up under concurrent installs and
 * commands. A last test checks that TaskRunner runs every task, including ones that throw or spawn
 * further tasks.
 */
#include "core/run_control.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "core/task_runner.h"

namespace vesk::app {
namespace {

TEST(CopyControlState, CommandsWithoutAControlDoNothing) {
  CopyControlState slot;
  slot.pause();
  slot.resume();
  slot.stop();
  EXPECT_EQ(slot.current(), nullptr);
}

TEST(CopyControlState, CommandsAreAssignmentsOnTheInstalledControl) {
  CopyControlState slot;
  const auto control = slot.install();
  EXPECT_EQ(slot.current(), control);
  EXPECT_EQ(control->state(), RunState::Running);
  slot.pause();
  EXPECT_EQ(control->state(), RunState::Paused);
  slot.resume();
  EXPECT_EQ(control->state(), RunState::Running);
  slot.stop();
  // A second stop leaves the state Stopped.
  slot.stop();
  EXPECT_EQ(control->state(), RunState::Stopped);
  // Pause or resume after a stop revives the control; the pages disable
  // both once stop was sent.
  slot.pause();
  EXPECT_EQ(control->state(), RunState::Paused);
  slot.stop();
  slot.resume();
  EXPECT_EQ(control->state(), RunState::Running);
}

TEST(CopyControlState, InstallReplacesTheControlAndLeavesTheOldOneAlone) {
  CopyControlState slot;
  const auto first = slot.install();
  slot.pause();
  // The new control starts Running with zero counters, even though the slot's previous control was
  // paused.
  const auto second = slot.install();
  EXPECT_NE(first, second);
  EXPECT_EQ(second->state(), RunState::Running);
  EXPECT_EQ(second->work_done.load(), 0u);
  EXPECT_EQ(second->work_total.load(), 0u);
  slot.stop();
  // The first control is no longer in the slot, so the stop never reached it and it stays Paused.
  EXPECT_EQ(first->state(), RunState::Paused);
  EXPECT_EQ(second->state(), RunState::Stopped);
}

TEST(CopyControlState, StopWakesAWorkerWaitingWhilePaused) {
  CopyControlState slot;
  const auto control = slot.install();
  slot.pause();
  bool stopped = false;
  // The worker may start waiting before or after the stop. Either way wait_while_paused reports
  // the stop, so the test holds in both orders.
  std::thread worker([&] { stopped = control->wait_while_paused(); });
  slot.stop();
  worker.join();
  EXPECT_TRUE(stopped);
}

TEST(CopyControlState, CommandsAndInstallsFromManyThreadsActOnAWholeControl) {
  CopyControlState slot;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&slot, t] {
      for (int i = 0; i < 500; ++i) {
        if (t == 0) {
          (void)slot.install();
        } else if (t == 1) {
          slot.pause();
        } else if (t == 2) {
          slot.resume();
        } else {
          slot.stop();
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // Thread 0 installs 500 times, so the slot cannot be empty once all threads have joined.
  EXPECT_NE(slot.current(), nullptr);
}

TEST(TaskRunner, RunsEveryTaskAndSurvivesThrowingOnes) {
  std::atomic<int> ran{0};
  {
    TaskRunner runner;
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(runner.spawn([&ran, i] {
        ran.fetch_add(1);
        // The indexes 0, 7, …, 49 throw, which is eight of the fifty tasks; ran still reaches 50,
        // so a throw neither stops the runner nor skips later tasks.
        if (i % 7 == 0) throw std::runtime_error("escaped");
      }));
    }
    runner.wait_idle();
    EXPECT_EQ(ran.load(), 50);
    // Tasks that start tasks: the runner waits for those too.
    ASSERT_TRUE(runner.spawn([&runner, &ran] { EXPECT_TRUE(runner.spawn([&ran] { ran.fetch_add(1); })); }));
  }
  // The runner is destroyed at the end of the block, and that waits for the nested task too, so
  // the count reaches 51.
  EXPECT_EQ(ran.load(), 51);
}

}  // namespace
}  // namespace vesk::app
