// Feeds arbitrary bytes to the client as everything a server says: the
// input (after its first byte, which picks the order of the calls) is
// written to the far end of a socket pair, that end stops sending, and the
// client makes calls until the bytes run out. Every call must return 0, a
// server status or a client-side code, fill its outputs within bounds, and
// leave a reported length that matches what it wrote.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "brovaclient.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// A call reports between 0 and `size` values (bytes for text), 0 on failure.
void check_count(int rc, int length, int size) {
  require(length >= 0 && length <= size);
  if (rc != 0) require(length == 0);
}

// A numeric item call into room for N values.
template <typename T, int N>
int numeric_item(int (*get)(int, const char *, T *, int, int *), int stream, const char *name) {
  T values[N];
  int length = -1;
  const int rc = get(stream, name, values, N, &length);
  check_count(rc, length, N);
  return rc;
}

// A text call into N bytes: on success the length is the text length + 1
// with the NUL in place (the local error stack may have no text: 0). A
// server's text may hold NUL bytes of its own.
template <int N>
int text_call(int (*get)(int, const char *, char *, int, int *), int stream, const char *request) {
  char text[N];
  int length = -1;
  const int rc = get(stream, request, text, N, &length);
  check_count(rc, length, N);
  if (rc == 0 && length > 0) require(text[length - 1] == '\0');
  return rc;
}

// A bulk read of up to three events of a numeric and a text item with a
// small window: the count stays within the maximum, every cell within its
// capacity, and a text cell ends with its NUL.
int bulk_read(int stream, int window) {
  double values[3 * 2];
  char texts[3 * 16];
  int lengths[3], statuses[3];
  TMBulkItem items[2] = {{"R8", TM_ITEM_R8, 2, values, lengths, statuses},
                         {"TEXT", TM_ITEM_CHAR, 16, texts, nullptr, nullptr}};
  long events = -1;
  int end_status = 0;
  const int rc = TM_Bulk_Read_c(
      stream, items, 2, 3, window, nullptr,
      [](void *, long event, double, const TMBulkCell *cells, int count) {
        require(event >= 0 && event < 3 && count == 2);
        require(cells[0].length >= 0 && cells[0].length <= 2);
        require(cells[1].length >= 0 && cells[1].length <= 16);
        if (cells[1].status == 0) require(static_cast<const char *>(cells[1].values)[cells[1].length - 1] == '\0');
        if (cells[0].status != 0) require(cells[0].length == 0);
        return 0;
      },
      nullptr, &events, &end_status);
  require(events >= 0 && events <= 3);
  for (long e = 0; e < events; ++e) require(lengths[e] >= 0 && lengths[e] <= 2);
  return rc;
}

// One call on the stream; returns its result.
int call(int op, int stream, int round) {
  switch (op) {
    case 0: return TM_Noop_c(stream);
    case 1: return TM_Find_Event_c(stream);
    case 2: {
      double position = 0;
      return TM_Get_Position_c(stream, &position);
    }
    case 3: return numeric_item<int32_t, 4>(TM_Get_Item_I4_c, stream, "I4");
    case 4: return numeric_item<float, 3>(TM_Get_Item_R4_c, stream, "R4");
    case 5: return numeric_item<double, 2>(TM_Get_Item_R8_c, stream, "R8");
    case 6: return text_call<16>(TM_Get_Item_Char_c, stream, "TEXT");
    case 7: return text_call<32>(TM_Help_c, stream, "usage");
    case 8: return text_call<24>(TM_Error_Stack_c, stream, "message");
    case 9: return TM_Select_Stream_TimeRange_c(stream, 15400.0, 15401.0);
    case 10: return TM_Select_Stream_c(stream, "stream.tmd");
    case 11: return bulk_read(stream, 1 + round % 5);
    default: return TM_Set_Position_c(stream, 15400.5);
  }
}

constexpr int OPS = 13;
// Each call reads at least a header, so the input runs out long before this.
constexpr int MAX_CALLS = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // The whole input must fit the socket's buffer so the writer never blocks.
  if (size == 0 || size > 64 * 1024) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  int bufsize = 256 * 1024;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
  int seed = data[0];
  std::size_t sent = 1;
  while (sent < size) {
    ssize_t n = send(fds[1], data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += std::size_t(n);
  }
  shutdown(fds[1], SHUT_WR);

  tmerrno = seed & 1 ? TM_ERR_RECEIVE : 0;
  for (int i = 0; i < MAX_CALLS; ++i) {
    int rc = call((seed + i) % OPS, fds[0], i);
    // Take the requests away so the client's sends never block.
    std::uint8_t requests[4096];
    while (recv(fds[1], requests, sizeof requests, MSG_DONTWAIT) > 0) {
    }
    // A client-side failure is in the record; a server status (which may be
    // negative too) clears tmerrno.
    if (rc != 0) require(tmerrno == rc || tmerrno == 0);
    // The bytes ran out (or the peer's end is gone): nothing more to read.
    if (rc == TM_ERR_RECEIVE || rc == TM_ERR_SEND || rc == TM_ERR_CONNECTION_DOWN) break;
  }
  close(fds[0]);
  close(fds[1]);
  return 0;
}
