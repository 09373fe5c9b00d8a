#include "server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "catalog.h"
#include "fd.h"
#include "session.h"

namespace brova::server {

namespace {

constexpr size_t kReadBuffer = 4096;
constexpr auto kConnectionIdLifetime = std::chrono::seconds(60);
constexpr size_t kMaxPendingIds = 1024;
// Descriptors: each connection has its socket and may open a file or folder
// for a request; the server keeps some for itself (standard streams,
// listeners, signals) and for the stream files it holds open.
constexpr int kDescriptorsPerConnection = 2;
constexpr int kServerDescriptors = 32;
// How long accepting rests when no descriptor is left for a new connection.
constexpr auto kAcceptRest = std::chrono::milliseconds(100);

bool quiet_log = false;

// One log line, written with one call so that lines of threads do not mix.
void log_line(const char* fmt, ...) {
  if (quiet_log) return;
  char buf[1024];
  int n = std::snprintf(buf, sizeof buf, "tmserver: ");
  va_list ap;
  va_start(ap, fmt);
  int m = std::vsnprintf(buf + n, sizeof buf - size_t(n) - 1, fmt, ap);
  va_end(ap);
  size_t len = size_t(n) + (m < 0 ? 0 : std::min<size_t>(size_t(m), sizeof buf - size_t(n) - 2));
  buf[len++] = '\n';
  ssize_t w = ::write(2, buf, len);
  (void)w;
}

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
  socklen_t len = sizeof sa;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  bound_port = ntohs(sa.sin_port);
  return fd;
}

// Fills `out` from the system's cryptographic source; false when it fails.
bool random_bytes(void* out, size_t len) {
  auto* p = static_cast<uint8_t*>(out);
  while (len > 0) {
    const ssize_t n = ::getrandom(p, len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= size_t(n);
  }
  return true;
}

// Identifiers come from the system's cryptographic source: one drawn from a
// generator whose past outputs reveal its state could be claimed by a client
// that only watched others set up.
class Broker : public SetupBroker {
 public:
  explicit Broker(uint32_t data_port) : data_port_(data_port) {}

  bool issue(uint32_t& data_port, uint32_t& id) override {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = pending_.begin(); it != pending_.end();)
      it = it->second <= now ? pending_.erase(it) : std::next(it);
    if (pending_.size() >= kMaxPendingIds) {
      auto oldest = pending_.begin();
      for (auto it = pending_.begin(); it != pending_.end(); ++it)
        if (it->second < oldest->second) oldest = it;
      pending_.erase(oldest);
    }
    do {
      if (!random_bytes(&id, sizeof id)) return false;
    } while (id == 0 || pending_.count(id));
    pending_[id] = now + kConnectionIdLifetime;
    data_port = data_port_;
    return true;
  }

  bool claim(uint32_t id) override {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    const bool live = it->second > std::chrono::steady_clock::now();
    pending_.erase(it);
    return live;
  }

 private:
  uint32_t data_port_;
  std::mutex mu_;
  std::map<uint32_t, std::chrono::steady_clock::time_point> pending_;
};

// The client connections being served: their sockets, so that a stop can
// wake their threads, and which of them are not yet in use. A connection is
// in use once it has selected a domain; before that it serves no one, and
// connections that never get there must not keep honest clients out: they
// have a limit of their own, the set-up time-out bounds them, and a new
// connection takes the place of the oldest of them. Connections in use are
// never displaced.
class Registry {
 public:
  // Admits connection `id`, displacing the oldest connection not yet in use
  // when `max_pending` of them are, or when `max_clients` are served; returns
  // why it is refused when every connection served is in use.
  std::optional<std::string> admit(uint64_t id, int fd, int max_clients, int max_pending) {
    std::lock_guard lock(mu_);
    if (pending_ >= max_pending) {
      displace_oldest("displaced by a newer connection (at most " + std::to_string(max_pending) +
                      " without a domain)");
    } else if (live_ >= max_clients) {
      if (pending_ == 0) return std::to_string(max_clients) + " clients already connected";
      displace_oldest("displaced by a newer connection (" + std::to_string(max_clients) + " clients connected)");
    }
    conns_[id].fd = fd;
    ++live_;
    ++pending_;
    return std::nullopt;
  }
  // The connection selected a domain: it is in use and is never displaced.
  void in_use(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end() || !it->second.pending || !it->second.counted) return;
    it->second.pending = false;
    --pending_;
  }
  // The connection no longer takes a place (the set-up connection of the
  // two-step set-up, once its reply is decided: released before the reply
  // goes out, so that the data connection the client makes on it finds room).
  void release(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = conns_.find(id);
    if (it != conns_.end()) uncount(it->second);
  }
  // Why the server ended the connection to make room (empty when it did not).
  std::string displaced(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = conns_.find(id);
    return it == conns_.end() ? std::string() : it->second.displaced;
  }
  // Removes and closes under the lock, so a stop never shuts down a reused descriptor.
  void close(uint64_t id, Fd& fd) {
    std::lock_guard lock(mu_);
    auto it = conns_.find(id);
    if (it != conns_.end()) {
      uncount(it->second);
      conns_.erase(it);
    }
    fd.reset();
  }
  void shutdown_all() {
    std::lock_guard lock(mu_);
    for (auto& [id, c] : conns_) ::shutdown(c.fd, SHUT_RDWR);
  }

