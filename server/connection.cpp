#include "connection.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "framer.h"
#include "log.h"
#include "protocol.h"

namespace brova::server {

namespace {

constexpr size_t kReadBuffer = 4096;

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

class Connection {
 public:
  Connection(Fd fd, uint64_t id, std::string peer, PortKind kind, const ConnectionContext& ctx)
      : fd_(std::move(fd)), id_(id), peer_(std::move(peer)), kind_(kind), ctx_(ctx),
        session_(std::in_place, ctx.catalog, ctx.broker, kind),
        setup_deadline_(std::chrono::steady_clock::now() + ctx.timeouts.setup) {}

  void run() {
    while (within_setup_time() && receive() && answer_frames()) {
    }
    log_end();
    // The session, and the stream files it holds, ends before the socket is
    // closed, so that they are free to be released by the time its
    // descriptor is taken again.
    session_.reset();
    ctx_.registry.close(id_, fd_);
  }

 private:
  // Until the connection is in use (it selected a domain), every wait is
  // bounded by what is left of the set-up time; after that, each receive and
  // send by the idle time-out.
  bool within_setup_time() {
    if (in_use_) return true;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(setup_deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      end_reason_ = "set-up time-out (" + std::to_string(ctx_.timeouts.setup.count()) + " s)";
      if (session_->setup_done()) end_reason_ += ": no domain selected";
      return false;
    }
    set_timeouts(fd_.get(), left, left);
    return true;
  }

  // False when the connection ends; true also when nothing came (the set-up
  // deadline or a signal).
  bool receive() {
    const ssize_t n = ::recv(fd_.get(), in_.data() + have_, in_.size() - have_, 0);
    if (n < 0 && errno == EINTR) return true;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!in_use_) return true;  // the set-up deadline says so
      end_reason_ = "idle time-out (" + std::to_string(ctx_.timeouts.idle.count()) + " s)";
      return false;
    }
    if (n <= 0) {
      end_reason_ = failure(n < 0 ? "receive error" : have_ > 0 ? "peer closed in the middle of a request" : "peer closed");
      return false;
    }
    have_ += size_t(n);
    return true;
  }

  // Answers every whole frame received; false when the connection ends.
  bool answer_frames() {
    size_t pos = 0;
    bool open = true;
    while (open) {
      const Framed f = next_frame(in_.data() + pos, have_ - pos);
      if (f.kind == FrameKind::NeedMore) break;
      if (f.kind == FrameKind::TooLarge) {
        // The rest of such a frame cannot be trusted; answer and end the connection.
        fail(kRequestTooLarge, "Request length word " + std::to_string(f.length) + " exceeds " +
                                   std::to_string(kMaxRequestLength));
        ctx_.stats.request(-1, true);
        send_response(fd_.get(), resp_, bytes_out_);
        end_reason_ = "oversized request";
        return false;
      }
      if (f.kind == FrameKind::BadRequest)
        fail(kBadRequest, "Request frame without a command byte (length word 0)");
      else
        handle(f);
      // Counted before the response goes out: a client that has it finds it counted.
      ctx_.stats.request(f.kind == FrameKind::Frame ? f.command : -1, resp_.status != 0);
      pos += f.size;
      open = respond();
    }
    if (pos > 0) {
      std::memmove(in_.data(), in_.data() + pos, have_ - pos);
      have_ -= pos;
    }
    return open;
  }

  void handle(const Framed& f) {
    session_->handle(f.command, f.payload, resp_);
    // Both before the reply goes out, so that a client connecting once it
    // has the reply finds the place free.
    if (!released_ && session_->handed_off()) {
      released_ = true;
      ctx_.registry.release(id_);
    }
    if (!in_use_ && session_->domain_selected()) {
      in_use_ = true;
      ctx_.registry.in_use(id_);
      set_timeouts(fd_.get(), ctx_.timeouts.idle, ctx_.timeouts.idle);
    }
    if (resp_.status == 0 && resp_.size() > kMaxReplyData) {
      const bool close_after = resp_.close_after;
      fail(kReplyTooLarge, "Reply of more than 4 GB refused");
      resp_.close_after = close_after;
    }
  }

  // A failure of the framing itself, answered by the connection.
  void fail(int32_t status, std::string message) {
    resp_.clear();
    resp_.status = status;
    session_->record_error(status, std::move(message));
  }

  // Sends the response; false when the connection ends with it.
  bool respond() {
    if (!send_response(fd_.get(), resp_, bytes_out_)) {
      end_reason_ = errno == EAGAIN || errno == EWOULDBLOCK ? "send time-out" : failure("send error");
      return false;
    }
    const bool close_after = resp_.close_after;
    if (close_after)
      end_reason_ = resp_.status == kBadSetup || resp_.status == kBadConnectionId ? "refused data connection"
                    : session_->handed_off()                                      ? "set-up reply sent"
                                                                                  : "close request";
    resp_.clear();
    return !close_after;
  }

  // A socket that fails may have been shut down by the server itself.
  std::string failure(const char* otherwise) {
    if (ctx_.stopping.load()) return "server stopping";
    std::string why = ctx_.registry.displaced(id_);
    return why.empty() ? otherwise : why;
  }

  void log_end() {
    log_line("#%llu %s %s port, %s, domain \"%s\", %llu requests, %llu failed, %llu bytes sent; %s",
             (unsigned long long)id_, peer_.c_str(), kind_ == PortKind::Main ? "main" : "data",
             session_->setup_kind().c_str(), session_->domain_name().c_str(),
             (unsigned long long)session_->requests(), (unsigned long long)session_->failures(),
             (unsigned long long)bytes_out_, end_reason_.c_str());
  }

  Fd fd_;
  const uint64_t id_;
  const std::string peer_;
  const PortKind kind_;
  const ConnectionContext& ctx_;
  std::optional<Session> session_;
  const std::chrono::steady_clock::time_point setup_deadline_;
  std::vector<uint8_t> in_ = std::vector<uint8_t>(kReadBuffer);
  size_t have_ = 0;
  uint64_t bytes_out_ = 0;
  std::string end_reason_ = "peer closed";
  Response resp_;
  bool in_use_ = false, released_ = false;
};

}  // namespace

void serve_connection(Fd fd, uint64_t id, std::string peer, PortKind kind, const ConnectionContext& ctx) {
  Connection(std::move(fd), id, std::move(peer), kind, ctx).run();
}

}  // namespace brova::server
