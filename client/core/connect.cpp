// Server selection and connection set-up: the site, server and port
// settings, the two set-up protocols and the domain request.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "brovaclient.h"
#include "common/ctext.h"
#include "common/unique_fd.h"
#include "core/connect.h"
#include "core/exchange.h"
#include "error/record.h"
#include "siteconfig/parameters.h"

namespace brova {
namespace {

constexpr char UNIT[] = "libTM";
// Longest site or server name the selection calls record.
constexpr std::size_t MAX_SELECT_NAME = 254;
// Longest server name the set-up accepts from the settings.
constexpr std::size_t MAX_SERVER_NAME = 255;
constexpr unsigned long MAX_PORT_SETTING = 65535;
constexpr int MIN_SELECT_PORT = 1;
constexpr int MAX_SELECT_PORT = 65534;
// Opens every domain string.
constexpr char DOMAIN_PREFIX[] = ".8483";
// Reply data of the two-step set-up: data port and connection identifier.
constexpr std::uint32_t SETUP_REPLY_SIZE = 8;
constexpr int CONNECTION_ID_SIZE = 4;


// The checks shared by the site and server selection.
int check_select_name(const char *name) {
  if (!name) return gseerror(TM_ERR_NULL_ARGUMENT, "String argument is NULL");
  if (std::strlen(name) > MAX_SELECT_NAME) return gseerror(TM_ERR_BAD_PARAMETER, "%s", MSG_TOO_LONG);
  return 0;
}

// The server's IPv4 address and the port from the settings.
struct Endpoint {
  std::string host;
  unsigned short port = 0;
  bool threaded = false;
  int timeout_ms = 0;  // the whole set-up, then each call on the connection; 0: none
};

// The time-out setting in seconds, decimals allowed, read the same way in
// every locale; unset, empty or 0 means none.
int read_timeout(int &ms) {
  ms = 0;
  CText setting(timeout_parameter());
  if (!setting || !*setting) return 0;
  const char *text = setting.get();
  const char *end = text + std::strlen(text);
  double seconds = -1;
  auto [stop, error] = std::from_chars(text, end, seconds);
  if (error != std::errc() || stop != end || !(seconds >= 0) || !std::isfinite(seconds))
    return gseerror(TM_ERR_BAD_PARAMETER, "KORVEL_TM_TIMEOUT setting \"%.40s\" is not a number of seconds", text);
  const double limit = std::ceil(seconds * 1000);
  ms = limit >= double(INT_MAX) ? INT_MAX : static_cast<int>(limit);
  return 0;
}

int read_settings(Endpoint &endpoint) {
  CText threaded(tm_get_parameter(TM_PARAM_THREADED));
  endpoint.threaded = threaded != nullptr;

  CText server(tm_get_parameter(TM_PARAM_SERVER));
  if (!server) return gseerror(TM_ERR_BAD_PARAMETER, "KORVEL Server parameter was not set");
  if (std::strlen(server.get()) > MAX_SERVER_NAME)
    return gseerror(TM_ERR_BAD_PARAMETER, "KORVEL Server parameter out-of-bounds");
  endpoint.host = server.get();

  CText port(tm_get_parameter(TM_PARAM_PORT));
  int number = port_from_setting(port.get());
  if (number < 0) return gseerror(TM_ERR_BAD_PARAMETER, "KORVEL Port parameter out-of-bounds");
  endpoint.port = static_cast<unsigned short>(number);
  return read_timeout(endpoint.timeout_ms);
}

// The system's text for errno value `error`.
std::string system_reason(int error) {
  char text[256];
  // The GNU strerror_r may return a static text instead of filling `text`.
  return ::strerror_r(error, text, sizeof text);
}

// The first IPv4 address of the host; 0, or the lookup's EAI_... code.
int resolve_now(const std::string &host, in_addr &address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0 || !found) return rc ? rc : EAI_NONAME;
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
  for (addrinfo *entry = found; entry; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addr) {
      address = reinterpret_cast<const sockaddr_in *>(entry->ai_addr)->sin_addr;
      return 0;
    }
  }
  return EAI_ADDRFAMILY;
}

// A lookup that may outlive the wait for it: the thread that runs it keeps
// its share, so an abandoned lookup ends and frees itself.
struct Lookup {
  std::mutex lock;
  std::condition_variable done_signal;
  bool done = false;
  int rc = EAI_NONAME;
  in_addr address{};
};

