// Server selection and connection set-up against scripted TCP peers on
// 127.0.0.1: both set-up protocols byte by byte, every failure of the
// set-up, and no descriptor left behind by a failed one.
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "core/connect.h"
#include "error/expect_error.h"
#include "peer.h"

namespace brova::test {
namespace {

// The connecting tests point the client at a loopback listener through environment variables, then
// call TM_Select_Domain_c while a ScriptThread plays the server. The peer needs its own thread
// because the call blocks until the replies come. With KORVEL_SERVER_THREADED set, one connection
// carries request 21 and then the domain request. Without it, request 22 is answered with a data
// port and an identifier, and a second connection repeats 22 with that identifier before the
// domain request. Results are judged by return code, message, detail text, handle variable and the
// number of open descriptors.
constexpr std::uint8_t CMD_DOMAIN = 3, CMD_NOOP = 15, CMD_CONNECT_THREADED = 21, CMD_CONNECT = 22;
// No descriptor is negative, and -77 also differs from the usual -1, so any write to the handle
// variable shows, even one that stores a failure value.
constexpr int UNTOUCHED = -77;

// Each test has an empty home folder, so that no site file supplies a
// server or port.
class SetupTest : public ::testing::Test {
 protected:
  // Only the environment changes here; the client reads the port during the later
  // TM_Select_Domain_c call, so this has to come first.
  void use_port(int port) { env_.set("KORVEL_TM", std::to_string(port)); }
  void threaded() { env_.set("KORVEL_SERVER_THREADED", ""); }

