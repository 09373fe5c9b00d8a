// Starts the reference telemetry server `tmserver` as a child process for a
// test or a benchmark, on a free 127.0.0.1 port, and ends it again.
//
//   brova::test::TmServer server;                       // sample data, defaults
//   brova::test::TmServer server(brova::test::TmServerOptions().data(dir).args({"--max-clients", "4"}));
//   brova::test::ClientEnv env(server, /*threaded=*/true);  // KORVEL_* for the client
//   ... connect to 127.0.0.1:server.port() ...
//
// The constructor returns once the server listens (it throws std::runtime_error
// when the server cannot be started or does not come up within 20 s). The
// destructor sends SIGTERM, waits for the process (SIGKILL after 10 s) and
// removes its scratch folder, so no server outlives the test. The server is
// started with --die-with-parent, so it also ends when the test process dies.
//
// Compile definitions supplied by linking the CMake target brova_tmserver_fixture:
//   BROVA_TMSERVER_PATH    path of the tmserver binary
//   BROVA_TMGEN_PATH       path of the sample-data generator
//   BROVA_SAMPLE_DATA_DIR  the generated sample data folder
//   BROVA_WITH_TMSERVER    path of scripts/with-tmserver
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace brova::test {

struct TmServerOptions {
#ifdef BROVA_SAMPLE_DATA_DIR
  std::string data_dir = BROVA_SAMPLE_DATA_DIR;
#else
  std::string data_dir;
#endif
#ifdef BROVA_TMSERVER_PATH
  std::string binary = BROVA_TMSERVER_PATH;
#else
  std::string binary;
#endif
  // Further command-line options, e.g. {"--max-clients", "4"}.
  std::vector<std::string> extra_args;
  // When set, the server's standard error (its connection log) goes to this
  // file instead of the test's standard error.
  std::string log_file;
  // Passes --quiet: no connection log at all.
  bool quiet = false;
  // When above 0, the server runs with this limit of open descriptors
  // (RLIMIT_NOFILE, soft and hard), set by prlimit before it starts.
  int descriptor_limit = 0;
  // Passes --stats with a file in the server's scratch folder: TmServer::stats()
  // reads its counts of connections and requests.
  bool with_stats = false;

  // Fluent setters: TmServerOptions().data("dir").args({"--max-clients", "4"}).silent()
  TmServerOptions& data(std::string dir) { data_dir = std::move(dir); return *this; }
  TmServerOptions& args(std::vector<std::string> a) { extra_args = std::move(a); return *this; }
  TmServerOptions& log(std::string path) { log_file = std::move(path); return *this; }
  TmServerOptions& silent(bool q = true) { quiet = q; return *this; }
  TmServerOptions& descriptors(int limit) { descriptor_limit = limit; return *this; }
  TmServerOptions& stats(bool on = true) { with_stats = on; return *this; }
};

class TmServer {
 public:
  explicit TmServer(TmServerOptions opts = {}) : opts_(std::move(opts)) { start(); }
  ~TmServer() { stop(); }
  TmServer(const TmServer&) = delete;
  TmServer& operator=(const TmServer&) = delete;

  // Main (set-up) port and the data port of the two-step protocol.
  int port() const { return port_; }
  int data_port() const { return data_port_; }
  pid_t pid() const { return pid_; }
  const std::string& data_dir() const { return opts_.data_dir; }

  // Sends `sig` to the server and waits for it to end; returns the raw wait
  // status (use WIFEXITED/WEXITSTATUS), or -1 when it was already reaped.
  int stop(int sig = SIGTERM) {
    int status = -1;
    if (pid_ > 0) {
      status = end_process(pid_, sig);
      pid_ = -1;
    }
    if (!scratch_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(scratch_, ec);
      scratch_.clear();
    }
    return status;
  }

  // The server's counts (options .stats()), by name as in server/README.md:
  // "connections", "connections_peak", "in_use", "in_use_peak", "accepted",
  // "refused", "requests", "failed", "requests.find_event", ... Exact as of
  // the call: the server is asked (SIGUSR1) to write them at once, and every
  // request a client has had its response to is counted. Once stop() has
  // returned, the final counts (read before the scratch folder goes: call
  // stop_keeping_stats() instead of stop()). Throws when there are none.
  std::map<std::string, uint64_t> stats() {
    if (pid_ <= 0) {
      if (final_stats_.empty()) throw std::runtime_error("TmServer: stopped without keeping its stats");
      return final_stats_;
    }
    const uint64_t before = read_stats().at("snapshots");
    ::kill(pid_, SIGUSR1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      auto s = read_stats();
      if (s.at("snapshots") > before) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    throw std::runtime_error("TmServer: no stats snapshot within 20 s");
  }
  // The path of the stats file (options .stats()), for a reader of its own.
  std::string stats_path() const { return scratch_ + "/stats"; }
  // stop(), keeping the final counts for stats().
  int stop_keeping_stats(int sig = SIGTERM) {
    const int pid = pid_;
    if (pid > 0) {
      const int status = end_process(pid, sig);
      pid_ = -1;
      final_stats_ = read_stats();
      stop();
      return status;
    }
    return stop();
  }

  // True while the server process has not ended.
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      last_status_ = status;
      pid_ = -1;
      return false;
    }
    return true;
  }

  // Wait status of a server that ended by itself (after running() said false).
  int last_status() const { return last_status_; }

 private:
  std::map<std::string, uint64_t> read_stats() const {
    std::ifstream in(stats_path());
    std::map<std::string, uint64_t> out;
    std::string name;
    uint64_t n = 0;
    while (in >> name >> n) out[name] = n;
    if (out.empty()) throw std::runtime_error("TmServer: no stats file (options .stats())");
    return out;
  }

  void start() {
    if (opts_.binary.empty()) throw std::runtime_error("TmServer: no tmserver binary given");
    char tmpl[] = "/tmp/brova-tmserver-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("TmServer: mkdtemp failed");
    scratch_ = tmpl;
    const std::string port_file = scratch_ + "/port";

    std::vector<std::string> args = {opts_.binary, "--host", "127.0.0.1", "--port", "0",
                                     "--port-file", port_file, "--die-with-parent"};
    if (opts_.descriptor_limit > 0) {
      // prlimit sets the limit on itself and execs the server: same process.
      const std::string n = std::to_string(opts_.descriptor_limit);
      args.insert(args.begin(), {"/usr/bin/prlimit", "--nofile=" + n + ":" + n, "--"});
    }
    if (!opts_.data_dir.empty()) {
      args.push_back("--data");
      args.push_back(opts_.data_dir);
    }
    if (opts_.quiet) args.push_back("--quiet");
    if (opts_.with_stats) {
      args.push_back("--stats");
      args.push_back(stats_path());
    }
    for (const auto& a : opts_.extra_args) args.push_back(a);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (!opts_.log_file.empty())
      posix_spawn_file_actions_addopen(&fa, 2, opts_.log_file.c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0644);
    int rc = 0;
    pid_ = spawn_process(std::move(args), &fa, &rc);
    posix_spawn_file_actions_destroy(&fa);
    if (pid_ < 0) {
      pid_ = -1;
      stop();
      throw std::runtime_error("TmServer: cannot start " + opts_.binary + ": " + std::strerror(rc));
    }

    // The server writes the port file (atomically, by rename) once it listens.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!running()) {
        std::string why = "TmServer: tmserver ended during start-up (wait status " +
                          std::to_string(last_status_) + ")";
        stop();
        throw std::runtime_error(why);
      }
      std::ifstream in(port_file);
      int p = 0, dp = 0;
      if (in >> p >> dp && p > 0) {
        port_ = p;
        data_port_ = dp;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    throw std::runtime_error("TmServer: tmserver did not come up within 20 s");
  }

  TmServerOptions opts_;
  std::string scratch_;
  pid_t pid_ = -1;
  int port_ = 0;
  int data_port_ = 0;
  int last_status_ = -1;
  std::map<std::string, uint64_t> final_stats_;
};

// Points the client library at a server for the lifetime of the object:
// KORVEL_Server=127.0.0.1, KORVEL_TM=<port>, and KORVEL_SERVER_THREADED set
// (single-connection set-up) or unset (two-step set-up). The previous values
// come back in the destructor.
class ClientEnv {
 public:
  ClientEnv(const TmServer& server, bool threaded) : ClientEnv(server.port(), threaded) {}
  ClientEnv(int port, bool threaded) {
    save("KORVEL_Server");
    save("KORVEL_TM");
    save("KORVEL_SERVER_THREADED");
    ::setenv("KORVEL_Server", "127.0.0.1", 1);
    ::setenv("KORVEL_TM", std::to_string(port).c_str(), 1);
    if (threaded)
      ::setenv("KORVEL_SERVER_THREADED", "1", 1);
    else
      ::unsetenv("KORVEL_SERVER_THREADED");
  }
  ~ClientEnv() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  ClientEnv(const ClientEnv&) = delete;
  ClientEnv& operator=(const ClientEnv&) = delete;

 private:
  void save(const char* name) {
    const char* v = ::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace brova::test