// The host's address by the deadline of the set-up. A dotted address needs
// no lookup and is never bounded.
int resolve(const Endpoint &endpoint, in_addr &address, const Deadline &deadline) {
  const std::string &host = endpoint.host;
  int rc;
  if (deadline.unlimited() || inet_pton(AF_INET, host.c_str(), &address) == 1) {
    rc = resolve_now(host, address);
  } else {
    auto lookup = std::make_shared<Lookup>();
    try {
      std::thread([lookup, host] {
        in_addr found{};
        int result = resolve_now(host, found);
        std::lock_guard<std::mutex> guard(lookup->lock);
        lookup->rc = result;
        lookup->address = found;
        lookup->done = true;
        lookup->done_signal.notify_all();
      }).detach();
    } catch (const std::system_error &) {
      return resolve(endpoint, address, Deadline());
    }
    std::unique_lock<std::mutex> guard(lookup->lock);
    if (!lookup->done_signal.wait_for(guard, std::chrono::milliseconds(deadline.remaining_ms()),
                                      [&] { return lookup->done; })) {
      char step[320];
      std::snprintf(step, sizeof step, "looking up host %s", host.c_str());
      const int code = report_timeout_after(deadline.limit_ms(), step);
      set_error_detail("cannot find host %s (port %u): no answer within %d ms", host.c_str(),
                       unsigned(endpoint.port), deadline.limit_ms());
      return code;
    }
    rc = lookup->rc;
    address = lookup->address;
  }
  if (rc == 0) return 0;
  const int code = gseerror(TM_ERR_HOST_NOT_FOUND, "Could not find host");
  set_error_detail("cannot find host %s (port %u): %s", host.c_str(), unsigned(endpoint.port),
                   rc == EAI_SYSTEM ? system_reason(errno).c_str() : ::gai_strerror(rc));
  return code;
}

enum class Connect { ok, failed, timed_out };

// The outcome of a connect; `error` is the errno of a failed one.
struct Outcome {
  Connect result;
  int error = 0;
};

// Waits for a connect in progress on `sock` and gives its outcome.
Outcome finish_connect(int sock, const Deadline &deadline) {
  switch (wait_ready(sock, POLLOUT, deadline)) {
    case Io::ok: break;
    case Io::timed_out: return {Connect::timed_out};
    default: return {Connect::failed, errno};
  }
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return {Connect::failed, errno};
  return error == 0 ? Outcome{Connect::ok} : Outcome{Connect::failed, error};
}

// Connects by the deadline (none: as long as it takes). With a limit the
// connect runs without blocking and is waited for with poll, so that
// signals cannot restart the wait with the whole limit.
Outcome connect_to(const UniqueFd &sock, in_addr address, unsigned short port, const Deadline &deadline) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr = address;
  const int flags = ::fcntl(sock.get(), F_GETFL);
  const bool bounded = !deadline.unlimited() && flags >= 0 && ::fcntl(sock.get(), F_SETFL, flags | O_NONBLOCK) == 0;
  Outcome outcome{Connect::ok};
  if (::connect(sock.get(), reinterpret_cast<const sockaddr *>(&target), sizeof target) != 0) {
    // An interrupted connect goes on by itself, as one in progress does.
    if (errno == EINPROGRESS || errno == EINTR)
      outcome = finish_connect(sock.get(), deadline);
    else
      outcome = {Connect::failed, errno};
  }
  if (bounded) ::fcntl(sock.get(), F_SETFL, flags);
  return outcome;
}

// A new stream socket that keeps the time-out for its later calls. Every
// request leaves whole from one buffer, so holding small segments back
// (Nagle) gains nothing and would stall requests kept in flight.
UniqueFd new_socket(const Endpoint &endpoint) {
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM, 0));
  if (!sock) return sock;
  const int one = 1;
  ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (endpoint.timeout_ms > 0) set_socket_timeout_ms(sock.get(), endpoint.timeout_ms);
  return sock;
}

