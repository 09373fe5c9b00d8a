// Sockets, threads and signals of tmserver.
#pragma once

#include <string>

namespace brova::server {

inline constexpr int kDefaultMaxPending = 64;

struct ServerConfig {
  std::string host = "127.0.0.1";
  int port = 5009;
  int data_port = 0;  // 0: any free port
  std::string port_file;
  std::string data_dir = ".";
  int max_clients = 128;
  // Connections that have not finished their set-up; 0: kDefaultMaxPending,
  // or max_clients when that is smaller.
  int max_pending = 0;
  int setup_timeout = 10;   // seconds from the connect to the end of the set-up
  int idle_timeout = 3600;  // seconds without a request once set up; 0: none
  std::string stats_file;  // counts for tests (server/README.md); empty: none
  bool quiet = false;
  bool die_with_parent = false;
};

// Serves until SIGINT or SIGTERM; returns the process exit status.
int run_server(const ServerConfig& config);

}  // namespace brova::server
