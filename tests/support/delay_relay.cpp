// delay_relay: forwards loopback TCP connections to a target port and holds
// every chunk for a fixed time in each direction, so that tests and
// benchmarks see the round trip of a distant server on one machine.
//
//   delay_relay --target-port P [--listen-port N] --port-file PATH --delay-ms D [--max-seconds S]
//
// Each chunk read from one side is stamped and written to the other side D ms
// later, in order; many chunks are in flight at once (one queue per
// direction, a single poll loop with time-outs). A direction stops reading
// while its queue holds more than kQueueLimit bytes, so a slow reader holds
// back the writer as it would without the relay. An end of data on one side
// reaches the other, as a half-close, once the data queued before it has
// been delivered. The relay ends after max-seconds, on SIGTERM or SIGINT,
// and when its parent ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "loopback.h"

namespace {

using brova::test::loopback;

using Clock = std::chrono::steady_clock;

// Bytes one read takes at most, and bytes a direction may hold before it
// stops reading.
constexpr std::size_t kChunkSize = 64 * 1024;
constexpr std::size_t kQueueLimit = 1024 * 1024;

volatile sig_atomic_t stop_requested = 0;
void on_stop_signal(int) { stop_requested = 1; }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// One chunk on its way; an empty chunk stands for the end of data.
struct Chunk {
  Clock::time_point due;
  std::vector<char> bytes;
  std::size_t sent = 0;
};

// Bytes from one socket to the other.
struct Direction {
  std::deque<Chunk> queue;
  std::size_t queued = 0;   // bytes not yet written
  bool read_ended = false;  // the source gave its end of data (or failed)
  bool done = false;        // the end was passed on: nothing more goes this way
  bool blocked = false;     // the last write would have blocked

  bool may_read() const { return !read_ended && queued < kQueueLimit; }
  bool has_due(Clock::time_point now) const { return !queue.empty() && queue.front().due <= now; }
};

struct Link {
  Fd client, target;
  Direction up;    // client -> target
  Direction down;  // target -> client
};

struct Options {
  int target_port = -1;
  int listen_port = 0;
  std::string port_file;
  long delay_ms = -1;
  long max_seconds = 600;
};

bool parse_number(std::string_view text, long low, long high, long* out) {
  long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < low || v > high) return false;
  *out = v;
  return true;
}

constexpr char kUsage[] =
    "usage: delay_relay --target-port P [--listen-port N] --port-file PATH --delay-ms D [--max-seconds S]\n";

bool parse_options(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "delay_relay: %s needs a value\n%s", argv[i], kUsage);
      return false;
    }
    std::string_view v = argv[++i];
    long n = 0;
    bool ok = true;
    if (a == "--port-file") {
      o->port_file = v;
      ok = !v.empty();
    } else if (a == "--target-port") {
      ok = parse_number(v, 1, 65535, &n);
      o->target_port = int(n);
    } else if (a == "--listen-port") {
      ok = parse_number(v, 0, 65535, &n);
      o->listen_port = int(n);
    } else if (a == "--delay-ms") {
      ok = parse_number(v, 0, 3600 * 1000L, &o->delay_ms);
    } else if (a == "--max-seconds") {
      ok = parse_number(v, 1, 7 * 24 * 3600L, &o->max_seconds);
    } else {
      std::fprintf(stderr, "delay_relay: unknown option %s\n%s", argv[i - 1], kUsage);
      return false;
    }
    if (!ok) {
      std::fprintf(stderr, "delay_relay: bad value \"%s\" for %s\n%s", argv[i], argv[i - 1], kUsage);
      return false;
    }
  }
  if (o->target_port < 0 || o->port_file.empty() || o->delay_ms < 0) {
    std::fprintf(stderr, "delay_relay: --target-port, --port-file and --delay-ms are required\n%s", kUsage);
    return false;
  }
  return true;
}

