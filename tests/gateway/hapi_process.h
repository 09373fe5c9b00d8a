// brova-hapi as a child process of a test, on a free 127.0.0.1 port; ended
// (SIGTERM, then SIGKILL) when the object goes away, and with the test
// process in any case (--die-with-parent).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace brova::test {

class HapiProcess {
 public:
  // Serves the telemetry server at 127.0.0.1:tm_port, with more options.
  explicit HapiProcess(int tm_port, std::vector<std::string> options = {}) {
    std::vector<std::string> args = {BROVA_HAPI_PATH, "--listen", "127.0.0.1:0", "--server", "127.0.0.1",
                                     "--port", std::to_string(tm_port), "--die-with-parent"};
    args.insert(args.end(), options.begin(), options.end());
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("HapiProcess: pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    int rc = 0;
    pid_ = spawn_process(args, &fa, &rc);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string line;
    if (pid_ > 0) line = first_line(out[0]);
    ::close(out[0]);
    const std::string prefix = "brova-hapi listening on http://127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) {
      stop();
      throw std::runtime_error("HapiProcess: brova-hapi did not start (first line \"" + line + "\")");
    }
    port_ = std::stoi(line.substr(prefix.size()));
  }
  ~HapiProcess() { stop(); }
  HapiProcess(const HapiProcess &) = delete;
  HapiProcess &operator=(const HapiProcess &) = delete;

  int port() const { return port_; }
  // True while the process has not ended.
  bool running() const { return pid_ > 0 && reap_within(pid_, std::chrono::milliseconds(0)) == -1; }
  void stop() {
    if (pid_ > 0) end_process(pid_);
    pid_ = -1;
  }

 private:
  // The first line of standard output, waiting up to 30 s.
  static std::string first_line(int fd) {
    std::string line;
    char c = 0;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 30000) == 1 && ::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace brova::test
