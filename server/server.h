// Sockets, threads and signals of tmserver.
#pragma once

#include <string>

namespace brova::server {

struct ServerConfig {
  std::string host = "127.0.0.1";
  int port = 5009;
  int data_port = 0;  // 0: any free port
  std::string port_file;
  std::string data_dir = ".";
  int max_clients = 128;
  bool quiet = false;
  bool die_with_parent = false;
};

// Serves until SIGINT or SIGTERM; returns the process exit status.
int run_server(const ServerConfig& config);

}  // namespace brova::server
