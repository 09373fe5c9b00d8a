// Stream selection by name or time range, events and positions.
#include <cmath>
#include <cstring>
#include <string_view>

#include "brovaclient.h"
#include "core/exchange.h"

namespace brova {
namespace {

// The name sent by stream selection is held in a buffer of this size; the
// stream chooser writes the name it hands back there.
constexpr std::size_t STREAM_NAME_SIZE = 1024;
constexpr char CHOOSER_NAME[] = "chooser";
constexpr std::size_t UR8_SIZE = 8;

bool is_chooser_name(std::string_view name) {
  if (name.size() != sizeof CHOOSER_NAME - 1) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != CHOOSER_NAME[i]) return false;
  }
  return true;
}

// Hand-off to the stream chooser for the name "chooser" in any letter case:
// the chooser fills `buffer` (STREAM_NAME_SIZE bytes, NUL-terminated) with
// the name to select and returns 0, or returns its non-zero result, which
// ends the selection without a request.
int chooser_handoff(int stream, char *buffer) {
  buffer[0] = '\0';
  return curses_chooserA(stream, buffer);
}

}  // namespace
}  // namespace brova

extern "C" int TM_Select_Stream_c(int stream, const char *name) {
  using namespace brova;
  if (!name) return gseerror(TM_ERR_NULL_ARGUMENT, "TM_Select_Stream Filename is NULL");

  // A name that cannot be sent is refused before anything else happens.
  std::string_view typed(name, strnlen(name, TM_PAYLOAD_SIZE + 1));
  if (typed.size() > TM_PAYLOAD_SIZE) return gseerror(TM_ERR_BAD_PARAMETER, "%s", MSG_TOO_LONG);

  char buffer[STREAM_NAME_SIZE];
  if (is_chooser_name(typed)) {
    if (int rc = chooser_handoff(stream, buffer); rc != 0) return rc;
    buffer[STREAM_NAME_SIZE - 1] = '\0';
  } else {
    std::memcpy(buffer, typed.data(), typed.size());
    buffer[typed.size()] = '\0';
  }

  TMRequest request = make_request(stream, TM_CMD_STREAM);
  if (int rc = set_text_payload(request, buffer); rc != 0) return rc;
  return SendReceive(&request);
}

extern "C" int TM_Select_Stream_TimeRange_c(int stream, double start, double end) {
  using namespace brova;
  TMRequest request = make_request(stream, TM_CMD_TIME_RANGE);
  put_network_double(start, request.payload);
  put_network_double(end, request.payload + UR8_SIZE);
  request.payload_length = 2 * UR8_SIZE;
  return SendReceive(&request);
}

extern "C" int TM_Select_Stream_TimeRange_HalfOpen_c(int stream, double start, double end) {
  using namespace brova;
  if (!(start < end) || !std::isfinite(start) || !std::isfinite(end))
    return gseerror(TM_ERR_BAD_PARAMETER, "Time range %.17g to %.17g holds no time: it needs start < end", start,
                    end);
  // The server selects start <= time <= end on the values themselves, so the
  // largest value below `end` leaves out exactly the events at `end`.
  return TM_Select_Stream_TimeRange_c(stream, start, std::nextafter(end, -INFINITY));
}

extern "C" int TM_Find_Event_c(int stream) {
  TMRequest request = brova::make_request(stream, TM_CMD_FIND_EVENT);
  return SendReceive(&request);
}

extern "C" int TM_Get_Position_c(int stream, double *position) {
  using namespace brova;
  if (!position) return gseerror(TM_ERR_NULL_ARGUMENT, "UR8 buffer is NULL");
  double reply = 0;
  TMRequest request = make_request(stream, TM_CMD_GET_POSITION);
  request.reply_shape = ReplyShape::position;
  request.reply_capacity = UR8_SIZE;
  request.reply_buffer = &reply;
  if (int rc = SendReceive(&request); rc != 0) return rc;
  *position = reply;
  return 0;
}

extern "C" int TM_Set_Position_c(int stream, double position) {
  using namespace brova;
  TMRequest request = make_request(stream, TM_CMD_SET_POSITION);
  put_network_double(position, request.payload);
  request.payload_length = UR8_SIZE;
  return SendReceive(&request);
}
