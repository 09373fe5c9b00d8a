/*
 * Fits the number of clients to the descriptor limit and accepts connections without spinning when
 * descriptors run out. descriptor_room raises the soft limit and works out how many connections
 * fit. Acceptor::accept frees unused stream files and retries once; if that fails it sets a rest,
 * which the poll loop reads through rest_ms.
 */
#include "acceptor.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log.h"

namespace brova::server {

DescriptorRoom descriptor_room(int max_clients) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return {max_clients, 0};
  const rlim_t want = rlim_t(max_clients) * kDescriptorsPerConnection + kServerDescriptors + kMaxCachedFiles;
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < want) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max == RLIM_INFINITY ? want : std::min(want, rl.rlim_max);
    // If raising fails, rl keeps the old limit and the count below is made from that.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  if (rl.rlim_cur == RLIM_INFINITY) return {max_clients, 0};
  // A limit of 132 leaves 132 - 32 = 100 descriptors, room for 50 connections at 2 each. The
  // comparison keeps the unsigned subtraction from wrapping.
  const rlim_t room = rl.rlim_cur > rlim_t(kServerDescriptors)
                          ? (rl.rlim_cur - rlim_t(kServerDescriptors)) / kDescriptorsPerConnection
                          : 0;
  return {int(std::min<rlim_t>(room, rlim_t(max_clients))), (unsigned long long)rl.rlim_cur};
}

int Acceptor::rest_ms() const {
  // Rounded up: 0.4 ms left gives 1, since 0 would say that the rest is over.
  const auto rest = std::chrono::ceil<std::chrono::milliseconds>(rest_until_ - std::chrono::steady_clock::now());
  return rest.count() > 0 ? int(rest.count()) : 0;
}

bool Acceptor::release_unused() {
  const size_t closed = catalog_.release_unused();
  if (closed > 0) log_line("out of descriptors: closed %zu stream files no connection reads", closed);
  return closed > 0;
}

Fd Acceptor::accept(int listener, sockaddr_in& peer) {
  auto take = [&] {
    socklen_t len = sizeof peer;
    return Fd(::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
  };
  auto no_room = [] { return errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM; };
  if (out_of_descriptors_) release_unused();
  Fd c = take();
  if (c.get() < 0 && no_room() && release_unused()) c = take();
  if (c.get() < 0) {
    if (no_room()) {
      // Logged once per shortage, not at every failed try.
      if (!out_of_descriptors_)
        log_line("out of descriptors (%s): accepting again every %d ms until one is free", std::strerror(errno),
                 int(kAcceptRest.count()));
      out_of_descriptors_ = true;
      rest_until_ = std::chrono::steady_clock::now() + kAcceptRest;
    }
    // An accept that merely finds nobody waiting leaves out_of_descriptors_ as it is; a connection
    // taken ends the shortage.
    return c;
  }
  if (out_of_descriptors_) log_line("accepting again");
  out_of_descriptors_ = false;
  return c;
}

}  // namespace brova::server