void set_socket_options(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// The port file appears whole or not at all: written beside, then renamed.
bool write_port_file(const std::string& path, int port) {
  const std::string temp = path + ".tmp." + std::to_string(::getpid());
  FILE* f = std::fopen(temp.c_str(), "w");
  if (!f) return false;
  bool ok = std::fprintf(f, "%d\n", port) > 0;
  ok = (std::fclose(f) == 0) && ok;
  if (ok && std::rename(temp.c_str(), path.c_str()) == 0) return true;
  std::remove(temp.c_str());
  return false;
}

// Reads what the source has (one chunk) into the direction's queue. A
// failed read ends the data like a close does: what came before it still
// goes out.
void pull(int from, Direction& d, Clock::duration delay) {
  static char buffer[kChunkSize];
  ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  const auto due = Clock::now() + delay;
  if (n <= 0) {
    d.read_ended = true;
    d.queue.push_back({due, {}, 0});
    return;
  }
  // A chunk holds exactly its bytes, so the limit on queued bytes also
  // bounds the memory of many small chunks.
  d.queued += std::size_t(n);
  d.queue.push_back({due, std::vector<char>(buffer, buffer + n), 0});
}

// Writes the chunks that are due and passes the end of data on when it is
// due. When the destination refuses data, the direction is dropped: the
// other one still delivers what it holds.
void push(int to, Direction& d, Clock::time_point now) {
  d.blocked = false;
  while (d.has_due(now)) {
    Chunk& c = d.queue.front();
    if (c.bytes.empty()) {
      ::shutdown(to, SHUT_WR);
      d.queue.pop_front();
      d.done = true;
      continue;
    }
    ssize_t n = ::send(to, c.bytes.data() + c.sent, c.bytes.size() - c.sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      d.blocked = true;
      return;
    }
    if (n < 0) {
      d.queue.clear();
      d.queued = 0;
      d.read_ended = d.done = true;
      return;
    }
    c.sent += std::size_t(n);
    d.queued -= std::size_t(n);
    if (c.sent == c.bytes.size()) d.queue.pop_front();
  }
}

class Relay {
 public:
  Relay(Fd listener, const Options& o)
      : listener_(std::move(listener)),
        target_port_(o.target_port),
        delay_(std::chrono::milliseconds(o.delay_ms)),
        end_(Clock::now() + std::chrono::seconds(o.max_seconds)) {}

  // Runs until the time is up or a stop signal arrives; `unblocked` is the
  // signal mask in which the stop signals are delivered (only during ppoll).
  void run(const sigset_t& unblocked) {
    std::vector<pollfd> fds;
    std::vector<Link*> owners;
    while (!stop_requested) {
      const auto now = Clock::now();
      if (now >= end_) return;
      for (Link& l : links_) {
        push(l.target.get(), l.up, now);
        push(l.client.get(), l.down, now);
      }
      links_.remove_if([](const Link& l) { return l.up.done && l.down.done; });

      fds.clear();
      owners.clear();
      fds.push_back({listener_.get(), POLLIN, 0});
      owners.push_back(nullptr);
      auto wake = end_;
      for (Link& l : links_) {
        add_interest(fds, owners, l, l.client.get(), l.up, l.down);
        add_interest(fds, owners, l, l.target.get(), l.down, l.up);
        for (const Direction* d : {&l.up, &l.down})
          if (!d->queue.empty() && !d->blocked && d->queue.front().due < wake) wake = d->queue.front().due;
      }
      const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(wake - now);
      timespec ts{};
      if (wait.count() > 0) {
        ts.tv_sec = time_t(wait.count() / 1000000000);
        ts.tv_nsec = long(wait.count() % 1000000000);
      }
      int ready = ::ppoll(fds.data(), fds.size(), &ts, &unblocked);
      if (ready < 0) {
        if (errno == EINTR) continue;
        std::perror("delay_relay: poll");
        return;
      }
      if (fds[0].revents & POLLIN) accept_one();
      for (std::size_t i = 1; i < fds.size(); ++i) {
        Link& l = *owners[i];
        const bool is_client = fds[i].fd == l.client.get();
        Direction& inbound = is_client ? l.up : l.down;
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && inbound.may_read())
          pull(fds[i].fd, inbound, delay_);
      }
    }
  }

 private:
  // The socket is read while its direction has room, and watched for room
  // to write while the other direction's due data waits on it.
  static void add_interest(std::vector<pollfd>& fds, std::vector<Link*>& owners, Link& l, int fd,
                           const Direction& from, const Direction& to) {
    short events = 0;
    if (from.may_read()) events |= POLLIN;
    if (to.blocked) events |= POLLOUT;
    if (events == 0) return;
    fds.push_back({fd, events, 0});
    owners.push_back(&l);
  }

  void accept_one() {
    Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client.get() < 0) return;
    Fd target(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = loopback(target_port_);
    if (target.get() < 0 || ::connect(target.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      std::fprintf(stderr, "delay_relay: cannot connect to 127.0.0.1:%d: %s\n", target_port_, std::strerror(errno));
      return;  // the client sees its connection closed
    }
    set_socket_options(client.get());
    set_socket_options(target.get());
    Link& l = links_.emplace_back();
    l.client = std::move(client);
    l.target = std::move(target);
  }

  Fd listener_;
  int target_port_;
  Clock::duration delay_;
  Clock::time_point end_;
  std::list<Link> links_;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_options(argc, argv, &o)) return 2;

  // End with the parent: a test or benchmark that dies leaves no relay behind.
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) return 0;

  // The stop signals stay blocked except inside ppoll, so none is lost
  // between a check of the flag and the wait.
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stops, unblocked;
  ::sigemptyset(&stops);
  ::sigaddset(&stops, SIGTERM);
  ::sigaddset(&stops, SIGINT);
  ::sigprocmask(SIG_BLOCK, &stops, &unblocked);
  ::sigdelset(&unblocked, SIGTERM);
  ::sigdelset(&unblocked, SIGINT);

  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(o.listen_port);
  socklen_t len = sizeof a;
  if (listener.get() < 0 || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener.get(), 64) != 0 || ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::fprintf(stderr, "delay_relay: cannot listen on 127.0.0.1:%d: %s\n", o.listen_port, std::strerror(errno));
    return 1;
  }
  ::fcntl(listener.get(), F_SETFL, ::fcntl(listener.get(), F_GETFL) | O_NONBLOCK);
  if (!write_port_file(o.port_file, ntohs(a.sin_port))) {
    std::fprintf(stderr, "delay_relay: cannot write %s: %s\n", o.port_file.c_str(), std::strerror(errno));
    return 1;
  }
  Relay relay(std::move(listener), o);
  relay.run(unblocked);
  return 0;
}
