/*
 * Runs the server on the main thread from start-up to stop. run_server blocks the signals, fits
 * the client limit to the descriptor limit, checks the data folder, starts the stats and opens two
 * listeners, then hands over to Server. Its loop polls the signal descriptor and the listeners; an
 * accepted connection is numbered, admitted by the registry and served on a thread of its own
 * through a shared context. After a stop signal the connections are shut down and their threads
 * joined before the stats are stopped.
 */
#include "server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <thread>

#include "acceptor.h"
#include "broker.h"
#include "catalog.h"
#include "connection.h"
#include "fd.h"
#include "log.h"
#include "registry.h"
#include "stats.h"

namespace brova::server {

namespace {

// Tries a dotted address first, which needs no look-up; for a name the first IPv4 address found is
// used.
bool resolve_host(const std::string& host, in_addr& addr) {
  if (::inet_pton(AF_INET, host.c_str(), &addr) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
  addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  ::freeaddrinfo(res);
  return true;
}

Fd make_listener(const in_addr& addr, int port, int& bound_port, std::string& error) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return Fd();
  }
  // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = addr;
  sa.sin_port = htons(uint16_t(port));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    error = "bind to port " + std::to_string(port) + ": " + std::strerror(errno);
    return Fd();
  }
  if (::listen(fd.get(), 128) != 0) {
    error = std::string("listen: ") + std::strerror(errno);
    return Fd();
  }
  // For port 0 the kernel picks the port at bind, so the number is read back from the socket.
  socklen_t len = sizeof sa;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  bound_port = ntohs(sa.sin_port);
  return fd;
}

std::string peer_name(const sockaddr_in& sa) {
  char ip[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port));
}

// Signals are taken synchronously by the main loop through the returned
// descriptor; threads inherit the mask. An empty Fd: the server must end.
Fd take_signals(const ServerConfig& cfg) {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGUSR1);  // a snapshot of the stats
  // Blocked signals stay pending until read from the descriptor; unblocked, SIGINT, SIGTERM or
  // SIGUSR1 would end the process by default.
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  if (cfg.die_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that ended before prctl causes no signal any more; having process 1 as parent shows
    // this.
    if (::getppid() == 1) return Fd();
  }
  Fd sigfd(::signalfd(-1, &mask, SFD_CLOEXEC));
  if (sigfd.get() < 0) std::fprintf(stderr, "tmserver: signalfd: %s\n", std::strerror(errno));
  return sigfd;
}

// --max-clients as the descriptor limit holds it, with a message when lowered;
// 0 when not even one connection fits.
int max_clients_in_limit(int wanted) {
  const DescriptorRoom room = descriptor_room(wanted);
  if (room.connections < 1)
    std::fprintf(stderr, "tmserver: the descriptor limit (RLIMIT_NOFILE) of %llu leaves no room for a connection\n",
                 room.limit);
  else if (room.connections < wanted)
    std::fprintf(stderr,
                 "tmserver: --max-clients %d lowered to %d: the descriptor limit (RLIMIT_NOFILE) of %llu holds no "
                 "more at %d descriptors a connection and %d for the server\n",
                 wanted, room.connections, room.limit, kDescriptorsPerConnection, kServerDescriptors);
  return std::max(room.connections, 0);
}

struct Listeners {
  Fd main, data;
  int port = 0, data_port = 0;
};

// Listens on both ports and writes the port file; the exit status on failure.
std::optional<int> listen_on(const ServerConfig& cfg, Listeners& out) {
  in_addr addr{};
  if (!resolve_host(cfg.host, addr)) {
    std::fprintf(stderr, "tmserver: cannot resolve %s\n", cfg.host.c_str());
    return 2;
  }
  std::string error;
  out.main = make_listener(addr, cfg.port, out.port, error);
  if (out.main.get() < 0) {
    std::fprintf(stderr, "tmserver: %s\n", error.c_str());
    return 1;
  }
  out.data = make_listener(addr, cfg.data_port, out.data_port, error);
  if (out.data.get() < 0) {
    std::fprintf(stderr, "tmserver: data port: %s\n", error.c_str());
    return 1;
  }
  // Comes after both sockets listen, so whoever reads the file can connect at once; ports 5009 and
  // 40001 give "5009 40001".
  const std::string ports = std::to_string(out.port) + " " + std::to_string(out.data_port) + "\n";
  if (!cfg.port_file.empty() && !write_atomically(cfg.port_file, ports)) {
    std::fprintf(stderr, "tmserver: cannot write port file %s\n", cfg.port_file.c_str());
    return 1;
  }
  return std::nullopt;
}

// The connections' threads; those that ended are joined as the server goes.
class Workers {
 public:
  ~Workers() { reap(true); }
  // The flag is shared, as the thread sets it and reap reads it from the list. When the thread
  // cannot be started, its constructor throws before the list is changed.
  void start(std::function<void()> serve) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([serve = std::move(serve), done] {
                          serve();
                          done->store(true);
                        }),
                        done});
  }
  // Without all, joins only threads whose flag is set, which are at their end, so the accept loop
  // hardly waits. With all, blocks until each one has ended. The list has no lock, as the main
  // thread alone starts and reaps.
  void reap(bool all) {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (all || it->done->load()) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers_;
};

