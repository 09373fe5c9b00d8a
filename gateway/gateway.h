// The HTTP side of the gateway: the HAPI endpoints over cpp-httplib, with
// its limits.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "catalog.h"
#include "upstream.h"

namespace httplib {
class Server;
}

namespace brova::hapi {

struct GatewayOptions {
  std::string host = "127.0.0.1";
  int port = 8080;
  // Longest time range of one data request.
  int max_request_days = 31;
  // Requests served at once (worker threads), and requests waiting for one;
  // beyond that a request is answered at once with 503.
  int max_requests = 16;
  int max_waiting = 64;
  // Longest pause while a request's line and headers arrive, and while a
  // client takes a response.
  std::chrono::seconds read_timeout{10};
  std::chrono::seconds write_timeout{30};
};

class Gateway {
 public:
  Gateway(Upstream &upstream, Catalog &catalog, GatewayOptions options);
  ~Gateway();
  Gateway(const Gateway &) = delete;
  Gateway &operator=(const Gateway &) = delete;

  // Binds the listening socket; returns the port (the one taken for port
  // 0), or -1 when it cannot bind.
  int bind();
  // Serves until stop(); false when the server could not run.
  bool run();
  void stop();

 private:
  void add_routes();
  void add_data_route();
  void add_page_routes();

  Upstream &upstream_;
  Catalog &catalog_;
  GatewayOptions options_;
  std::unique_ptr<httplib::Server> server_;
};

}  // namespace brova::hapi
