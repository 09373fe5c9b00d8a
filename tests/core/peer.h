// Scripted peers for the protocol core: a socketpair whose far end the test
// plays as the server, TCP listeners on 127.0.0.1 for the connection set-up,
// and helpers that spell out request and response frames byte by byte.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "brovaclient.h"
#include "siteconfig/scratch.h"

namespace brova::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes be32(std::uint32_t v) {
  return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

// A double as 8 bytes in network order.
inline Bytes be_double(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return be32(static_cast<std::uint32_t>(bits >> 32)) + be32(static_cast<std::uint32_t>(bits));
}

// A request frame as the client must send it.
inline Bytes request_frame(std::uint8_t command, const Bytes &payload = {}) {
  Bytes out = be32(static_cast<std::uint32_t>(payload.size() + 1));
  out.push_back(command);
  return out + payload;
}

// A response frame: length word, status word, data.
inline Bytes response(std::int32_t status, const Bytes &data = {}) {
  return be32(static_cast<std::uint32_t>(data.size() + 4)) + be32(static_cast<std::uint32_t>(status)) + data;
}

inline bool write_all(int fd, const std::uint8_t *data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

inline bool write_all(int fd, const Bytes &data) { return write_all(fd, data.data(), data.size()); }

// Reads exactly n bytes, giving up after `timeout_ms` without progress so a
// faulty client cannot hang the test. Returns what arrived.
inline Bytes read_n(int fd, std::size_t n, int timeout_ms = 10000) {
  Bytes out(n);
  std::size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// Everything that is waiting to be read right now, without blocking.
inline Bytes read_available(int fd) {
  Bytes out;
  std::uint8_t chunk[4096];
  while (true) {
    ssize_t r = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (r <= 0) break;
    out.insert(out.end(), chunk, chunk + r);
  }
  return out;
}

// Bytes that arrived at fd and were not read yet.
inline int unread_bytes(int fd) {
  int n = -1;
  ::ioctl(fd, FIONREAD, &n);
  return n;
}

// True when the other end of fd has been closed (an orderly EOF waits).
inline bool peer_closed(int fd, int timeout_ms = 10000) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) != 1) return false;
  std::uint8_t b;
  return ::recv(fd, &b, 1, MSG_PEEK) == 0;
}

inline bool fd_is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The most memory this process has held, in kB; reset_peak() starts it anew
// from what it holds now (false where the system does not let it).
inline long peak_kb() {
  std::FILE *f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
  std::fclose(f);
  return kb;
}
inline bool reset_peak() {
  std::FILE *f = std::fopen("/proc/self/clear_refs", "w");
  if (!f) return false;
  const bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

// Number of descriptors this process holds.
inline int open_fd_count() {
  int n = 0;
  if (DIR *d = ::opendir("/proc/self/fd")) {
    while (dirent *e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n - 1;  // the directory stream's own descriptor
}

// A connected socket pair: client() is the stream handle given to the
// library, peer() is the server end that the test plays.
class PeerPair {
 public:
  PeerPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair failed");
    client_ = fds[0];
    peer_ = fds[1];
    // A client that stops reading must not leave a writing peer blocked.
    timeval limit{10, 0};
    ::setsockopt(peer_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  ~PeerPair() {
    close_client();
    close_peer();
  }
  PeerPair(const PeerPair &) = delete;
  PeerPair &operator=(const PeerPair &) = delete;

  int client() const { return client_; }
  int peer() const { return peer_; }

  // Queues response bytes for the client to read.
  void play(const Bytes &data) {
    if (!write_all(peer_, data)) throw std::runtime_error("peer write failed");
  }
  // What the client has sent so far.
  Bytes sent() { return read_available(peer_); }
  // The peer sends nothing more: the client reads end of stream next.
  void end_output() { ::shutdown(peer_, SHUT_WR); }
  void close_peer() {
    if (peer_ >= 0) ::close(peer_);
    peer_ = -1;
  }
  // The library closed the client end itself (TM_Close_c).
  void forget_client() { client_ = -1; }
  void close_client() {
    if (client_ >= 0) ::close(client_);
    client_ = -1;
  }

 private:
  int client_ = -1;
  int peer_ = -1;
};

// A TCP listener on 127.0.0.1 at a port the system picks.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(); }
  Listener(const Listener &) = delete;
  Listener &operator=(const Listener &) = delete;

  int port() const { return port_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // The next connection, or -1 when none comes within the time-out.
  int accept(int timeout_ms = 10000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return -1;
    return ::accept(fd_, nullptr, nullptr);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 on which nothing listens.
inline int closed_port() {
  Listener l;
  return l.port();
}

// Runs a server script on its own thread; joined by the destructor.
class ScriptThread {
 public:
  template <class F>
  explicit ScriptThread(F &&script) : thread_(std::forward<F>(script)) {}
  ~ScriptThread() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// A client environment of its own for one test: an empty home folder (no
// site file), the server at 127.0.0.1 on `port` (none when 0) and the two-step
// set-up. Everything is restored and removed afterwards.
class ClientScope {
  ScratchDir home_;  // made before, and removed after, the environment naming it

 public:
  explicit ClientScope(int port = 0) {
    env.set("HOME", home_.path()).set("KORVEL_Server", "127.0.0.1");
    env.set("KORVEL_TM", port ? std::optional<std::string>(std::to_string(port)) : std::nullopt);
    env.set("KORVEL_SERVER_THREADED", std::nullopt);
  }

  ScopedEnv env;
};

inline std::string text_or_empty(const char *s) { return s ? s : ""; }

}  // namespace brova::test