 private:
  struct Conn {
    int fd = -1;
    bool pending = true;    // no domain selected yet
    bool counted = true;    // takes a place: not displaced, not released
    std::string displaced;  // why it was displaced
  };

  void uncount(Conn& c) {
    if (!c.counted) return;
    c.counted = false;
    --live_;
    if (c.pending) --pending_;
  }

  // The shut-down socket wakes the connection's thread, which ends it.
  void displace_oldest(std::string why) {
    for (auto& [id, c] : conns_) {
      if (!c.pending || !c.counted) continue;
      c.displaced = std::move(why);
      ::shutdown(c.fd, SHUT_RDWR);
      uncount(c);
      return;
    }
  }

  std::mutex mu_;
  std::map<uint64_t, Conn> conns_;  // in connection order: the oldest first
  int live_ = 0;                    // connections that take a place
  int pending_ = 0;                 // of those, not yet in use
};

// Receive and send time-outs of a socket; zero: none.
void set_timeouts(int fd, std::chrono::milliseconds receive, std::chrono::milliseconds send) {
  auto tv = [](std::chrono::milliseconds ms) {
    return timeval{time_t(ms.count() / 1000), suseconds_t(ms.count() % 1000 * 1000)};
  };
  const timeval r = tv(receive), w = tv(send);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w);
}

// Sends the response header and data with one call where the kernel takes it all.
// False when the peer is gone or took nothing for the send time-out.
bool send_response(int fd, const Response& r, uint64_t& bytes_out) {
  uint8_t head[8];
  const size_t data_len = r.status == 0 ? r.size() : 0;
  store_be32(head, uint32_t(data_len + 4));
  store_be32(head + 4, uint32_t(r.status));
  iovec iov[2] = {{head, 8}, {const_cast<uint8_t*>(r.data()), data_len}};
  int iovcnt = data_len ? 2 : 1;
  iovec* cur = iov;
  while (iovcnt > 0) {
    msghdr msg{};
    msg.msg_iov = cur;
    msg.msg_iovlen = size_t(iovcnt);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes_out += uint64_t(n);
    while (iovcnt > 0 && size_t(n) >= cur->iov_len) {
      n -= ssize_t(cur->iov_len);
      ++cur;
      --iovcnt;
    }
    if (iovcnt > 0) {
      cur->iov_base = static_cast<uint8_t*>(cur->iov_base) + n;
      cur->iov_len -= size_t(n);
    }
  }
  return true;
}

std::string peer_name(const sockaddr_in& sa) {
  char ip[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port));
}

struct Timeouts {
  std::chrono::seconds setup;
  std::chrono::seconds idle;  // zero: none
};

