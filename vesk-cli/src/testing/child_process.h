// Child processes for the crash tests: start a helper program, wait for it
// with a limit, kill it outright. For tests only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vesk::testing {

// Starts args[0] (a path, not looked up on PATH) with `args`, in this
// process's environment with `extra_env` ("NAME=value") put first so that it
// wins. Fails the calling test and returns -1 when it cannot start.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {});

// Waits up to `limit` for `pid`; its exit status (128 + the signal when a
// signal ended it), or nothing while it runs.
std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds limit);

// Kills `pid` with SIGKILL and reaps it.
void kill_and_reap(pid_t pid);

// Runs `args` (args[0] looked up on PATH), its output appended to `log`,
// and waits for it up to `limit`: its exit status, or none with `why_not`
// saying why (it is then killed).
std::optional<int> run_logged(const std::vector<std::string>& args, const std::filesystem::path& log,
                              std::string& why_not, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace vesk::testing
