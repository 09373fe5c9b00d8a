// Child processes of tests and benchmarks (tmserver, delay_relay, the
// programs under test): started with posix_spawn, waited for with a limit,
// and ended with SIGTERM, then SIGKILL, so that none outlives its owner.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace brova::test {

// Starts args[0] with these arguments and file actions (or none); the
// process id, or -1 with *error set to posix_spawn's code.
inline pid_t spawn_process(std::vector<std::string> args, const posix_spawn_file_actions_t* actions, int* error) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  *error = ::posix_spawn(&pid, argv[0], actions, nullptr, argv.data(), environ);
  return *error == 0 ? pid : -1;
}

// Waits up to `limit` for the process to end: its wait status, or -1 while
// it still runs (or when it is not a child to wait for).
inline int reap_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (true) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Sends `sig` and waits for the end, with SIGKILL after 10 s: the wait status.
inline int end_process(pid_t pid, int sig = SIGTERM) {
  ::kill(pid, sig);
  int status = reap_within(pid, std::chrono::seconds(10));
  if (status == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  return status;
}

}  // namespace brova::test
