// TM_Connect_c: a connection opened from explicit settings. The process
// environment and the site file name another server throughout: the call
// must neither follow nor change them.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "error/expect_error.h"
#include "peer.h"

namespace brova::test {
namespace {

// Runs TM_Connect_c against listeners inside the test process, with script threads playing the
// server. The fixture points HOME and the environment at a decoy port where nothing listens, so a
// connection can succeed only if the settings passed in were the ones used. It records the
// environment in SetUp and compares it again in TearDown, after every test. The tests start from
// the valid settings() and change what they need, and a failed call must leave the caller's handle
// as it was.
constexpr std::uint8_t CMD_DOMAIN = 3, CMD_NOOP = 15, CMD_CONNECT_THREADED = 21, CMD_CONNECT = 22;
// Descriptors are never negative, so this value cannot be mistaken for an opened connection.
constexpr int UNTOUCHED = -77;

// Unset and empty give different texts, so a change from one to the other shows up in the
// snapshot.
std::string env_or_unset(const char *name) {
  const char *value = std::getenv(name);
  return value ? value : "(unset)";
}

class ConnectSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A site file and an environment that both point at a port on which
    // nothing listens, threaded.
    write_file(home_ / ".brovarc",
               "<?xml version=\"1.0\"?>\n<tmconfig><site><name>s</name><server>127.0.0.1</server><port>" +
                   std::to_string(decoy_) + "</port><timeout>1</timeout><default/></site></tmconfig>\n");
    scope_.env.set("HOME", home_.path())
        .set("KORVEL_TM", std::to_string(decoy_))
        .set("KORVEL_SERVER_THREADED", "1")
        .set("KORVEL_TM_TIMEOUT", "junk");
    // Taken after the overrides, so the decoy values are the ones that must survive the test.
    before_ = environment();
  }
  void TearDown() override {
    EXPECT_EQ(environment(), before_) << "the environment changed";
    EXPECT_NE(read_file(home_ / ".brovarc").find("<port>" + std::to_string(decoy_) + "</port>"), std::string::npos)
        << "the site file changed";
  }

  static std::string environment() {
    std::string all;
    // KORVEL_Server is watched although SetUp does not set it here, so a call that sets it is
    // noticed too.
    for (const char *name : {"KORVEL_Server", "KORVEL_TM", "KORVEL_SERVER_THREADED", "KORVEL_TM_TIMEOUT"})
      all += std::string(name) + "=" + env_or_unset(name) + ";";
    return all;
  }

  TMConnectSettings settings(int port, bool threaded) const {
    // The initialisers are positional and must follow the field order of TMConnectSettings. The
    // four letters reappear in the domain request as ".8483 A B C D".
    return TMConnectSettings{"127.0.0.1", port, threaded ? 1 : 0, 0, "A", "B", "C", "D"};
  }

  const int decoy_ = closed_port();
  // Members are destroyed in reverse order, so scope_ goes before the directory that its HOME
  // names.
  ScratchDir home_;
  ClientScope scope_;
  std::string before_;
};

TEST_F(ConnectSettingsTest, OpensEitherSetUpAtTheGivenPortAndSelectsTheDomain) {
  // Threaded: one connection.
  {
    Listener server;
    ScriptThread peer([&] {
      int fd = server.accept();
      EXPECT_EQ(read_n(fd, 5), request_frame(CMD_CONNECT_THREADED));
      write_all(fd, response(0));
      // 18 bytes are the 4-byte length word, the command byte and 13 characters of text.
      EXPECT_EQ(read_n(fd, 18), request_frame(CMD_DOMAIN, bytes(".8483 A B C D")));
      write_all(fd, response(0));
      EXPECT_EQ(read_n(fd, 5), request_frame(CMD_NOOP));
      write_all(fd, response(0));
      ::close(fd);
    });
    int handle = UNTOUCHED;
    TMConnectSettings s = settings(server.port(), true);
    ASSERT_EQ(TM_Connect_c(&handle, &s), 0);
    EXPECT_EQ(TM_Noop_c(handle), 0);
    peer.join();
    ::close(handle);
  }
  // Two-step: the set-up connection names the data connection.
  {
    Listener server, data;
    const Bytes id = {1, 2, 3, 4};
    ScriptThread peer([&] {
      int setup = server.accept();
      EXPECT_EQ(read_n(setup, 5), request_frame(CMD_CONNECT));
      // The reply data is the data port as a 4-byte big-endian number followed by the 4 id bytes.
      write_all(setup, response(0, be32(std::uint32_t(data.port())) + id));
      ::close(setup);
      int fd = data.accept();
      // The same command as in the set-up, now carrying the id. Those 4 bytes make the frame 9
      // long and tie this connection to the set-up before it.
      EXPECT_EQ(read_n(fd, 9), request_frame(CMD_CONNECT, id));
      write_all(fd, response(0));
      EXPECT_EQ(read_n(fd, 18), request_frame(CMD_DOMAIN, bytes(".8483 A B C D")));
      write_all(fd, response(0));
      ::close(fd);
    });
    int handle = UNTOUCHED;
    TMConnectSettings s = settings(server.port(), false);
    ASSERT_EQ(TM_Connect_c(&handle, &s), 0);
    // Waits until the peer has read and checked every frame before the client's end is closed.
    peer.join();
    ::close(handle);
  }
}