// Connects `sock`, or reports why not: `which` names the connection.
int connect_or_report(const UniqueFd &sock, const Endpoint &endpoint, in_addr address, unsigned short port,
                      const char *which, const Deadline &deadline) {
  const Outcome outcome = connect_to(sock, address, port, deadline);
  const char *host = endpoint.host.c_str();
  switch (outcome.result) {
    case Connect::ok: return 0;
    case Connect::timed_out: {
      char step[340];
      std::snprintf(step, sizeof step, "making the %s connection to server %s", which, host);
      const int code = report_timeout_after(endpoint.timeout_ms, step);
      set_error_detail("cannot connect to %s port %u: no answer within %d ms", host, unsigned(port),
                       endpoint.timeout_ms);
      return code;
    }
    case Connect::failed: break;
  }
  const int code = gseerror(TM_ERR_CONNECT, "Could not make %s connection to server %s", which, host);
  set_error_detail("cannot connect to %s port %u: %s", host, unsigned(port), system_reason(outcome.error).c_str());
  return code;
}

// Adds the host and the port to a client-side failure of the set-up on a
// connection that was made: the server did not answer as one should, and
// the message says how (a status word of the server speaks for itself).
// Returns rc.
int setup_failed(int rc, const Endpoint &endpoint, unsigned short port) {
  if (rc < 0 && *thread_error_message() != '\0')
    set_error_detail("the server at %s port %u did not complete the set-up", endpoint.host.c_str(), unsigned(port));
  return rc;
}

// The two-step protocol: a set-up connection names a data port and a
// connection identifier; the identifier is echoed on the data connection,
// which becomes the stream.
int two_step(UniqueFd &setup, const Endpoint &endpoint, in_addr address, UniqueFd &stream,
             const Deadline &deadline) {
  std::uint8_t reply[SETUP_REPLY_SIZE];
  TMRequest request = make_request(setup.get(), TM_CMD_CONNECT);
  request.reply_capacity = SETUP_REPLY_SIZE;
  request.reply_buffer = reply;
  request.reply_shape = ReplyShape::record;  // both words, or no usable reply
  if (int rc = send_receive(request, deadline); rc != 0) return setup_failed(rc, endpoint, endpoint.port);
  setup.reset();

  auto data_port = static_cast<unsigned short>(get_be32(reply) & 0xFFFFu);

  UniqueFd data = new_socket(endpoint);
  if (!data) return gseerror(TM_ERR_SOCKET, "Could not create data socket");
  if (int rc = connect_or_report(data, endpoint, address, data_port, "data", deadline); rc != 0)
    return rc;

  TMRequest hello = make_request(data.get(), TM_CMD_CONNECT);
  std::memcpy(hello.payload, reply + 4, CONNECTION_ID_SIZE);
  hello.payload_length = CONNECTION_ID_SIZE;
  if (int rc = send_receive(hello, deadline); rc != 0) return setup_failed(rc, endpoint, data_port);
  stream = std::move(data);
  return 0;
}

// Opens the stream connection by the protocol the endpoint names, by the
// deadline that its time-out puts on the whole set-up (set here). On
// failure every socket opened here is closed again.
int open_stream(const Endpoint &endpoint, UniqueFd &stream, Deadline &deadline) {
  deadline = Deadline::after_ms(endpoint.timeout_ms);
  UniqueFd setup = new_socket(endpoint);
  if (!setup) return gseerror(TM_ERR_SOCKET, "Could not create setup socket");
  in_addr address{};
  if (int rc = resolve(endpoint, address, deadline); rc != 0) return rc;
  if (int rc = connect_or_report(setup, endpoint, address, endpoint.port, "setup", deadline); rc != 0) return rc;

  if (endpoint.threaded) {
    TMRequest request = make_request(setup.get(), TM_CMD_CONNECT_THREADED);
    // A positive status still hands over a usable connection.
    if (int rc = send_receive(request, deadline); rc < 0) return setup_failed(rc, endpoint, endpoint.port);
    stream = std::move(setup);
    return 0;
  }
  return two_step(setup, endpoint, address, stream, deadline);
}

// Checks the four names and builds the domain request, so that a domain
// string too long for the payload is refused before any connection opens.
int domain_request(const char *const names[4], TMRequest &request) {
  static constexpr const char *NULL_MESSAGES[4] = {"mission argument is NULL", "spacecraft argument is NULL",
                                                   "instrument argument is NULL", "event argument is NULL"};
  for (int i = 0; i < 4; ++i)
    if (!names[i]) return gseerror(TM_ERR_NULL_ARGUMENT, "%s", NULL_MESSAGES[i]);
  std::string domain = DOMAIN_PREFIX;
  for (int i = 0; i < 4; ++i) {
    domain += ' ';
    domain += names[i];
    if (domain.size() > TM_PAYLOAD_SIZE) return gseerror(TM_ERR_BAD_PARAMETER, "%s", MSG_TOO_LONG);
  }
  request = make_request(-1, TM_CMD_DOMAIN);
  return set_text_payload(request, domain);
}

