/*
 * Child processes for tests. spawn starts a program with posix_spawn. wait_for polls waitpid with
 * WNOHANG, once a millisecond, until a steady_clock deadline. run_logged sends a program's output
 * to a log file, then waits for it with the same limit, killing and reaping it when the limit
 * passes.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace vesk::testing {

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // posix_spawn takes non-const char*, so the extra entries are copied, and env points into that
  // copy for the length of the call.
  std::vector<std::string> env_text(extra_env);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(nullptr);
  pid_t pid = -1;
  // A failed spawn fails the current test and leaves pid at -1.
  EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), env.data()), 0) << args[0];
  return pid;
}

std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // A child ended by SIGKILL (signal 9) reports 128 + 9 = 137.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The deadline is checked after waitpid, so a child that ended just as the limit passed still
    // gives its status.
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int ignored = 0;
  ::waitpid(pid, &ignored, 0);
}

std::optional<int> run_logged(const std::vector<std::string>& args, const std::filesystem::path& log,
                              std::string& why_not, std::chrono::milliseconds limit) {
  // O_APPEND makes every run that shares a log add to it, and read_file then shows the output of
  // all of them.
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) {
    why_not = "cannot open " + log.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, out, STDERR_FILENO);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out);
  if (spawned != 0) {
    why_not = "cannot start " + args[0] + ": " + std::strerror(spawned);
    return std::nullopt;
  }
  auto status = wait_for(pid, limit);
  if (!status) {
    // A child that overran is killed and reaped before returning empty, so it leaves no zombie.
    kill_and_reap(pid);
    why_not = args[0] + " did not end within " + std::to_string(limit.count()) + " ms";
  }
  return status;
}

}  // namespace vesk::testing
