// Server selection and connection set-up: the site, server and port
// settings, the two set-up protocols and the domain request.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "brovaclient.h"
#include "common/ctext.h"
#include "common/unique_fd.h"
#include "core/connect.h"
#include "core/exchange.h"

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
};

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
  return 0;
}

// The first IPv4 address of the host.
int resolve(const std::string &host, in_addr &address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
    return gseerror(TM_ERR_HOST_NOT_FOUND, "Could not find host");
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
  for (addrinfo *entry = found; entry; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addr) {
      address = reinterpret_cast<const sockaddr_in *>(entry->ai_addr)->sin_addr;
      return 0;
    }
  }
  return gseerror(TM_ERR_HOST_NOT_FOUND, "Could not find host");
}

bool connect_to(const UniqueFd &sock, in_addr address, unsigned short port) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr = address;
  if (::connect(sock.get(), reinterpret_cast<const sockaddr *>(&target), sizeof target) == 0) return true;
  if (errno != EINTR) return false;
  // An interrupted connect goes on by itself; wait for its outcome.
  pollfd watch{sock.get(), POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&watch, 1, -1);
  } while (ready < 0 && errno == EINTR);
  int error = 0;
  socklen_t size = sizeof error;
  return ready == 1 && ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

// The two-step protocol: a set-up connection names a data port and a
// connection identifier; the identifier is echoed on the data connection,
// which becomes the stream.
int two_step(UniqueFd &setup, const Endpoint &endpoint, in_addr address, UniqueFd &stream) {
  std::uint8_t reply[SETUP_REPLY_SIZE];
  TMRequest request = make_request(setup.get(), TM_CMD_CONNECT);
  request.reply_capacity = SETUP_REPLY_SIZE;
  request.reply_buffer = reply;
  if (int rc = SendReceive(&request); rc != 0) return rc;
  if (request.reply_length == 0) return gseerror(TM_ERR_NO_DATA, "Server returned no data?");
  // Both words are needed; a short reply leaves bytes that never arrived.
  if (request.reply_length < SETUP_REPLY_SIZE)
    return gseerror(TM_ERR_INCOMPLETE, "%s", MSG_INCOMPLETE);
  setup.reset();

  auto data_port = static_cast<unsigned short>(get_be32(reply) & 0xFFFFu);

  UniqueFd data(::socket(AF_INET, SOCK_STREAM, 0));
  if (!data) return gseerror(TM_ERR_SOCKET, "Could not create data socket");
  if (!connect_to(data, address, data_port))
    return gseerror(TM_ERR_CONNECT, "Could not make data connection to server %s", endpoint.host.c_str());

  TMRequest hello = make_request(data.get(), TM_CMD_CONNECT);
  std::memcpy(hello.payload, reply + 4, CONNECTION_ID_SIZE);
  hello.payload_length = CONNECTION_ID_SIZE;
  if (int rc = SendReceive(&hello); rc != 0) return rc;
  stream = std::move(data);
  return 0;
}

// Opens the stream connection by the protocol the settings choose. On
// failure every socket opened here is closed again.
int open_stream(UniqueFd &stream) {
  Endpoint endpoint;
  if (int rc = read_settings(endpoint); rc != 0) return rc;

  UniqueFd setup(::socket(AF_INET, SOCK_STREAM, 0));
  if (!setup) return gseerror(TM_ERR_SOCKET, "Could not create setup socket");
  in_addr address{};
  if (int rc = resolve(endpoint.host, address); rc != 0) return rc;
  if (!connect_to(setup, address, endpoint.port))
    return gseerror(TM_ERR_CONNECT, "Could not make setup connection to server %s", endpoint.host.c_str());

  if (endpoint.threaded) {
    TMRequest request = make_request(setup.get(), TM_CMD_CONNECT_THREADED);
    // A positive status still hands over a usable connection.
    if (int rc = SendReceive(&request); rc < 0) return rc;
    stream = std::move(setup);
    return 0;
  }
  return two_step(setup, endpoint, address, stream);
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
  if (!mission) return gseerror(TM_ERR_NULL_ARGUMENT, "mission argument is NULL");
  if (!spacecraft) return gseerror(TM_ERR_NULL_ARGUMENT, "spacecraft argument is NULL");
  if (!instrument) return gseerror(TM_ERR_NULL_ARGUMENT, "instrument argument is NULL");
  if (!event) return gseerror(TM_ERR_NULL_ARGUMENT, "event argument is NULL");

  try {
    // The domain string is built and checked first, so that one too long
    // for the payload is refused before any connection is opened.
    std::string domain = DOMAIN_PREFIX;
    for (const char *part : {mission, spacecraft, instrument, event}) {
      domain += ' ';
      domain += part;
      if (domain.size() > TM_PAYLOAD_SIZE) return gseerror(TM_ERR_BAD_PARAMETER, "%s", MSG_TOO_LONG);
    }
    TMRequest request = make_request(-1, TM_CMD_DOMAIN);
    if (int rc = set_text_payload(request, domain); rc != 0) return rc;

    UniqueFd connection;
    if (int rc = open_stream(connection); rc != 0) return rc;
    *stream = connection.release();
    request.sock = *stream;
    return SendReceive(&request);
  } catch (const std::bad_alloc &) {
    return gseerror(TM_ERR_NO_MEMORY, "Internal error: file: %s function: InitStreamSocket line: %d", UNIT,
                    315);
  }
}