TEST_F(ConnectSettingsTest, RefusesBadSettingsBeforeConnecting) {
  // One character over the limit of 255. The cases keep only a pointer to it, so it has to outlive
  // them.
  const std::string long_server(256, 'h');
  struct Case {
    const char *what;
    bool null_stream;
    bool null_settings;
    TMConnectSettings settings;
    int code;
    std::string message;
  };
  // Nothing listens on the decoy port, so settings that slipped past the checks would fail with a
  // connection error and not with the expected code.
  const TMConnectSettings good = settings(decoy_, true);
  // Copies the good settings and applies one change, so each case has a single cause of failure.
  auto with = [&](auto change) {
    TMConnectSettings s = good;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"null stream", true, false, good, TM_ERR_NULL_ARGUMENT, "Stream buffer pointer is NULL"},
      {"null settings", false, true, good, TM_ERR_NULL_ARGUMENT, "Settings pointer is NULL"},
      {"null server", false, false, with([](auto &s) { s.server = nullptr; }), TM_ERR_NULL_ARGUMENT,
       "Server name is NULL"},
      {"null mission", false, false, with([](auto &s) { s.mission = nullptr; }), TM_ERR_NULL_ARGUMENT,
       "mission argument is NULL"},
      {"null event", false, false, with([](auto &s) { s.event = nullptr; }), TM_ERR_NULL_ARGUMENT,
       "event argument is NULL"},
      {"server too long", false, false, with([&](auto &s) { s.server = long_server.c_str(); }),
       TM_ERR_BAD_PARAMETER, "Server name longer than 255 characters"},
      {"port too large", false, false, with([](auto &s) { s.port = 65536; }), TM_ERR_BAD_PARAMETER,
       "Port 65536 outside 0 to 65535"},
      {"negative port", false, false, with([](auto &s) { s.port = -1; }), TM_ERR_BAD_PARAMETER,
       "Port -1 outside 0 to 65535"},
      {"negative time-out", false, false, with([](auto &s) { s.timeout_ms = -5; }), TM_ERR_BAD_PARAMETER,
       "Time-out of -5 ms is negative"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    int handle = UNTOUCHED;
    expect_error(TM_Connect_c(c.null_stream ? nullptr : &handle, c.null_settings ? nullptr : &c.settings), c.code,
                 c.message);
    EXPECT_EQ(handle, UNTOUCHED);
  }
}

TEST_F(ConnectSettingsTest, ReportsARefusedConnectionAndATimeOutOfItsOwn) {
  int handle = UNTOUCHED;
  TMConnectSettings refused = settings(closed_port(), false);
  expect_error(TM_Connect_c(&handle, &refused), TM_ERR_CONNECT,
               "Could not make setup connection to server 127.0.0.1");
  EXPECT_EQ(handle, UNTOUCHED);

  // A listener that never answers: the set-up's wait ends at the time-out.
  Listener silent;
  // The system completes the connection from the listen queue without an accept, so connecting
  // succeeds and the time-out runs out while waiting for the first reply.
  TMConnectSettings slow = settings(silent.port(), true);
  slow.timeout_ms = 200;
  EXPECT_EQ(TM_Connect_c(&handle, &slow), TM_ERR_TIMEOUT);
  EXPECT_EQ(handle, UNTOUCHED);
}

}  // namespace
}  // namespace brova::test