void serve_connection(Fd fd, uint64_t conn_id, std::string peer, PortKind kind, Catalog& catalog,
                      Broker& broker, Registry& registry, const std::atomic<bool>& stopping,
                      const Timeouts& timeouts) {
  // Ended before the socket is closed, so that the stream files it holds are
  // free to be released by the time its descriptor is taken again.
  std::optional<Session> held(std::in_place, catalog, broker, kind);
  Session& session = *held;
  std::vector<uint8_t> in(kReadBuffer);
  size_t have = 0;
  uint64_t bytes_out = 0;
  std::string end_reason = "peer closed";
  Response resp;
  bool open = true;
  // Until the connection is in use (it selected a domain), every wait is
  // bounded by what is left of the set-up time; after that, each receive and
  // send by the idle time-out.
  const auto setup_deadline = std::chrono::steady_clock::now() + timeouts.setup;
  bool in_use = false, released = false;
  // A socket that fails may have been shut down by the server itself.
  auto failure = [&](const char* otherwise) -> std::string {
    if (stopping.load()) return "server stopping";
    std::string why = registry.displaced(conn_id);
    return why.empty() ? otherwise : why;
  };
  while (open) {
    if (!in_use) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(setup_deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        end_reason = "set-up time-out (" + std::to_string(timeouts.setup.count()) + " s)";
        if (session.setup_done()) end_reason += ": no domain selected";
        break;
      }
      set_timeouts(fd.get(), left, left);
    }
    ssize_t n = ::recv(fd.get(), in.data() + have, in.size() - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!in_use) continue;  // the set-up deadline says so above
      end_reason = "idle time-out (" + std::to_string(timeouts.idle.count()) + " s)";
      break;
    }
    if (n <= 0) {
      end_reason = failure(n < 0 ? "receive error" : have > 0 ? "peer closed in the middle of a request" : "peer closed");
      break;
    }
    have += size_t(n);
    size_t pos = 0;
    while (open && have - pos >= 4) {
      const uint32_t len = load_be32(&in[pos]);
      if (len == 0) {
        // A frame without a command byte: answered, and the stream stays in step.
        resp.clear();
        resp.status = kBadRequest;
        session.record_error(kBadRequest, "Request frame without a command byte (length word 0)");
        pos += 4;
      } else if (len > kMaxRequestLength) {
        // The rest of such a frame cannot be trusted; answer and end the connection.
        resp.clear();
        resp.status = kRequestTooLarge;
        session.record_error(kRequestTooLarge, "Request length word " + std::to_string(len) + " exceeds " +
                                                   std::to_string(kMaxRequestLength));
        send_response(fd.get(), resp, bytes_out);
        end_reason = "oversized request";
        open = false;
        break;
      } else if (have - pos >= 4 + size_t(len)) {
        const uint8_t cmd = in[pos + 4];
        std::string_view payload(reinterpret_cast<const char*>(&in[pos + 5]), len - 1);
        session.handle(cmd, payload, resp);
        pos += 4 + size_t(len);
        // Both before the reply goes out, so that a client connecting once
        // it has the reply finds the place free.
        if (!released && session.handed_off()) {
          released = true;
          registry.release(conn_id);
        }
        if (!in_use && session.domain_selected()) {
          in_use = true;
          registry.in_use(conn_id);
          set_timeouts(fd.get(), timeouts.idle, timeouts.idle);
        }
        if (resp.status == 0 && resp.size() > kMaxReplyData) {
          const bool close_after = resp.close_after;
          resp.clear();
          resp.status = kReplyTooLarge;
          resp.close_after = close_after;
          session.record_error(kReplyTooLarge, "Reply of more than 4 GB refused");
        }
      } else {
        break;  // wait for the rest of the frame
      }
      if (!send_response(fd.get(), resp, bytes_out)) {
        end_reason = errno == EAGAIN || errno == EWOULDBLOCK ? "send time-out" : failure("send error");
        open = false;
        break;
      }
      if (resp.close_after) {
        end_reason = resp.status == kBadSetup || resp.status == kBadConnectionId ? "refused data connection"
                     : session.setup_kind() == "two-step set-up connection"                 ? "set-up reply sent"
                                                                                 : "close request";
        open = false;
      }
      resp.clear();
    }
    if (pos > 0) {
      std::memmove(in.data(), in.data() + pos, have - pos);
      have -= pos;
    }
  }
  log_line("#%llu %s %s port, %s, domain \"%s\", %llu requests, %llu failed, %llu bytes sent; %s",
           (unsigned long long)conn_id, peer.c_str(), kind == PortKind::Main ? "main" : "data",
           session.setup_kind().c_str(), session.domain_name().c_str(),
           (unsigned long long)session.requests(), (unsigned long long)session.failures(),
           (unsigned long long)bytes_out, end_reason.c_str());
  held.reset();
  registry.close(conn_id, fd);
}

