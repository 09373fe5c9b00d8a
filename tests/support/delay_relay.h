// Starts `delay_relay` as a child process between a test (or benchmark) and a
// server on 127.0.0.1, and ends it again.
//
//   brova::test::DelayRelay relay(server.port(), /*delay_ms=*/5);   // 10 ms round trip
//   brova::test::ClientEnv env(relay.port(), /*threaded=*/true);
//
// The constructor returns once the relay listens (std::runtime_error when it
// cannot start or does not come up within 20 s). The destructor sends
// SIGTERM and reaps it (SIGKILL after 10 s); the relay also ends by itself
// after max_seconds and when the thread that started it ends (create it on
// the thread that outlives it, as the tmserver fixture). Its port file
// lives in a scratch folder that goes with it.
//
// Linking the CMake target brova_delay_relay supplies BROVA_DELAY_RELAY_PATH.
#pragma once

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "child_process.h"
#include "siteconfig/scratch.h"

namespace brova::test {

class DelayRelay {
 public:
#ifdef BROVA_DELAY_RELAY_PATH
  static constexpr const char* kBinary = BROVA_DELAY_RELAY_PATH;
#else
  static constexpr const char* kBinary = "";
#endif

  DelayRelay(int target_port, int delay_ms, int max_seconds = 600, std::string binary = kBinary) {
    if (binary.empty()) throw std::runtime_error("DelayRelay: no delay_relay binary given");
    const std::string port_file = scratch_ / "port";
    int error = 0;
    pid_ = spawn_process({binary, "--port-file", port_file, "--target-port", std::to_string(target_port),
                          "--delay-ms", std::to_string(delay_ms), "--max-seconds", std::to_string(max_seconds)},
                         nullptr, &error);
    if (pid_ < 0) {
      stop();
      throw std::runtime_error("DelayRelay: cannot start " + binary + ": " + std::strerror(error));
    }
    // The relay renames the port file into place once it listens.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (wait_exit(std::chrono::milliseconds(0)) != -1) {
        stop();
        throw std::runtime_error("DelayRelay: delay_relay ended during start-up");
      }
      std::ifstream in(port_file);
      if (in >> port_ && port_ > 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop();
    throw std::runtime_error("DelayRelay: delay_relay did not come up within 20 s");
  }
  ~DelayRelay() { stop(); }
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  // The port the relay listens on.
  int port() const { return port_; }

  // Waits up to `limit` for the relay to end by itself: its wait status, or
  // -1 while it still runs.
  int wait_exit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    int status = reap_within(pid_, limit);
    if (status != -1) pid_ = -1;
    return status;
  }

  // SIGTERM and the wait: the wait status, or -1 when it had ended already.
  int stop() {
    int status = -1;
    if (pid_ > 0) status = end_process(pid_);
    pid_ = -1;
    return status;
  }

 private:
  ScratchDir scratch_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace brova::test