// Accepting and serving until a stop signal.
class Server {
 public:
  // The pending limit is capped at the client limit: 200 pending with 128 clients gives 128, and a
  // setting of 0 or less means the default.
  Server(const ServerConfig& cfg, Catalog& catalog, Listeners& listeners, Stats& stats, int max_clients)
      : listeners_(listeners), stats_(stats), broker_(uint32_t(listeners.data_port)), registry_(stats),
        ctx_{catalog, broker_, registry_, stats, stopping_,
             {std::chrono::seconds(cfg.setup_timeout), std::chrono::seconds(cfg.idle_timeout)}},
        acceptor_(catalog), max_clients_(max_clients),
        max_pending_(std::min(cfg.max_pending > 0 ? cfg.max_pending : kDefaultMaxPending, max_clients)) {}

  // Serves until SIGINT or SIGTERM arrives on `sigfd` (or poll fails); then
  // stops accepting, shuts the connections down and waits for their threads.
  void run(int sigfd) {
    int stop_signal = 0;
    while (!stop_signal) {
      const int rest = acceptor_.rest_ms();
      pollfd pfd[3] = {{sigfd, POLLIN, 0}, {listeners_.main.get(), POLLIN, 0}, {listeners_.data.get(), POLLIN, 0}};
      // While resting, only the signal descriptor is polled, for as long as the rest lasts;
      // otherwise the loop wakes at least once a second, so ended threads are joined even when no
      // client comes.
      const int r = ::poll(pfd, rest > 0 ? 1 : 3, rest > 0 ? rest : 1000);
      workers_.reap(false);
      if (r < 0) {
        if (errno == EINTR) continue;
        std::fprintf(stderr, "tmserver: poll: %s\n", std::strerror(errno));
        break;
      }
      if (pfd[0].revents & POLLIN) {
        signalfd_siginfo si{};
        if (::read(sigfd, &si, sizeof si) != ssize_t(sizeof si)) break;
        if (si.ssi_signo == SIGUSR1) {
          stats_.snapshot();
          // Listeners that were also ready stay ready, so a later poll reports them again.
          continue;
        }
        stop_signal = int(si.ssi_signo);
        break;
      }
      // No listener is taken from while they rest (no descriptor was left).
      for (int i = 1; i < 3 && acceptor_.rest_ms() == 0; ++i)
        if (pfd[i].revents & POLLIN) take(pfd[i].fd, i == 1 ? PortKind::Main : PortKind::Data);
    }
    if (stop_signal) log_line("stopping on signal %d", stop_signal);
    // The flag is set before the sockets are shut down, so a thread woken by that can already see
    // the stop.
    stopping_.store(true);
    listeners_.main.reset();
    listeners_.data.reset();
    registry_.shutdown_all();
    workers_.reap(true);
  }

 private:
  // Accepts one waiting connection, admits it and starts its thread.
  void take(int listener, PortKind kind) {
    sockaddr_in sa{};
    Fd c = acceptor_.accept(listener, sa);
    if (c.get() < 0) return;
    // Ids only rise, and the registry's map is sorted by id, so its first entry is the oldest
    // connection.
    const uint64_t id = ++next_id_;
    const std::string peer = peer_name(sa);
    if (auto refused = registry_.admit(id, c.get(), max_clients_, max_pending_)) {
      log_line("#%llu %s refused: %s", (unsigned long long)id, peer.c_str(), refused->c_str());
      return;
    }
    int one = 1;
    ::setsockopt(c.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // std::function needs a copyable callable, so the lambda carries the bare descriptor and wraps
    // it in an Fd on the new thread.
    const int raw = c.release();
    try {
      workers_.start([this, raw, id, peer, kind] { serve_connection(Fd(raw), id, peer, kind, ctx_); });
    } catch (const std::exception& e) {
      log_line("#%llu %s refused: cannot start a thread (%s)", (unsigned long long)id, peer.c_str(), e.what());
      // The connection was admitted already: without this its entry would keep a place and its
      // descriptor would stay open.
      Fd lost(raw);
      registry_.close(id, lost);
    }
  }

  // Order matters: ctx_ is built from broker_, registry_ and stopping_, and workers_ comes after
  // them, so its destructor joins the threads before anything they use here is destroyed.
  Listeners& listeners_;
  Stats& stats_;
  Broker broker_;
  Registry registry_;
  std::atomic<bool> stopping_{false};
  const ConnectionContext ctx_;
  Acceptor acceptor_;
  Workers workers_;
  const int max_clients_, max_pending_;
  uint64_t next_id_ = 0;
};

}  // namespace

int run_server(const ServerConfig& cfg) {
  set_quiet_log(cfg.quiet);
  const Fd sigfd = take_signals(cfg);
  if (sigfd.get() < 0) return 1;
  const int max_clients = max_clients_in_limit(cfg.max_clients);
  if (max_clients < 1) return 1;
  std::error_code ec;
  if (!std::filesystem::is_directory(cfg.data_dir, ec)) {
    std::fprintf(stderr, "tmserver: data folder %s does not exist\n", cfg.data_dir.c_str());
    return 2;
  }
  Catalog catalog(std::filesystem::absolute(cfg.data_dir, ec));
  Stats stats(cfg.stats_file);
  if (!stats.start()) {
    std::fprintf(stderr, "tmserver: cannot write the stats file %s\n", cfg.stats_file.c_str());
    return 1;
  }
  Listeners listeners;
  if (auto failed = listen_on(cfg, listeners)) return *failed;
  std::printf("tmserver listening on %s:%d (data port %d), serving %s\n", cfg.host.c_str(), listeners.port,
              listeners.data_port, catalog.root().c_str());
  // Output to a pipe is buffered, so a process waiting for this line would not see it yet.
  std::fflush(stdout);
  Server(cfg, catalog, listeners, stats, max_clients).run(sigfd.get());
  stats.stop();  // every connection has ended: the final counts
  return 0;
}

}  // namespace brova::server