bool write_port_file(const std::string& path, int port, int data_port) {
  const std::string tmp = path + ".partial";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return false;
  bool ok = std::fprintf(f, "%d %d\n", port, data_port) > 0;
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

// How many of `max_clients` connections the descriptor limit holds, after
// raising the soft limit toward the hard one as far as they (and the stream
// file cache) need; and the limit then in force (0: none).
struct DescriptorRoom {
  int connections;
  unsigned long long limit;
};

DescriptorRoom descriptor_room(int max_clients) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return {max_clients, 0};
  const rlim_t want = rlim_t(max_clients) * kDescriptorsPerConnection + kServerDescriptors + kMaxCachedFiles;
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < want) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max == RLIM_INFINITY ? want : std::min(want, rl.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  if (rl.rlim_cur == RLIM_INFINITY) return {max_clients, 0};
  const rlim_t room = rl.rlim_cur > rlim_t(kServerDescriptors)
                          ? (rl.rlim_cur - rlim_t(kServerDescriptors)) / kDescriptorsPerConnection
                          : 0;
  return {int(std::min<rlim_t>(room, rlim_t(max_clients))), (unsigned long long)rl.rlim_cur};
}

struct Worker {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

}  // namespace

int run_server(const ServerConfig& cfg) {
  quiet_log = cfg.quiet;
  // Signals are taken synchronously by the main loop; threads inherit the mask.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  if (cfg.die_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() == 1) return 1;
  }
  Fd sigfd(::signalfd(-1, &mask, SFD_CLOEXEC));
  if (sigfd.get() < 0) {
    std::fprintf(stderr, "tmserver: signalfd: %s\n", std::strerror(errno));
    return 1;
  }

  const DescriptorRoom room = descriptor_room(cfg.max_clients);
  const int max_clients = room.connections;
  if (max_clients < 1) {
    std::fprintf(stderr, "tmserver: the descriptor limit (RLIMIT_NOFILE) of %llu leaves no room for a connection\n",
                 room.limit);
    return 1;
  }
  if (max_clients < cfg.max_clients)
    std::fprintf(stderr,
                 "tmserver: --max-clients %d lowered to %d: the descriptor limit (RLIMIT_NOFILE) of %llu holds no "
                 "more at %d descriptors a connection and %d for the server\n",
                 cfg.max_clients, max_clients, room.limit, kDescriptorsPerConnection, kServerDescriptors);

  std::error_code ec;
  if (!std::filesystem::is_directory(cfg.data_dir, ec)) {
    std::fprintf(stderr, "tmserver: data folder %s does not exist\n", cfg.data_dir.c_str());
    return 2;
  }
  Catalog catalog(std::filesystem::absolute(cfg.data_dir, ec));

  in_addr addr{};
  if (!resolve_host(cfg.host, addr)) {
    std::fprintf(stderr, "tmserver: cannot resolve %s\n", cfg.host.c_str());
    return 2;
  }
  std::string error;
  int port = 0, data_port = 0;
  Fd main_fd = make_listener(addr, cfg.port, port, error);
  if (main_fd.get() < 0) {
    std::fprintf(stderr, "tmserver: %s\n", error.c_str());
    return 1;
  }
  Fd data_fd = make_listener(addr, cfg.data_port, data_port, error);
  if (data_fd.get() < 0) {
    std::fprintf(stderr, "tmserver: data port: %s\n", error.c_str());
    return 1;
  }
  if (!cfg.port_file.empty() && !write_port_file(cfg.port_file, port, data_port)) {
    std::fprintf(stderr, "tmserver: cannot write port file %s\n", cfg.port_file.c_str());
    return 1;
  }
  std::printf("tmserver listening on %s:%d (data port %d), serving %s\n", cfg.host.c_str(), port, data_port,
              catalog.root().c_str());
  std::fflush(stdout);

  Broker broker{uint32_t(data_port)};
  Registry registry;
  std::atomic<bool> stopping{false};
  const int max_pending = std::min(cfg.max_pending > 0 ? cfg.max_pending : kDefaultMaxPending, max_clients);
  const Timeouts timeouts{std::chrono::seconds(cfg.setup_timeout), std::chrono::seconds(cfg.idle_timeout)};
  std::list<Worker> workers;
  uint64_t next_id = 0;

  auto reap = [&](bool all) {
    for (auto it = workers.begin(); it != workers.end();) {
      if (all || it->done->load()) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
  };

  // When accept finds no descriptor left, the connection it could not take
  // still waits and would wake poll at once, again and again: the listeners
  // rest a while instead, until a departing client frees a descriptor.
  auto rest_until = std::chrono::steady_clock::now();
  bool out_of_descriptors = false;
  int stop_signal = 0;
  while (!stop_signal) {
    pollfd pfd[3] = {{sigfd.get(), POLLIN, 0}, {main_fd.get(), POLLIN, 0}, {data_fd.get(), POLLIN, 0}};
    const auto rest = std::chrono::ceil<std::chrono::milliseconds>(rest_until - std::chrono::steady_clock::now());
    const bool resting = rest.count() > 0;
    int r = ::poll(pfd, resting ? 1 : 3, resting ? int(rest.count()) : 1000);
    reap(false);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "tmserver: poll: %s\n", std::strerror(errno));
      break;
    }
    if (pfd[0].revents & POLLIN) {
      signalfd_siginfo si{};
      if (::read(sigfd.get(), &si, sizeof si) == ssize_t(sizeof si)) stop_signal = int(si.ssi_signo);
      break;
    }
    for (int i = 1; i < 3 && !resting; ++i) {
      if (!(pfd[i].revents & POLLIN)) continue;
      sockaddr_in sa{};
      socklen_t salen = sizeof sa;
      auto accept = [&] { return ::accept4(pfd[i].fd, reinterpret_cast<sockaddr*>(&sa), &salen, SOCK_CLOEXEC); };
      auto no_room = [] { return errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM; };
      // Short of descriptors, the stream files no connection reads give theirs
      // back before a connection is refused one (they are opened again when
      // selected).
      auto release = [&] {
        const size_t closed = catalog.release_unused();
        if (closed > 0) log_line("out of descriptors: closed %zu stream files no connection reads", closed);
        return closed > 0;
      };
      if (out_of_descriptors) release();
      int accepted = accept();
      if (accepted < 0 && no_room() && release()) accepted = accept();
      Fd c(accepted);
      if (c.get() < 0) {
        if (no_room()) {
          if (!out_of_descriptors)
            log_line("out of descriptors (%s): accepting again every %d ms until one is free", std::strerror(errno),
                     int(kAcceptRest.count()));
          out_of_descriptors = true;
          rest_until = std::chrono::steady_clock::now() + kAcceptRest;
          break;
        }
        continue;
      }
      if (out_of_descriptors) log_line("accepting again");
      out_of_descriptors = false;
      const uint64_t id = ++next_id;
      const std::string peer = peer_name(sa);
      if (auto refused = registry.admit(id, c.get(), max_clients, max_pending)) {
        log_line("#%llu %s refused: %s", (unsigned long long)id, peer.c_str(), refused->c_str());
        continue;
      }
      int one = 1;
      ::setsockopt(c.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto done = std::make_shared<std::atomic<bool>>(false);
      const PortKind kind = i == 1 ? PortKind::Main : PortKind::Data;
      const int raw = c.release();
      try {
        workers.push_back({std::thread([raw, id, peer, kind, done, &catalog, &broker, &registry, &stopping,
                                        &timeouts] {
                             serve_connection(Fd(raw), id, peer, kind, catalog, broker, registry, stopping,
                                              timeouts);
                             done->store(true);
                           }),
                           done});
      } catch (const std::exception& e) {
        log_line("#%llu %s refused: cannot start a thread (%s)", (unsigned long long)id, peer.c_str(), e.what());
        Fd lost(raw);
        registry.close(id, lost);
      }
    }
  }

  if (stop_signal) log_line("stopping on signal %d", stop_signal);
  stopping.store(true);
  main_fd.reset();
  data_fd.reset();
  registry.shutdown_all();
  reap(true);
  return 0;
}

}  // namespace brova::server