// Opens the connection to `endpoint` (settings read by `read`, after the
// domain's checks), stores it in *stream and sends the domain request.
template <class ReadEndpoint>
int open_domain(int *stream, const char *const names[4], ReadEndpoint read) {
  try {
    TMRequest request;
    if (int rc = domain_request(names, request); rc != 0) return rc;
    Endpoint endpoint;
    if (int rc = read(endpoint); rc != 0) return rc;
    UniqueFd connection;
    Deadline deadline;
    if (int rc = open_stream(endpoint, connection, deadline); rc != 0) return rc;
    *stream = connection.release();
    request.sock = *stream;
    return send_receive(request, deadline);
  } catch (const std::bad_alloc &) {
    return gseerror(TM_ERR_NO_MEMORY, "Internal error: file: %s function: InitStreamSocket line: %d", UNIT, 315);
  }
}

// The endpoint of explicit settings, checked as the settings of the
// environment are.
int endpoint_from(const TMConnectSettings &settings, Endpoint &endpoint) {
  if (std::strlen(settings.server) > MAX_SERVER_NAME)
    return gseerror(TM_ERR_BAD_PARAMETER, "Server name longer than %zu characters", MAX_SERVER_NAME);
  if (settings.port < 0 || static_cast<unsigned long>(settings.port) > MAX_PORT_SETTING)
    return gseerror(TM_ERR_BAD_PARAMETER, "Port %d outside 0 to %lu", settings.port, MAX_PORT_SETTING);
  if (settings.timeout_ms < 0)
    return gseerror(TM_ERR_BAD_PARAMETER, "Time-out of %d ms is negative", settings.timeout_ms);
  endpoint.host = settings.server;
  endpoint.port = static_cast<unsigned short>(settings.port == 0 ? DEFAULT_PORT : settings.port);
  endpoint.threaded = settings.threaded != 0;
  endpoint.timeout_ms = settings.timeout_ms;
  return 0;
}

}  // namespace

int port_from_setting(const char *text) {
  if (!text) return DEFAULT_PORT;
  // Negative values compare as huge.
  long value = std::strtol(text, nullptr, 0);
  if (static_cast<unsigned long>(value) > MAX_PORT_SETTING) return -1;
  return static_cast<int>(value);
}

}  // namespace brova

extern "C" int TM_Select_Site_c(const char *site) {
  if (int rc = brova::check_select_name(site); rc != 0) return rc;
  return tm_set_parameter(TM_PARAM_SITE, site);
}

extern "C" int TM_Select_Server_c(const char *server) {
  if (int rc = brova::check_select_name(server); rc != 0) return rc;
  tm_set_parameter(TM_PARAM_SERVER, server);
  return 0;
}

extern "C" int TM_Select_Port_c(int port) {
  if (port < brova::MIN_SELECT_PORT || port > brova::MAX_SELECT_PORT)
    return gseerror(TM_ERR_BAD_PARAMETER, "Port number outside valid range.");
  char text[16];
  std::snprintf(text, sizeof text, "%d", port);
  tm_set_parameter(TM_PARAM_PORT, text);
  return 0;
}

extern "C" int TM_Select_Domain_c(int *stream, const char *mission, const char *spacecraft,
                                  const char *instrument, const char *event) {
  using namespace brova;
  if (!stream) return gseerror(TM_ERR_NULL_ARGUMENT, "Stream buffer pointer is NULL");
  const char *const names[4] = {mission, spacecraft, instrument, event};
  return open_domain(stream, names, read_settings);
}

extern "C" int TM_Connect_c(int *stream, const TMConnectSettings *settings) {
  using namespace brova;
  if (!stream) return gseerror(TM_ERR_NULL_ARGUMENT, "Stream buffer pointer is NULL");
  if (!settings) return gseerror(TM_ERR_NULL_ARGUMENT, "Settings pointer is NULL");
  if (!settings->server) return gseerror(TM_ERR_NULL_ARGUMENT, "Server name is NULL");
  const char *const names[4] = {settings->mission, settings->spacecraft, settings->instrument, settings->event};
  return open_domain(stream, names, [settings](Endpoint &endpoint) { return endpoint_from(*settings, endpoint); });
}