  ClientScope scope_;
  // Bound to a member of scope_, so it must stay declared after it: members are initialised in
  // declaration order.
  ScopedEnv &env_ = scope_.env;
};

// The text follows the 5-byte header without a terminator: ".8483 A B C D" has 13 characters, so
// the peer reads 18 bytes.
Bytes domain_request(const std::string &domain) { return request_frame(CMD_DOMAIN, bytes(domain)); }

// `text` with {port} and {data} replaced by the two port numbers.
std::string fill_ports(std::string text, int port, int data_port) {
  // Both marks are six characters long, which is the fixed length passed to replace. Just the
  // first occurrence of each is filled in, and a text without marks comes back unchanged.
  for (auto [mark, value] : {std::pair{"{port}", port}, std::pair{"{data}", data_port}})
    if (auto at = text.find(mark); at != std::string::npos) text.replace(at, 6, std::to_string(value));
  return text;
}

TEST_F(SetupTest, SelectionCallsCheckAndRecordSettings) {
  // These two lengths sit on either side of the limit of the selection calls. The limit on the
  // KORVEL_Server variable itself is one higher: BadSettingsAreRefusedBeforeConnecting shows 255
  // characters passing the length check and 256 failing it.
  std::string name254(254, 's'), name255(255, 's');
  expect_error(TM_Select_Server_c(nullptr), TM_ERR_NULL_ARGUMENT, "String argument is NULL");
  expect_error(TM_Select_Site_c(nullptr), TM_ERR_NULL_ARGUMENT, "String argument is NULL");
  expect_error(TM_Select_Server_c(name255.c_str()), TM_ERR_BAD_PARAMETER,
               "Variable length exceeds maximum number of characters.");
  expect_error(TM_Select_Site_c(name255.c_str()), TM_ERR_BAD_PARAMETER,
               "Variable length exceeds maximum number of characters.");
  EXPECT_EQ(TM_Select_Server_c(name254.c_str()), 0);
  EXPECT_EQ(text_or_empty(::getenv("KORVEL_Server")), name254);
  EXPECT_EQ(TM_Select_Server_c("tm.example.org"), 0);
  EXPECT_STREQ(::getenv("KORVEL_Server"), "tm.example.org");

  // Both ends are excluded here, so 1 and 65534 are the outermost ports accepted. Reading the
  // KORVEL_TM setting is more lenient and lets 0 and 65535 through, as the PortSetting test shows.
  for (int port : {0, 65535, -1}) {
    expect_error(TM_Select_Port_c(port), TM_ERR_BAD_PARAMETER, "Port number outside valid range.");
  }
  for (int port : {1, 65534, 5009}) {
    EXPECT_EQ(TM_Select_Port_c(port), 0);
    EXPECT_EQ(text_or_empty(::getenv("KORVEL_TM")), std::to_string(port));
  }
}

TEST_F(SetupTest, SelectSiteMakesAKnownSiteTheDefault) {
  ASSERT_EQ(create_config_file(), 0);
  ASSERT_EQ(add_site("ground"), 0);
  // An unknown name has to fail while a valid site file exists, so the -1 comes from the name and
  // not from a missing file.
  EXPECT_EQ(TM_Select_Site_c("elsewhere"), -1);
  EXPECT_EQ(TM_Select_Site_c("ground"), 0);
  // With a null site the lookup goes to the default site, which is how the effect of the selection
  // becomes visible. The returned string belongs to the caller and is freed below.
  char *server = get_value_for_key("server", nullptr);
  EXPECT_STREQ(server, "127.0.0.1") << "the default site must now be 'ground'";
  std::free(server);
}

TEST_F(SetupTest, DomainChecksArgumentsInOrder) {
  int handle = UNTOUCHED;
  expect_error(TM_Select_Domain_c(nullptr, "A", "B", "C", "D"), TM_ERR_NULL_ARGUMENT, "Stream buffer pointer is NULL");
  // Where two arguments are null, the message must name the earlier one, which fixes the order
  // mission, spacecraft, instrument, event.
  expect_error(TM_Select_Domain_c(&handle, nullptr, nullptr, "C", "D"), TM_ERR_NULL_ARGUMENT, "mission argument is NULL");
  expect_error(TM_Select_Domain_c(&handle, "A", nullptr, nullptr, "D"), TM_ERR_NULL_ARGUMENT,
               "spacecraft argument is NULL");
  expect_error(TM_Select_Domain_c(&handle, "A", "B", nullptr, nullptr), TM_ERR_NULL_ARGUMENT,
               "instrument argument is NULL");
  expect_error(TM_Select_Domain_c(&handle, "A", "B", "C", nullptr), TM_ERR_NULL_ARGUMENT, "event argument is NULL");
  EXPECT_EQ(handle, UNTOUCHED);
}

// Settings that stop the set-up before any connection is made.
TEST_F(SetupTest, BadSettingsAreRefusedBeforeConnecting) {
  struct Case {
    std::optional<std::string> server, port;
    int code;
    std::string message;
    std::string detail;  // its start: the system's reason of a lookup varies
  } cases[] = {
      {std::nullopt, "5009", TM_ERR_BAD_PARAMETER, "KORVEL Server parameter was not set", ""},
      {std::string(256, 'h'), "5009", TM_ERR_BAD_PARAMETER, "KORVEL Server parameter out-of-bounds", ""},
      {"127.0.0.1", "70000", TM_ERR_BAD_PARAMETER, "KORVEL Port parameter out-of-bounds", ""},
      {"127.0.0.1", "-1", TM_ERR_BAD_PARAMETER, "KORVEL Port parameter out-of-bounds", ""},
      {"127.0.0.1", "0x10000", TM_ERR_BAD_PARAMETER, "KORVEL Port parameter out-of-bounds", ""},
      {"no-such-host.invalid", "5009", TM_ERR_HOST_NOT_FOUND, "Could not find host",
       "cannot find host no-such-host.invalid (port 5009): "},
      // 255 characters pass the length check and fail at the lookup.
      {std::string(255, 'h'), "5009", TM_ERR_HOST_NOT_FOUND, "Could not find host",
       "cannot find host " + std::string(255, 'h') + " (port 5009): "},
      // A port text without digits reads as port 0, which cannot be reached.
      {"127.0.0.1", "none", TM_ERR_CONNECT, "Could not make setup connection to server 127.0.0.1",
       "cannot connect to 127.0.0.1 port 0: Connection refused"},
  };
  for (const Case &c : cases) {
    ScopedEnv scope;
    scope.set("KORVEL_Server", c.server).set("KORVEL_TM", c.port);
    // Counted after the row's settings are in place, so a difference afterwards comes from the
    // call itself.
    int before = open_fd_count();
    int handle = UNTOUCHED;
    expect_error(TM_Select_Domain_c(&handle, "A", "B", "C", "D"), c.code, c.message);
    const std::string detail = last_error_detail();
    // Only the start is compared, because the text a failed lookup appends depends on the system.
    // The size check that follows makes sure that such text is there for lookup failures and
    // absent for the other rows.
    EXPECT_EQ(detail.substr(0, c.detail.size()), c.detail) << c.message;
    // A lookup's reason follows its start.
    EXPECT_EQ(detail.size() > c.detail.size(), c.code == TM_ERR_HOST_NOT_FOUND) << detail;
    EXPECT_EQ(handle, UNTOUCHED);
    EXPECT_EQ(open_fd_count(), before) << c.message;
  }
}

TEST_F(SetupTest, OverlongDomainIsRefusedBeforeConnecting) {
  Listener server;
  use_port(server.port());
  threaded();
  std::string part(63, 'x');  // 5 + 4 * 64 = 261 bytes
  // Three parts of 62 and one of 61, each with its leading space, give 5 + 3 * 63 + 62 = 256
  // bytes, the largest domain string that fits.
  std::string p62(62, 'x'), p61(61, 'y');
  int handle = UNTOUCHED;
  expect_error(TM_Select_Domain_c(&handle, part.c_str(), part.c_str(), part.c_str(), part.c_str()),
               TM_ERR_BAD_PARAMETER, "Variable length exceeds maximum number of characters.");
  // One byte over the payload: 5 + 4 * 63 = 257 bytes.
  expect_error(TM_Select_Domain_c(&handle, p62.c_str(), p62.c_str(), p62.c_str(), p62.c_str()),
               TM_ERR_BAD_PARAMETER, "Variable length exceeds maximum number of characters.");
  EXPECT_EQ(handle, UNTOUCHED);
  // The refused calls have already returned, so a connection they made would be queued on the
  // listener by now and a zero wait suffices. This must run before the peer below starts, as both
  // accept from the same listener.
  EXPECT_EQ(server.accept(0), -1) << "no connection may be opened";

  // A domain string of exactly 256 bytes fills the payload and goes out.
  std::string domain = ".8483 " + p62 + " " + p62 + " " + p62 + " " + p61;
  ASSERT_EQ(domain.size(), 256u);
  ScriptThread peer([&] {
    int fd = server.accept();
    EXPECT_EQ(read_n(fd, 5), request_frame(CMD_CONNECT_THREADED));
    write_all(fd, response(0));
    EXPECT_EQ(read_n(fd, 5 + 256), domain_request(domain));
    write_all(fd, response(0));
    ::close(fd);
  });
  EXPECT_EQ(TM_Select_Domain_c(&handle, p62.c_str(), p62.c_str(), p62.c_str(), p61.c_str()), 0);
  peer.join();
  EXPECT_NE(handle, UNTOUCHED);
  ::close(handle);
}

TEST_F(SetupTest, PortTextReadsDecimalHexAndOctal) {
  Listener server;
  char hex[16], octal[16];
  // Port 5009, for example, becomes "0x1391" and "011621"; the prefix alone tells the client which
  // base to use.
  std::snprintf(hex, sizeof hex, "0x%x", server.port());
  std::snprintf(octal, sizeof octal, "0%o", server.port());
  // Both rounds share one listener, so each peer is joined before the next one starts accepting.
  for (const char *text : {hex, octal}) {
    env_.set("KORVEL_TM", text);
    threaded();
    ScriptThread peer([&] {
      int fd = server.accept();
      // A misread text would send the client to another port, and this accept would then come back
      // without a connection.
      EXPECT_GE(fd, 0) << text;
      EXPECT_EQ(read_n(fd, 5), request_frame(CMD_CONNECT_THREADED));
      write_all(fd, response(0));
      EXPECT_EQ(read_n(fd, 5 + 13), domain_request(".8483 A B C D"));
      write_all(fd, response(0));
      ::close(fd);
    });
    int handle = UNTOUCHED;
    EXPECT_EQ(TM_Select_Domain_c(&handle, "A", "B", "C", "D"), 0) << text;
    peer.join();
    ::close(handle);
  }
}

// Digits are read up to the first other character, so "80x" gives 80 and "011" is octal 9. Values
// outside 0 to 65535 give -1 instead of being cut to 16 bits, where 65536 would turn into 0. No
// setting at all means 5009.
TEST(PortSetting, ReadsLikeStrtolWithBaseZero) {
  struct Case {
    const char *text;
    int port;
  } cases[] = {
      {nullptr, 5009}, {"5009", 5009}, {"0x1391", 5009}, {"011", 9},  {"65535", 65535},
      {"80x", 80},     {"none", 0},    {"", 0},          {"0", 0},    {"65536", -1},
      {"70000", -1},   {"-1", -1},     {"0x10000", -1},  {"99999999999999999999", -1},
  };
  // Streaming a null character pointer is undefined, so the first row prints a substitute.
  for (const Case &c : cases) EXPECT_EQ(port_from_setting(c.text), c.port) << (c.text ? c.text : "(none)");
}

TEST_F(SetupTest, SingleConnectionProtocol) {
  // A positive status to the connect request still counts as success.
  for (std::int32_t connect_status : {0, 3}) {
    Listener server;
    use_port(server.port());
    threaded();
    std::string ten(10, 'm');
    // 5 + 4 * 11 = 49 bytes, each part being ten characters and a space.
    std::string domain = ".8483 " + ten + " " + ten + " " + ten + " " + ten;
    ASSERT_EQ(domain.size(), 49u);
    ScriptThread peer([&] {
      int fd = server.accept();
      EXPECT_EQ(read_n(fd, 5), request_frame(CMD_CONNECT_THREADED));
      write_all(fd, response(connect_status));
      EXPECT_EQ(read_n(fd, 5 + 49), domain_request(domain));
      write_all(fd, response(0));
      // The no-op must arrive on the connection that carried the set-up, which shows that the
      // handle refers to that same connection.
      EXPECT_EQ(read_n(fd, 5), request_frame(CMD_NOOP));
      write_all(fd, response(0));
      ::close(fd);
    });
    int handle = UNTOUCHED;
    ASSERT_EQ(TM_Select_Domain_c(&handle, ten.c_str(), ten.c_str(), ten.c_str(), ten.c_str()), 0);
    EXPECT_NE(handle, UNTOUCHED);
    EXPECT_EQ(TM_Noop_c(handle), 0);
    peer.join();
    ::close(handle);
  }
}

TEST_F(SetupTest, TwoStepProtocolEchoesConnectionIdentifier) {
  Listener server, data;
  use_port(server.port());
  // Four different bytes, so an identifier sent back in another byte order would not match.
  const Bytes id = {0x12, 0x34, 0x56, 0x78};
  ScriptThread peer([&] {
    int setup = server.accept();
    EXPECT_EQ(read_n(setup, 5), request_frame(CMD_CONNECT));
    // Only the low 16 bits of the port word name the data port.
    write_all(setup, response(0, be32(0x00050000u | std::uint32_t(data.port())) + id));
    // The peer checks for the close before it accepts on the data port, so the client may not keep
    // the first connection until its data hello has been answered.
    EXPECT_TRUE(peer_closed(setup)) << "the set-up connection must be closed";
    ::close(setup);
    int fd = data.accept();
    // 5 header bytes and the 4 identifier bytes. The command is the same as on the set-up
    // connection; the payload is what tells the two requests apart.
    EXPECT_EQ(read_n(fd, 9), request_frame(CMD_CONNECT, id));
    write_all(fd, response(0));
    EXPECT_EQ(read_n(fd, 18), domain_request(".8483 A B C D"));
    write_all(fd, response(0));
    EXPECT_EQ(read_n(fd, 5), request_frame(CMD_NOOP));
    write_all(fd, response(0));
    ::close(fd);
  });
  int handle = UNTOUCHED;
  ASSERT_EQ(TM_Select_Domain_c(&handle, "A", "B", "C", "D"), 0);
  EXPECT_EQ(TM_Noop_c(handle), 0);
  peer.join();
  ::close(handle);
}

// Once the connection stands, a refused domain request is an ordinary server status: 44 is
// returned as it is, tmerrno stays 0, and the handle is written so that the caller can and must
// close it.
TEST_F(SetupTest, FailedDomainRequestLeavesOpenHandle) {
  Listener server;
  use_port(server.port());
  threaded();
  ScriptThread peer([&] {
    int fd = server.accept();
    read_n(fd, 5);
    write_all(fd, response(0));
    read_n(fd, 18);
    write_all(fd, response(44));
    // TM_Close_c sends this request and gets an answer before the connection goes away, so the
    // script has to serve it.
    EXPECT_EQ(read_n(fd, 5), request_frame(11));
    write_all(fd, response(0));
    ::close(fd);
  });
  int handle = UNTOUCHED;
  EXPECT_EQ(TM_Select_Domain_c(&handle, "A", "B", "C", "D"), 44);
  EXPECT_EQ(tmerrno, 0);
  ASSERT_NE(handle, UNTOUCHED);
  EXPECT_TRUE(fd_is_open(handle));
  EXPECT_EQ(TM_Close_c(handle), 0);
}

// Every way the set-up can fail once a connection was opened: the error, the
// handle variable left alone, and no descriptor left open.
TEST_F(SetupTest, FailedSetupLeavesNoDescriptorAndNoHandle) {
  struct Case {
    const char *what;
    bool threaded;
    // What the set-up peer answers to the first request (nullopt: close).
    std::optional<Bytes> setup_reply;
    // For the two-step cases that reach the data connection: its answer.
    std::optional<Bytes> data_reply;
    // The set-up reply is good but names a port nobody listens on, so the second connect fails.
    bool data_port_closed;
    int code;
    std::string message;  // empty for a server status
    std::string detail;   // {port}: the set-up port, {data}: the data port
  };
  const Bytes id = {1, 2, 3, 4};
  // The ports are known only once each row has its listeners, so the marks stay in the text until
  // fill_ports replaces them.
  const std::string setup_of = "the server at 127.0.0.1 port {port} did not complete the set-up";
  const std::string data_of = "the server at 127.0.0.1 port {data} did not complete the set-up";
  // A good reply carries exactly 8 bytes, the port word and the identifier; the rows below try 0,
  // 1, 7 and 9.
  auto setup_ok = [&](int port) { return response(0, be32(std::uint32_t(port)) + id); };
  // A positive status does not fail the threaded connect, as SingleConnectionProtocol shows with
  // 3, so that row answers -9. In the two-step protocol the positive 5 and 8 do end the set-up.
  std::vector<Case> cases = {
      {"threaded, negative status", true, response(-9), {}, false, -9, "", ""},
      {"threaded, peer closes", true, std::nullopt, {}, false, TM_ERR_RECEIVE, "Server closed connection.",
       setup_of},
      {"set-up status", false, response(5), {}, false, 5, "", ""},
      {"set-up reply without data", false, response(0), {}, false, TM_ERR_NO_DATA, "Server returned no data?",
       setup_of},
      {"set-up reply 1 byte", false, response(0, {7}), {}, false, TM_ERR_INCOMPLETE,
       "Server returned incomplete set of bytes.", setup_of},
      {"set-up reply 7 bytes", false, response(0, Bytes(7, 1)), {}, false, TM_ERR_INCOMPLETE,
       "Server returned incomplete set of bytes.", setup_of},
      {"set-up reply 9 bytes", false, response(0, Bytes(9, 1)), {}, false, TM_ERR_REPLY_TOO_LARGE,
       "Response data too large for supplied buffer", setup_of},
      {"set-up peer closes", false, std::nullopt, {}, false, TM_ERR_RECEIVE, "Server closed connection.",
       setup_of},
      {"data port refuses", false, Bytes{}, {}, true, TM_ERR_CONNECT,
       "Could not make data connection to server 127.0.0.1",
       "cannot connect to 127.0.0.1 port {data}: Connection refused"},
      {"data request status", false, Bytes{}, response(8), false, 8, "", ""},
      {"data peer closes", false, Bytes{}, std::nullopt, false, TM_ERR_RECEIVE, "Server closed connection.",
       data_of},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Taken outside the inner block, whose end closes the row's listeners, so the count at the
    // bottom compares like with like.
    int before = open_fd_count();
    {
      Listener server, data;
      int data_port = c.data_port_closed ? closed_port() : data.port();
      // An empty set-up reply in the table stands for a good one.
      bool reaches_data = !c.threaded && c.setup_reply && c.setup_reply->empty() && !c.data_port_closed;
      // Must come after reaches_data, which looks for the empty placeholder. Filled in first, the
      // "data request status" row would count as not reaching the data port, and the peer would
      // leave without answering there.
      if (c.setup_reply && c.setup_reply->empty()) c.setup_reply = setup_ok(data_port);
      use_port(server.port());
      // The rows share one fixture, so a two-step row has to unset what a threaded row before it
      // set.
      if (c.threaded) threaded();
      else env_.set("KORVEL_SERVER_THREADED", std::nullopt);
      ScriptThread peer([&] {
        int fd = server.accept();
        EXPECT_EQ(read_n(fd, 5), request_frame(c.threaded ? CMD_CONNECT_THREADED : CMD_CONNECT));
        // The write side is shut down next, so the client sees the end of the stream, with or
        // without a reply, while the peer can still read and notice the client closing.
        if (c.setup_reply) write_all(fd, *c.setup_reply);
        ::shutdown(fd, SHUT_WR);
        EXPECT_TRUE(peer_closed(fd)) << "the client must close the set-up connection";
        ::close(fd);
        // In the other rows no data connection is made, and waiting for one would hold up the
        // join.
        if (!reaches_data) return;
        int dfd = data.accept();
        EXPECT_EQ(read_n(dfd, 9), request_frame(CMD_CONNECT, id));
        if (c.data_reply) write_all(dfd, *c.data_reply);
        ::shutdown(dfd, SHUT_WR);
        EXPECT_TRUE(peer_closed(dfd)) << "the client must close the data connection";
        ::close(dfd);
      });
      int handle = UNTOUCHED;
      int rc = TM_Select_Domain_c(&handle, "A", "B", "C", "D");
      EXPECT_EQ(rc, c.code);
      // A status from the server is passed on as the return value without setting tmerrno;
      // failures found by the client set the message too.
      if (c.message.empty()) EXPECT_EQ(tmerrno, 0);
      else EXPECT_EQ(text_or_empty(tme.message), c.message);
      EXPECT_EQ(last_error_detail(), fill_ports(c.detail, server.port(), data_port));
      EXPECT_EQ(handle, UNTOUCHED);
      // The script refers to the listeners and to the row, so it has to finish before they go out
      // of scope.
      peer.join();
    }
    EXPECT_EQ(open_fd_count(), before);
  }
}

TEST_F(SetupTest, RefusedConnectionAndNoSocketLeaveNothingOpen) {
  const int port = closed_port();
  use_port(port);
  int before = open_fd_count();
  int handle = UNTOUCHED;
  expect_error(TM_Select_Domain_c(&handle, "A", "B", "C", "D"), TM_ERR_CONNECT,
               "Could not make setup connection to server 127.0.0.1");
  EXPECT_EQ(last_error_detail(), "cannot connect to 127.0.0.1 port " + std::to_string(port) + ": Connection refused");
  EXPECT_EQ(open_fd_count(), before);

  // With the descriptor limit reached no socket can be made.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // open returns the lowest free number, so all numbers below it are in use. If that is 7, a limit
  // of 7 allows only 0 to 6 and the next socket call fails.
  int lowest = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  // Only the soft limit is lowered; with the hard limit kept, it can be raised again without
  // privileges.
  rlimit tight = old;
  tight.rlim_cur = rlim_t(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // The result is kept and checked after the old limit is back, so that the checks themselves do
  // not run short of descriptors.
  int rc = TM_Select_Domain_c(&handle, "A", "B", "C", "D");
  ::setrlimit(RLIMIT_NOFILE, &old);
  expect_error(rc, TM_ERR_SOCKET, "Could not create setup socket");
  EXPECT_EQ(last_error_detail(), "") << "the detail goes with the failure it was given for";
  EXPECT_EQ(handle, UNTOUCHED);
  EXPECT_EQ(open_fd_count(), before);
}

// The detail is the calling thread's, cut to the buffer like the other
// texts, and read only with a buffer to write to.
TEST_F(SetupTest, ConnectionDetailIsTheThreadsOwnAndCutToTheBuffer) {
  const int port = closed_port();
  use_port(port);
  int handle = UNTOUCHED;
  ASSERT_EQ(TM_Select_Domain_c(&handle, "A", "B", "C", "D"), TM_ERR_CONNECT);
  const std::string detail = "cannot connect to 127.0.0.1 port " + std::to_string(port) + ": Connection refused";

  char text[16];
  // Filled with a visible character, so a missing terminator would show in the comparison.
  std::memset(text, 'x', sizeof text);
  int length = -1;
  // 16 bytes hold 15 characters and the terminator, here "cannot connect ". The length reported is
  // 16: it counts the terminator and gives what was stored, not the size of the full text.
  EXPECT_EQ(TM_Last_Error_Detail_c(text, sizeof text, &length), 0);
  EXPECT_EQ(std::string(text), detail.substr(0, sizeof text - 1));
  EXPECT_EQ(length, int(sizeof text));
  // The smallest size allowed leaves room for the terminator alone.
  EXPECT_EQ(TM_Last_Error_Detail_c(text, 1, &length), 0);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(length, 1);

  std::thread([] { EXPECT_EQ(last_error_detail(), "") << "another thread has its own"; }).join();
  // Neither the shortened reads nor the other thread's read used up this thread's detail.
  EXPECT_EQ(last_error_detail(), detail);

  expect_error(TM_Last_Error_Detail_c(nullptr, 8, &length), TM_ERR_NULL_ARGUMENT,
               "Detail buffer or length pointer is NULL");
  // The refused call is a failure of its own without a detail, so it replaces the one from the
  // failed connect.
  EXPECT_EQ(last_error_detail(), "");
  expect_error(TM_Last_Error_Detail_c(text, 8, nullptr), TM_ERR_NULL_ARGUMENT,
               "Detail buffer or length pointer is NULL");
  expect_error(TM_Last_Error_Detail_c(text, 0, &length), TM_ERR_BAD_PARAMETER, "Detail buffer size 0 is less than 1");
}

}  // namespace
}  // namespace brova::test
