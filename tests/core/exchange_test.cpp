// The request/response exchange against a scripted peer: exact frames,
// status replies, oversized and malformed replies, fragmented and cut-off
// responses, and signals during a large transfer.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/exchange.h"
#include "peer.h"

namespace brova::test {
namespace {

TEST(RequestFrame, LengthWordCountsCommandAndPayload) {
  struct Case {
    std::uint8_t command;
    std::size_t payload_size;
    Bytes header;
  } cases[] = {
      {TM_CMD_NOOP, 0, {0x00, 0x00, 0x00, 0x01, 0x0F}},
      {TM_CMD_STREAM, 3, {0x00, 0x00, 0x00, 0x04, 0x04}},
      {TM_CMD_HELP, 256, {0x00, 0x00, 0x01, 0x01, 0x01}},
  };
  for (const Case &c : cases) {
    Bytes payload(c.payload_size);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = std::uint8_t(i * 7 + 1);
    std::uint8_t frame[TM_REQUEST_FRAME_SIZE];
    std::size_t n = build_request_frame(c.command, payload.data(), payload.size(), frame);
    ASSERT_EQ(n, 5 + c.payload_size);
    EXPECT_EQ(Bytes(frame, frame + 5), c.header);
    EXPECT_EQ(Bytes(frame + 5, frame + n), payload);
  }
}

TEST(ResponseHeader, DecodesBigEndianWords) {
  struct Case {
    std::uint8_t in[8];
    std::uint32_t length;
    std::int32_t status;
  } cases[] = {
      {{0, 0, 0, 4, 0, 0, 0, 0}, 4, 0},
      {{0x01, 0x02, 0x03, 0x04, 0x7F, 0xFF, 0xFF, 0xFF}, 0x01020304u, 0x7FFFFFFF},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, 0xFFFFFFFFu, -2},
  };
  for (const Case &c : cases) {
    ResponseHeader h = decode_response_header(c.in);
    EXPECT_EQ(h.length, c.length);
    EXPECT_EQ(h.status, c.status);
  }
}

TEST(ByteOrder, MovesBytesOnlyAndReversesOnLittleEndian) {
  EXPECT_EQ(archIsLittleEndian(), std::endian::native == std::endian::little ? 1 : 0);
  if (!archIsLittleEndian()) GTEST_SKIP() << "big-endian host: nothing moves";

  const std::uint8_t f_in[4] = {0x00, 0x00, 0xC0, 0x3F};
  float f;
  std::memcpy(&f, f_in, 4);
  float g = htonf(f);
  std::uint8_t f_out[4];
  std::memcpy(f_out, &g, 4);
  EXPECT_EQ(Bytes(f_out, f_out + 4), (Bytes{0x3F, 0xC0, 0x00, 0x00}));

  const std::uint8_t d_in[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x40};
  double d;
  std::memcpy(&d, d_in, 8);
  double once = htond(d);
  std::uint8_t d_out[8];
  std::memcpy(d_out, &once, 8);
  EXPECT_EQ(Bytes(d_out, d_out + 8), (Bytes{0x40, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));
  double twice = htond(once);
  EXPECT_EQ(std::memcmp(&twice, d_in, 8), 0);
}

TEST(SendReceive, WithoutRecordReportsInternalError) {
  EXPECT_EQ(SendReceive(nullptr), TM_ERR_NULL_ARGUMENT);
  EXPECT_EQ(tmerrno, TM_ERR_NULL_ARGUMENT);
  EXPECT_STREQ(tme.message, "Internal error: file: libTM function: SendReceive line: 452");
}

TEST(SocketRead, NullBufferAndZeroSize) {
  PeerPair pair;
  EXPECT_EQ(SocketRead(pair.client(), nullptr, 4), TM_ERR_NULL_ARGUMENT);
  EXPECT_STREQ(tme.message, "SocketRead got a NULL pointer to a buffer");
  pair.play(bytes("x"));
  char b;
  EXPECT_EQ(SocketRead(pair.client(), &b, 0), 0);
  EXPECT_EQ(unread_bytes(pair.client()), 1) << "size 0 must not touch the socket";
  EXPECT_EQ(SocketRead(pair.client(), &b, 1), 1);
  EXPECT_EQ(b, 'x');
}

TEST(Noop, SendsFiveByteFrameAndLeavesConnectionReady) {
  PeerPair pair;
  pair.play(response(0) + response(0));
  EXPECT_EQ(TM_Noop_c(pair.client()), 0);
  EXPECT_EQ(TM_Noop_c(pair.client()), 0);
  EXPECT_EQ(pair.sent(), request_frame(15) + request_frame(15));
  EXPECT_EQ(unread_bytes(pair.client()), 0);
}

TEST(SendReceive, NoDataSuccessReadsNothingMore) {
  PeerPair pair;
  pair.play(response(0) + bytes("next"));
  TMRequest r = make_request(pair.client(), TM_CMD_NOOP);
  r.reply_length = 99;
  EXPECT_EQ(SendReceive(&r), 0);
  EXPECT_EQ(r.reply_length, 0u);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(unread_bytes(pair.client()), 4);
}

// A status reply hands the status through, clears tmerrno and reads only the
// 8 header bytes, so the next response is read from its start.
TEST(SendReceive, StatusReplyPassesThroughAndStaysAligned) {
  for (std::int32_t status : {7, -5, 1203}) {
    PeerPair pair;
    gseerror(TM_ERR_RECEIVE, "earlier failure");
    pair.play(response(status));
    pair.play(response(0));
    EXPECT_EQ(TM_Find_Event_c(pair.client()), status);
    EXPECT_EQ(tmerrno, 0);
    EXPECT_EQ(unread_bytes(pair.client()), 8);
    EXPECT_EQ(TM_Noop_c(pair.client()), 0);
  }
}

TEST(SendReceive, StatusReplyIgnoresAnnouncedData) {
  PeerPair pair;
  // The header claims data, but a failure carries none: the 4 bytes after it
  // must stay unread.
  pair.play(be32(8) + be32(3) + bytes("abcd"));
  TMRequest r = make_request(pair.client(), TM_CMD_FIND_EVENT);
  EXPECT_EQ(SendReceive(&r), 3);
  EXPECT_EQ(r.reply_length, 0u);
  EXPECT_EQ(unread_bytes(pair.client()), 4);
}

TEST(SendReceive, LengthWordBelowFourIsRefused) {
  for (std::uint32_t length : {0u, 1u, 2u, 3u}) {
    PeerPair pair;
    pair.play(be32(length) + be32(0) + bytes("tail"));
    std::uint8_t buffer[16];
    TMRequest r = make_request(pair.client(), TM_CMD_GET_ITEM_CHAR);
    r.reply_capacity = sizeof buffer;
    r.reply_buffer = buffer;
    r.reply_length = 77;
    EXPECT_EQ(SendReceive(&r), TM_ERR_RECEIVE) << length;
    EXPECT_EQ(tmerrno, TM_ERR_RECEIVE);
    EXPECT_EQ(r.reply_length, 0u);
    EXPECT_EQ(text_or_empty(tme.message),
              "Server sent a response length of " + std::to_string(length) + ", below the minimum of 4.");
    // What follows would be taken for the next reply: the connection is shut
    // down instead, and the next call says so at once.
    EXPECT_EQ(TM_Noop_c(pair.client()), TM_ERR_CONNECTION_DOWN) << length;
    EXPECT_EQ(TM_Close_c(pair.client()), 0);
    pair.forget_client();
  }
}

TEST(SendReceive, OversizedReplyIsConsumedAndRefused) {
  PeerPair pair;
  Bytes data(32, 0x11);
  pair.play(response(0, data) + response(0));
  double values[3];
  int length = -1;
  EXPECT_EQ(TM_Get_Item_R8_c(pair.client(), "Bx", values, 3, &length), TM_ERR_REPLY_TOO_LARGE);
  EXPECT_EQ(length, 0);
  EXPECT_STREQ(tme.message, "Response data too large for supplied buffer");
  EXPECT_EQ(TM_Noop_c(pair.client()), 0) << "the next response must be read from its start";
}

// A reply far larger than the buffer (and than the socket's own buffering)
// is drained while the peer is still writing it.
TEST(SendReceive, LargeOversizedReplyIsDrainedWhileArriving) {
  PeerPair pair;
  Bytes big = response(0, Bytes(3 * 1024 * 1024 + 5, 0xAB)) + response(0);
  ScriptThread writer([&] { write_all(pair.peer(), big); });
  char text[8];
  int length = -1;
  EXPECT_EQ(TM_Help_c(pair.client(), "topic", text, sizeof text, &length), TM_ERR_REPLY_TOO_LARGE);
  EXPECT_EQ(TM_Noop_c(pair.client()), 0);
}

// A length word announcing 4 GiB must not make the client take that much
// memory; the peer closing early ends the call with a read failure.
TEST(SendReceive, HugeAnnouncedReplyDoesNotAllocateItsSize) {
  PeerPair pair;
  pair.play(be32(0xFFFFFFFFu) + be32(0) + Bytes(100, 0));
  pair.end_output();
  double value;
  int length = -1;
  EXPECT_EQ(TM_Get_Item_R8_c(pair.client(), "Bx", &value, 1, &length), TM_ERR_RECEIVE);
  EXPECT_STREQ(tme.message, "Server closed connection.");
}

TEST(SendReceive, SendFailureReportsSocket) {
  PeerPair pair;
  pair.close_peer();
  EXPECT_EQ(TM_Noop_c(pair.client()), TM_ERR_SEND);
  EXPECT_EQ(text_or_empty(tme.message), "Error writing to socket id [" + std::to_string(pair.client()) + "]");
}

TEST(SendReceive, ReceiveTimeOutIsNotMistakenForClose) {
  PeerPair pair;
  // With a receive time-out, recv fails with EAGAIN instead of blocking.
  timeval tv{0, 20000};
  ASSERT_EQ(::setsockopt(pair.client(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  EXPECT_EQ(TM_Noop_c(pair.client()), TM_ERR_TIMEOUT);
  EXPECT_STREQ(tme.message, "Timed out after 20 ms waiting for the reply to command 15; the connection is shut down");
}

// The peer closes after every possible prefix of a response with data: each
// one fails with -1203, never hangs or reports success.
TEST(SendReceive, PeerClosingAtEveryOffsetGivesServerClosed) {
  Bytes full = response(0, Bytes{0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0});
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    PeerPair pair;
    pair.play(Bytes(full.begin(), full.begin() + static_cast<long>(cut)));
    pair.end_output();
    double values[2] = {-1, -1};
    int length = -1;
    EXPECT_EQ(TM_Get_Item_R8_c(pair.client(), "Bx", values, 2, &length), TM_ERR_RECEIVE) << cut;
    EXPECT_EQ(length, 0) << cut;
    EXPECT_STREQ(tme.message, "Server closed connection.") << cut;
  }
  PeerPair pair;
  pair.play(full);
  double values[2];
  int length = -1;
  ASSERT_EQ(TM_Get_Item_R8_c(pair.client(), "Bx", values, 2, &length), 0);
  EXPECT_EQ(length, 2);
  EXPECT_EQ(values[0], 1.0);
  EXPECT_EQ(values[1], 2.0);
}

// Responses that arrive one byte at a time are put together whole.
TEST(SendReceive, ResponsesFragmentedIntoSingleBytes) {
  PeerPair pair;
  Bytes script = response(0, Bytes{0x41, 0xD0, 0, 0, 0, 0, 0, 0}) + response(0, bytes("hello")) + response(6);
  ScriptThread writer([&] {
    for (std::uint8_t b : script) {
      write_all(pair.peer(), &b, 1);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  double position = 0;
  EXPECT_EQ(TM_Get_Position_c(pair.client(), &position), 0);
  EXPECT_EQ(position, 1073741824.0);
  char text[16];
  int length = 0;
  EXPECT_EQ(TM_Get_Item_Char_c(pair.client(), "mode", text, sizeof text, &length), 0);
  EXPECT_STREQ(text, "hello");
  EXPECT_EQ(length, 6);
  EXPECT_EQ(TM_Find_Event_c(pair.client()), 6);
}

std::atomic<int> signals_seen{0};
void count_signal(int) { signals_seen.fetch_add(1, std::memory_order_relaxed); }

// A storm of signals without SA_RESTART while 8 MB arrive in small pieces:
// every interrupted receive is retried and the values come out whole.
TEST(SendReceive, SignalStormDuringLargeTransferCompletes) {
  constexpr int count = 1000000;
  Bytes data(std::size_t(count) * 8);
  for (int i = 0; i < count; ++i) {
    double v = i * 0.5;
    std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    for (int k = 0; k < 8; ++k) data[std::size_t(i) * 8 + k] = std::uint8_t(bits >> (56 - 8 * k));
  }
  Bytes frame = response(0, data);

  struct sigaction action {};
  action.sa_handler = count_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: blocked calls fail with EINTR
  ASSERT_EQ(::sigaction(SIGUSR1, &action, nullptr), 0);
  signals_seen = 0;

  PeerPair pair;
  std::atomic<bool> done{false};
  pthread_t self = ::pthread_self();
  ScriptThread writer([&] {
    constexpr std::size_t piece = 4096;
    for (std::size_t at = 0; at < frame.size(); at += piece) {
      write_all(pair.peer(), frame.data() + at, std::min(piece, frame.size() - at));
      if ((at / piece) % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  // The storm is bounded: on a loaded machine an endless one could keep the
  // reader in its handler for good.
  ScriptThread storm([&] {
    for (int sent = 0; sent < 20000 && !done.load(); ++sent) {
      ::pthread_kill(self, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });

  std::vector<double> values(count);
  int length = 0;
  int rc = TM_Get_Item_R8_c(pair.client(), "Bx", values.data(), count, &length);
  done = true;
  storm.join();
  ::shutdown(pair.client(), SHUT_RDWR);  // a failed call must not leave the writer blocked
  writer.join();
  // The counting handler stays installed: a signal still on its way must
  // not end the test process.

  EXPECT_EQ(rc, 0);
  EXPECT_EQ(length, count);
  EXPECT_GT(signals_seen.load(), 0);
  for (int i = 0; i < count; i += 99991) EXPECT_EQ(values[std::size_t(i)], i * 0.5) << i;
  EXPECT_EQ(values[count - 1], (count - 1) * 0.5);
}

// TM_Close_c gives the server's answer, or why there was none, and releases
// the descriptor in every case: a connection lost before the close must not
// cost the process a descriptor.
TEST(Close, ReleasesTheDescriptorWhateverTheServerSays) {
  struct Case {
    const char *what;
    std::optional<Bytes> reply;  // none: the peer hangs up without one
    bool peer_closed;            // the peer's end is gone before the close
    int rc;
  };
  const Case cases[] = {
      {"agreed", response(0), false, 0},
      {"refused", response(4), false, 4},
      {"hung up", std::nullopt, false, TM_ERR_RECEIVE},
      {"gone", std::nullopt, true, TM_ERR_SEND},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const int before = open_fd_count();
    {
      PeerPair pair;
      if (c.reply) pair.play(*c.reply);
      pair.end_output();
      if (c.peer_closed) pair.close_peer();
      const int fd = pair.client();
      EXPECT_EQ(TM_Close_c(fd), c.rc);
      EXPECT_FALSE(fd_is_open(fd));
      pair.forget_client();
      if (!c.peer_closed) {
        EXPECT_EQ(pair.sent(), request_frame(11));
      }
    }
    EXPECT_EQ(open_fd_count(), before);
  }
}

}  // namespace
}  // namespace brova::test
