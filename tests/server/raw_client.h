// A raw-socket client for protocol tests of tmserver: exact frames in, exact
// frames out, no client library.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brova::test {

// data is filled only for status 0; read_reply throws if a nonzero status brings any.
struct Reply {
  int32_t status = 0;
  std::vector<uint8_t> data;
  std::string text() const { return std::string(data.begin(), data.end()); }
};

// Reads four bytes, which the caller must have checked are there. The casts widen each byte before
// the shift, so a top byte of 0x80 or more never reaches the sign bit of an int.
inline uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline std::string be32_bytes(uint32_t v) {
  const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  return std::string(b, 4);
}
// Sends the bit pattern high word first, so 1.0 becomes 3F F0 followed by six zero bytes.
inline std::string be_double_bytes(double d) {
  uint64_t u;
  std::memcpy(&u, &d, 8);
  return be32_bytes(uint32_t(u >> 32)) + be32_bytes(uint32_t(u));
}
inline double be_double(const uint8_t* p) {
  const uint64_t u = uint64_t(be32(p)) << 32 | be32(p + 4);
  double d;
  std::memcpy(&d, &u, 8);
  return d;
}
inline float be_float(const uint8_t* p) {
  const uint32_t u = be32(p);
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
// Leftover bytes that do not fill a value are dropped: 20 bytes give two doubles. A test that
// cares about the exact length must check data.size() as well.
inline std::vector<double> r8_values(const Reply& r) {
  std::vector<double> v;
  for (size_t i = 0; i + 8 <= r.data.size(); i += 8) v.push_back(be_double(&r.data[i]));
  return v;
}
inline std::vector<float> r4_values(const Reply& r) {
  std::vector<float> v;
  for (size_t i = 0; i + 4 <= r.data.size(); i += 4) v.push_back(be_float(&r.data[i]));
  return v;
}
inline std::vector<int32_t> i4_values(const Reply& r) {
  std::vector<int32_t> v;
  for (size_t i = 0; i + 4 <= r.data.size(); i += 4) v.push_back(int32_t(be32(&r.data[i])));
  return v;
}

// Command codes of the requests, as the tests name them.
enum Command : uint8_t {
  HELP = 1, ERRSTACK = 2, DOMAIN = 3, STREAM = 4, FIND = 5, I4 = 6, R8 = 8, CHAR = 9, CLOSE = 11,
  R4 = 12, GETPOS = 13, SETPOS = 14, NOOP = 15, RANGE = 16, THREADED = 21, CONNECT = 22
};

// A frame: length word (command byte + payload), command, payload.
inline std::string frame(uint8_t cmd, std::string_view payload = {}) {
  // The length does not count its own four bytes: a NOOP without payload is 00 00 00 01 0F.
  return be32_bytes(uint32_t(payload.size() + 1)) + char(cmd) + std::string(payload);
}

// Owns one blocking socket, hence no copies: a second owner would close the same descriptor again.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    // A server that fails to answer makes the test fail, not hang.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Small frames go out at once instead of waiting for earlier data to be acknowledged.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The destructor does not run when a constructor throws, so the failure path closes the socket
    // itself.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect to port " + std::to_string(port) + " failed");
    }
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send_raw(std::string_view bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      // send may take only part of the bytes, so the loop resumes at off. MSG_NOSIGNAL turns a
      // write to a closed connection into an error instead of a SIGPIPE that would kill the test
      // process.
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      off += size_t(n);
    }
  }

  // The next response, or nothing when the server closed the connection.
  std::optional<Reply> read_reply() {
    uint8_t head[8];
    if (!read_exact(head, 8)) return std::nullopt;
    Reply r;
    // m counts the status word and the data but not itself: m = 12 means 8 data bytes.
    const uint32_t m = be32(head);
    r.status = int32_t(be32(head + 4));
    // Must come before m - 4, which would wrap to a huge unsigned size.
    if (m < 4) throw std::runtime_error("response length word below 4");
    if (r.status == 0) {
      r.data.resize(m - 4);
      if (!read_exact(r.data.data(), r.data.size())) throw std::runtime_error("response cut short");
    } else if (m != 4) {
      throw std::runtime_error("a failure status came with data");
    }
    return r;
  }

  // Pairs the request with the next reply on the stream, so replies to earlier send_raw calls must
  // be read first.
  Reply call(uint8_t cmd, std::string_view payload = {}) {
    send_raw(frame(cmd, payload));
    auto r = read_reply();
    if (!r) throw std::runtime_error("server closed the connection after command " + std::to_string(cmd));
    return *r;
  }

  // True when the server has closed the connection (end of stream, nothing pending).
  bool peer_closed() {
    // Waits up to the receive timeout, and a timeout counts as not closed. A pending byte is
    // consumed, which leaves later reads out of step with the frames.
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  // The client keeps ownership and still closes the descriptor.
  int fd() const { return fd_; }

 private:
  // Gathers n bytes across partial reads; false means the stream ended or failed first. With n = 0
  // it succeeds without touching the socket, as for a reply without data.
  bool read_exact(uint8_t* p, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t k = ::recv(fd_, p + got, n - got, 0);
      if (k < 0 && errno == EINTR) continue;
      // On this blocking socket these codes mean SO_RCVTIMEO ran out. The limit applies to each
      // recv, not to the whole reply.
      if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) throw std::runtime_error("no answer within 10 s");
      if (k <= 0) return false;
      got += size_t(k);
    }
    return true;
  }
  int fd_ = -1;
};

}  // namespace brova::test
