// delay_relay between two sockets of the test: what goes in comes out whole
// and in order both ways, each way is held at least the delay, a slow reader
// holds the writer back instead of filling the relay's memory, an end of
// data follows the data, and the relay ends by itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "delay_relay.h"
#include "loopback.h"

namespace brova::test {
namespace {

using Clock = std::chrono::steady_clock;

class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

int port_of(const Socket& s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A socket bound to a free loopback port, listening unless told not to.
Socket bound(bool listening = true, int receive_buffer = 0) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (receive_buffer > 0) ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in a = loopback(0);
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (listening && ::listen(s.fd(), 8) != 0))
    ADD_FAILURE() << "cannot bind a loopback socket";
  return s;
}

Socket connect_to(int port, int send_buffer = 0) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (send_buffer > 0) ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  int one = 1;
  ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a = loopback(port);
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "cannot connect to " << port;
  return s;
}

// The accepted end, or an invalid socket when nobody came within 10 s.
Socket accept_from(const Socket& listener) {
  pollfd p{listener.fd(), POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return Socket();
  return Socket(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
}

// Byte i of the stream numbered `seed`: no period short enough to hide a
// chunk that is lost, doubled or moved.
std::uint8_t pattern(std::uint32_t seed, std::size_t i) {
  std::uint32_t x = std::uint32_t(i) * 2654435761u + seed * 40503u;
  return std::uint8_t((x >> 13) ^ (x >> 24) ^ (i >> 16));
}

// Sends `total` pattern bytes in pieces of varying size with short pauses,
// so that many chunks are on their way at once, then ends the data.
void send_pattern(int fd, std::uint32_t seed, std::size_t total) {
  std::vector<std::uint8_t> piece;
  std::size_t at = 0;
  for (int k = 0; at < total; ++k) {
    piece.resize(std::min<std::size_t>(total - at, 1 + std::size_t(k * 7919) % 6000));
    for (std::size_t j = 0; j < piece.size(); ++j) piece[j] = pattern(seed, at + j);
    for (std::size_t off = 0; off < piece.size();) {
      ssize_t n = ::send(fd, piece.data() + off, piece.size() - off, MSG_NOSIGNAL);
      if (n <= 0 && errno == EINTR) continue;
      if (n <= 0) return;
      off += std::size_t(n);
    }
    at += piece.size();
    if (k % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  ::shutdown(fd, SHUT_WR);
}

// Reads up to the end of data (or 10 s without any byte); the number of
// bytes read and the offset of the first that is not the pattern's.
struct Received {
  std::size_t bytes = 0;
  std::size_t first_wrong = SIZE_MAX;
  bool ended = false;
};
Received receive_pattern(int fd, std::uint32_t seed) {
  Received r;
  std::vector<std::uint8_t> buffer(1 << 16);
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return r;
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      r.ended = n == 0;
      return r;
    }
    for (ssize_t j = 0; j < n && r.first_wrong == SIZE_MAX; ++j)
      if (buffer[std::size_t(j)] != pattern(seed, r.bytes + std::size_t(j))) r.first_wrong = r.bytes + std::size_t(j);
    r.bytes += std::size_t(n);
  }
}

// A client connected through a relay to a server socket of the test; the
// buffer sizes (0: the system's) shape how much the sockets hold.
struct Relayed {
  explicit Relayed(int delay_ms, int buffer_size = 0)
      : target(bound(true, buffer_size)),
        relay(port_of(target), delay_ms),
        client(connect_to(relay.port(), buffer_size)),
        server(accept_from(target)) {}
  Socket target;
  DelayRelay relay;
  Socket client, server;
};

TEST(DelayRelay, CarriesBothDirectionsWholeAndInOrderWithTheEndOfDataLast) {
  Relayed r(20);
  ASSERT_GE(r.server.fd(), 0);
  auto &client = r.client, &server = r.server;

  constexpr std::size_t up_bytes = 3 * 1024 * 1024 + 17, down_bytes = 2 * 1024 * 1024 + 5;
  std::thread up([&] { send_pattern(client.fd(), 1, up_bytes); });
  std::thread down([&] { send_pattern(server.fd(), 2, down_bytes); });
  Received at_client;
  std::thread read_down([&] { at_client = receive_pattern(client.fd(), 2); });
  Received at_server = receive_pattern(server.fd(), 1);
  read_down.join();
  up.join();
  down.join();

  EXPECT_EQ(at_server.bytes, up_bytes);
  EXPECT_EQ(at_server.first_wrong, SIZE_MAX);
  EXPECT_TRUE(at_server.ended) << "the client's end of data did not reach the server";
  EXPECT_EQ(at_client.bytes, down_bytes);
  EXPECT_EQ(at_client.first_wrong, SIZE_MAX);
  EXPECT_TRUE(at_client.ended) << "the server's end of data did not reach the client";
}

// Each way holds a chunk for the delay, so a request and its answer take
// at least two delays. Only this lower bound is a property of the relay.
TEST(DelayRelay, RoundTripTakesAtLeastTwiceTheDelay) {
  for (int delay_ms : {15, 60}) {
    SCOPED_TRACE("delay " + std::to_string(delay_ms) + " ms");
    Relayed r(delay_ms);
    ASSERT_GE(r.server.fd(), 0);
    auto &client = r.client, &server = r.server;
    // A relay that never passes the end of data on must not hang the test.
    timeval limit{10, 0};
    ::setsockopt(server.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::thread echo([&] {
      char c;
      while (::recv(server.fd(), &c, 1, 0) == 1 && ::send(server.fd(), &c, 1, MSG_NOSIGNAL) == 1) {
      }
    });
    for (int round = 0; round < 4; ++round) {
      const char sent = char('a' + round);
      char back = 0;
      const auto start = Clock::now();
      ASSERT_EQ(::send(client.fd(), &sent, 1, MSG_NOSIGNAL), 1);
      ASSERT_EQ(::recv(client.fd(), &back, 1, 0), 1);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      EXPECT_EQ(back, sent);
      EXPECT_GE(ms, 2 * delay_ms * 0.95);
    }
    ::shutdown(client.fd(), SHUT_WR);
    echo.join();
  }
}

// With a reader that does not read, the writer must come to a stop after
// the socket buffers and the relay's bounded queues are full; a relay that
// kept reading would take everything offered. The reader then gets it all.
TEST(DelayRelay, SlowReaderHoldsBackTheWriter) {
  constexpr int kSmallBuffer = 64 * 1024;
  constexpr std::size_t kOffered = 160u * 1024 * 1024, kMostHeld = 80u * 1024 * 1024;
  Relayed r(5, kSmallBuffer);
  ASSERT_GE(r.server.fd(), 0);
  auto &client = r.client, &server = r.server;

  std::vector<std::uint8_t> piece(1 << 16);
  std::size_t written = 0;
  while (written < kOffered) {
    for (std::size_t j = 0; j < piece.size(); ++j) piece[j] = pattern(3, written + j);
    ssize_t n = ::send(client.fd(), piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      written += std::size_t(n);
      continue;
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) << "send failed: " << errno;
    pollfd p{client.fd(), POLLOUT, 0};
    if (::poll(&p, 1, 1000) == 0) break;  // no room for a second: held back
  }
  EXPECT_LT(written, kMostHeld) << "the relay kept reading while nobody read its output";

  ::shutdown(client.fd(), SHUT_WR);
  Received at_server = receive_pattern(server.fd(), 3);
  EXPECT_EQ(at_server.bytes, written);
  EXPECT_EQ(at_server.first_wrong, SIZE_MAX);
  EXPECT_TRUE(at_server.ended);
}

// A client that ends its data and waits for the answer: the server must see
// the end while the connection is still open the other way.
TEST(DelayRelay, HalfCloseReachesTheServerWhichCanStillAnswer) {
  Relayed r(10);
  ASSERT_GE(r.server.fd(), 0);
  auto &client = r.client, &server = r.server;
  std::thread ask([&] { send_pattern(client.fd(), 4, 100000); });
  Received request = receive_pattern(server.fd(), 4);
  ask.join();
  EXPECT_EQ(request.bytes, 100000u);
  ASSERT_TRUE(request.ended) << "the client's half-close did not reach the server";
  send_pattern(server.fd(), 5, 50000);
  Received answer = receive_pattern(client.fd(), 5);
  EXPECT_EQ(answer.bytes, 50000u);
  EXPECT_EQ(answer.first_wrong, SIZE_MAX);
  EXPECT_TRUE(answer.ended);
}

TEST(DelayRelay, ClosesTheClientWhenTheTargetRefuses) {
  Socket not_listening = bound(false);
  DelayRelay relay(port_of(not_listening), 0);
  Socket client = connect_to(relay.port());
  pollfd p{client.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  char c;
  ssize_t n = ::recv(client.fd(), &c, 1, 0);
  EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET));
}

TEST(DelayRelay, EndsByItselfAfterMaxSecondsAndOnSigterm) {
  Socket target = bound();
  {
    DelayRelay relay(port_of(target), 0, /*max_seconds=*/1);
    // An open connection does not keep it running.
    Socket client = connect_to(relay.port());
    Socket server = accept_from(target);
    int status = relay.wait_exit(std::chrono::seconds(30));
    ASSERT_NE(status, -1) << "still running 30 s after its 1 s were up";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  }
  DelayRelay relay(port_of(target), 0);
  int status = relay.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

// Runs delay_relay with these options (standard error to /dev/null); its
// exit status.
int run_relay(std::vector<std::string> args) {
  args.insert(args.begin(), DelayRelay::kBinary);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  int error = 0;
  pid_t pid = spawn_process(std::move(args), &fa, &error);
  posix_spawn_file_actions_destroy(&fa);
  int status = pid < 0 ? -1 : reap_within(pid, std::chrono::seconds(20));
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DelayRelay, RefusesABadCommandLine) {
  const std::string file = "/tmp/brova-relay-never-written";
  const std::vector<std::vector<std::string>> cases = {
      {"--port-file", file, "--delay-ms", "5"},
      {"--target-port", "80", "--delay-ms", "5"},
      {"--target-port", "80", "--port-file", file},
      {"--target-port", "0", "--port-file", file, "--delay-ms", "5"},
      {"--target-port", "70000", "--port-file", file, "--delay-ms", "5"},
      {"--target-port", "80", "--port-file", file, "--delay-ms", "-1"},
      {"--target-port", "80", "--port-file", file, "--delay-ms", "5ms"},
      {"--target-port", "80", "--port-file", file, "--delay-ms", "5", "--max-seconds", "0"},
      {"--target-port", "80", "--port-file", file, "--delay-ms", "5", "--colour", "red"},
      {"--target-port", "80", "--port-file", file, "--delay-ms"},
  };
  for (const auto& args : cases) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    EXPECT_EQ(run_relay(args), 2) << line;
  }
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace brova::test
