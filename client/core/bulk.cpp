// Bulk reads: the events of the selected stream with their times and items,
// with a window of requests kept in flight. Per event the read sends what
// the loop of single calls sends (find event, get position, one item
// request per item) and treats each reply by the same rules (core/reply_reader.h),
// so the results are the loop's; only the waiting differs. Both directions
// of the socket are driven by poll, so neither side can block the other
// however large the window and the replies.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <vector>

#include "brovaclient.h"
#include "core/exchange.h"
#include "core/reply_reader.h"
#include "core/window.h"
#include "error/record.h"

namespace brova {
namespace {

static_assert(item_kind(TM_ITEM_I4)->command == TM_CMD_GET_ITEM_I4 && item_kind(TM_ITEM_R4)->element == 4 &&
              item_kind(TM_ITEM_R8)->element == 8 && item_kind(TM_ITEM_CHAR)->element == 1);

constexpr char UNIT[] = "libTM";
// Requests before the items of each event: find event, get position.
constexpr std::size_t SLOT_FIND = 0;
constexpr std::size_t SLOT_POSITION = 1;
constexpr std::size_t FIRST_ITEM_SLOT = 2;
constexpr std::uint32_t UR8_SIZE = 8;
// Request frames are queued and replies staged in pieces of this size.
constexpr std::size_t OUT_CHUNK = 64 * 1024;
constexpr std::size_t IN_CHUNK = 64 * 1024;
// Data of at least this size goes from the socket straight into its cell.
constexpr std::uint32_t DIRECT_READ = 16 * 1024;

struct ItemPlan {
  std::uint8_t command = 0;
  std::size_t element = 1;           // bytes per value (text: 1)
  ReplyShape shape = ReplyShape::text;
  std::uint32_t capacity_bytes = 0;  // reply bytes the cell can take
  std::size_t row_bytes = 0;         // bytes of one row of the column
  std::uint8_t frame[TM_REQUEST_FRAME_SIZE];
  std::size_t frame_size = 0;
  std::uint8_t *column = nullptr;
  std::vector<std::uint8_t> scratch;  // the one cell in use when there is no column
  int *lengths = nullptr;
  int *statuses = nullptr;
  TMBulkCell cell{};
};

int check_and_plan(const TMBulkItem &item, long max_events, ItemPlan &plan) {
  if (!item.name) return gseerror(TM_ERR_NULL_ARGUMENT, "itemname string is NULL");
  const ItemKind *kind = item_kind(item.type);
  if (!kind) return gseerror(TM_ERR_BAD_PARAMETER, "Item \"%.64s\" has the unknown type %d", item.name, item.type);
  plan.command = kind->command;
  plan.element = kind->element;
  plan.shape = kind->element == 1 ? ReplyShape::text : kind->element == 8 ? ReplyShape::values8 : ReplyShape::values4;
  if (item.capacity < 1) return report_bad_size();
  const std::size_t name_length = strnlen(item.name, TM_PAYLOAD_SIZE + 1);
  if (name_length > TM_PAYLOAD_SIZE) return gseerror(TM_ERR_BAD_PARAMETER, "%s", MSG_TOO_LONG);
  const bool columns = item.values || item.lengths || item.statuses;
  if (columns && max_events < 0)
    return gseerror(TM_ERR_BAD_PARAMETER, "Item \"%.64s\" has columns but the read has no maximum of events",
                    item.name);
  plan.row_bytes = std::size_t(item.capacity) * plan.element;
  if (item.values && max_events > 0 &&
      plan.row_bytes > std::numeric_limits<std::size_t>::max() / std::size_t(max_events))
    return gseerror(TM_ERR_BAD_PARAMETER, "Column of item \"%.64s\" is larger than memory can be", item.name);
  plan.capacity_bytes = item_reply_capacity(plan.element, item.capacity);
  plan.frame_size = build_request_frame(plan.command, reinterpret_cast<const std::uint8_t *>(item.name),
                                        name_length, plan.frame);
  plan.column = static_cast<std::uint8_t *>(item.values);
  plan.lengths = item.lengths;
  plan.statuses = item.statuses;
  return 0;
}

// The requests of a read in the order they go out: per event find event,
// get position and one request per item, up to the maximum of events, as
// far ahead of the replies as the window lets them (core/window.h; its
// read-ahead keeps large replies from filling the pipe); and after the end
// of the stream, the one extra find event that puts the end back.
class RequestQueue {
 public:
  RequestQueue(const std::vector<ItemPlan> &items, long max_events, int window, Window::Learned learned)
      : items_(items), per_event_(FIRST_ITEM_SLOT + items.size()),
        window_(static_cast<std::uint64_t>(window), per_event_, learned) {
    build_request_frame(TM_CMD_FIND_EVENT, nullptr, 0, find_frame_);
    build_request_frame(TM_CMD_GET_POSITION, nullptr, 0, position_frame_);
    // A maximum beyond what could ever be asked is no maximum: the product
    // saturates instead of wrapping to a read of nothing.
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max() / per_event_;
    if (max_events >= 0 && std::uint64_t(max_events) < most) limit_ = std::uint64_t(max_events) * per_event_;
  }

  std::uint64_t sent() const { return sent_; }
  std::uint64_t event_of(std::uint64_t index) const { return index / per_event_; }
  std::size_t slot_of(std::uint64_t index) const { return index % per_event_; }
  bool last_of_event(std::size_t slot) const { return slot == per_event_ - 1; }
  Window &window() { return window_; }

  // Whether the window has room with `received` replies in.
  bool has_room(std::uint64_t received) const { return sent_ - received < window_.limit(); }

  // Appends the frame of the next request of the read to `out`; false when
  // the maximum of events has been asked for.
  bool next(std::vector<std::uint8_t> &out) {
    if (sent_ >= limit_) return false;
    const std::size_t slot = slot_of(sent_);
    if (slot == SLOT_FIND)
      append(out, find_frame_, TM_REQUEST_HEADER_SIZE);
    else if (slot == SLOT_POSITION)
      append(out, position_frame_, TM_REQUEST_HEADER_SIZE);
    else
      append(out, items_[slot - FIRST_ITEM_SLOT].frame, items_[slot - FIRST_ITEM_SLOT].frame_size);
    return true;
  }

  // Requests sent after the one that found the end of the stream leave the
  // server's record of the last failure to the last of them. When that last
  // one was not a find event, one more find event (appended to `out`) puts
  // the end of the stream back, as the loop of single calls leaves it; false
  // when nothing needs putting back.
  bool restore_end(std::vector<std::uint8_t> &out) {
    if (sent_ == 0 || slot_of(sent_ - 1) == SLOT_FIND) return false;
    append(out, find_frame_, TM_REQUEST_HEADER_SIZE);
    return true;
  }

 private:
  void append(std::vector<std::uint8_t> &out, const std::uint8_t *frame, std::size_t size) {
    out.insert(out.end(), frame, frame + size);
    ++sent_;
  }

  const std::vector<ItemPlan> &items_;
  const std::size_t per_event_;
  // Requests in flight: the caller's window, or the adaptive one (0).
  Window window_;
  std::uint8_t find_frame_[TM_REQUEST_FRAME_SIZE];
  std::uint8_t position_frame_[TM_REQUEST_FRAME_SIZE];
  std::uint64_t limit_ = std::numeric_limits<std::uint64_t>::max();  // requests of the maximum of events
  std::uint64_t sent_ = 0;
};

// Puts each event together from its replies: the time, and one cell per
// item in its column or in memory of the read, then hands the whole event
// to the column of times and the callback.
class EventAssembler {
 public:
  EventAssembler(std::vector<ItemPlan> &items, double *times, TMBulkCallback callback, void *user)
      : items_(items), times_(times), callback_(callback), user_(user), cells_(items.size()) {}

  // Where the reply for `slot` of `event` lands.
  ReplyTarget target(std::size_t slot, std::uint64_t event) {
    if (slot == SLOT_FIND) return {};
    if (slot == SLOT_POSITION) return {ReplyShape::position, UR8_SIZE, position_, nullptr};
    ItemPlan &item = items_[slot - FIRST_ITEM_SLOT];
    if (item.column) return {item.shape, item.capacity_bytes, row(item, event), nullptr};
    return {item.shape, item.capacity_bytes, nullptr, &item.scratch};
  }

  // The event's time has landed.
  void take_time() { std::memcpy(&time_, position_, sizeof time_); }

  // Files the reply of an item: its cell, length and status.
  void take_cell(std::size_t slot, std::uint64_t event, const Reply &reply) {
    ItemPlan &item = items_[slot - FIRST_ITEM_SLOT];
    const int length = reply.verdict == Verdict::ok ? reply.count : 0;
    const int status = reply.code();
    if (item.lengths) item.lengths[event] = length;
    if (item.statuses) item.statuses[event] = status;
    item.cell = {row(item, event), length, status};
  }

  // Hands event `event` over; false when the callback asks to stop.
  bool deliver(std::uint64_t event) {
    if (times_) times_[event] = time_;
    delivered_ = long(event) + 1;
    if (!callback_) return true;
    for (std::size_t i = 0; i < items_.size(); ++i) cells_[i] = items_[i].cell;
    return callback_(user_, long(event), time_, cells_.data(), int(cells_.size())) == 0;
  }

  long delivered() const { return delivered_; }

 private:
  static std::uint8_t *row(ItemPlan &item, std::uint64_t event) {
    if (item.column) return item.column + event * item.row_bytes;
    return item.scratch.data();
  }

  std::vector<ItemPlan> &items_;
  double *times_;
  TMBulkCallback callback_;
  void *user_;
  std::vector<TMBulkCell> cells_;
  alignas(double) std::uint8_t position_[UR8_SIZE];
  double time_ = 0;
  long delivered_ = 0;
};

// How far a read has come. Only `reading` files replies: in every other
// phase the replies still due are read and dropped, so that the connection
// is left in step, and the read ends once none is due.
enum class Phase : std::uint8_t {
  reading,    // events are asked for and filed as their replies come
  ended,      // a find event was answered with a status: the stream's end
  restoring,  // after the end, the extra find event that puts it back is due
  failed,     // an event's time failed (a status, -1207, -1205): the read ends with that code
  stopped,    // the callback asked to stop
  broken,     // the connection failed: it is shut down and the read returns at once
};

// A bulk read on one connection: the request queue, the reply reader and
// the event assembler, driven by poll in both directions.
class BulkRead final : public ReplySink {
 public:
  BulkRead(int sock, std::vector<ItemPlan> &items, long max_events, int window, Window::Learned learned,
           double *times, TMBulkCallback callback, void *user)
      : sock_(sock), requests_(items, max_events, window, learned), reader_(*this),
        events_(items, times, callback, user) {
    out_.reserve(OUT_CHUNK + TM_REQUEST_FRAME_SIZE);
    in_.resize(IN_CHUNK);
  }

  // Runs the read to its end; the result of TM_Bulk_Read_c. Each turn
  // sends what the window allows, waits for the socket, and reads what
  // arrived: one send, one poll and the receives per turn. With a time-out
  // on the connection, each reply must be complete within it of the one
  // before (or of the start): a peer that trickles cannot hold the read.
  int run() {
    limit_ms_ = socket_timeout_ms(sock_);
    reply_deadline_ = Deadline::after_ms(limit_ms_);
    bool readable = false;
    while (phase_ != Phase::broken) {
      queue_requests();
      if (reader_.outstanding() == 0 && out_pos_ == out_.size()) break;
      if (out_pos_ < out_.size()) {
        if (int rc = send_some(); rc != 0) {
          enter(Phase::broken, rc);
          break;
        }
      }
      // Bytes already staged need no wait.
      if ((readable || staged_ < staged_end_) && reader_.outstanding() > 0) {
        readable = false;
        if (int rc = receive(); rc != 0) enter(Phase::broken, rc);
        continue;
      }
      readable = wait();
    }
    return result();
  }

  long events() const { return events_.delivered(); }
  int end_status() const { return end_status_; }
  Window::Learned learned() { return requests_.window().learned(); }

 private:
  // The one place the phase changes, with the code the new phase ends the
  // read with (`reported`: already through gseerror). Only a read that is
  // reading can end, fail or stop, only an ended one goes on to restoring,
  // and a broken connection ends any phase.
  void enter(Phase next, int code = 0, bool reported = true) {
    if (phase_ == Phase::broken) return;
    const bool allowed = next == Phase::broken || (next == Phase::restoring ? phase_ == Phase::ended
                                                                             : phase_ == Phase::reading);
    if (!allowed) return;
    if (next == Phase::ended) end_status_ = code;
    phase_ = next;
    code_ = code;
    reported_ = reported;
  }

  // The result of the phase the read ended in. An end of the stream is no
  // failure, but its status is the record of the last failure, as after the
  // loop of single calls; a server status of an event's time is passed on
  // like the single call's; a broken connection is shut down, as the
  // replies still due would be read by the next call.
  int result() {
    switch (phase_) {
      case Phase::reading:
      case Phase::stopped: return 0;
      case Phase::ended:
      case Phase::restoring: clear_error_code(end_status_); return 0;
      case Phase::failed:
        if (!reported_) clear_error_code(code_);
        return code_;
      case Phase::broken: shut_down_connection(sock_); return code_;
    }
    return code_;
  }

  // Waits for the socket; whether it became readable (an error or the
  // peer's end shows as readable: the receive says which).
  bool wait() {
    short events = 0;
    if (reader_.outstanding() > 0) events |= POLLIN;
    if (out_pos_ < out_.size()) events |= POLLOUT;
    pollfd watch{sock_, events, 0};
    const int ready = ::poll(&watch, 1, reply_deadline_.remaining_ms());
    if (ready < 0 && errno == EINTR) return false;
    if (ready < 0 || (watch.revents & POLLNVAL))
      enter(Phase::broken, gseerror(TM_ERR_RECEIVE, "Internal recv() error."));
    else if (ready == 0)
      enter(Phase::broken, report_timeout(sock_, "in a bulk read waiting for the server", true));
    return ready > 0 && (watch.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }

  // Sends what the socket takes now. A peer that hung up is not a failure
  // to write: the requests queued are dropped and the replies it sent before
  // it went are still read, until the receive finds its end and reports it
  // as the loop of single calls does.
  int send_some() {
    ssize_t n = ::send(sock_, out_.data() + out_pos_, out_.size() - out_pos_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out_pos_ += std::size_t(n);
      return 0;
    }
    if (n == 0 || errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno != EPIPE && errno != ECONNRESET) return gseerror(TM_ERR_SEND, "Error writing to socket id [%d]", sock_);
    peer_gone_ = true;
    out_pos_ = out_.size();
    return 0;
  }

  // Queues request frames while the window has room: the read's requests
  // while it is reading; once the stream has ended and every reply is in,
  // the extra find event if the end needs putting back.
  void queue_requests() {
    if (out_pos_ == out_.size()) {
      out_.clear();
      out_pos_ = 0;
    }
    if (peer_gone_) return;
    while (out_.size() - out_pos_ < OUT_CHUNK && requests_.has_room(received())) {
      if (phase_ == Phase::ended) {
        if (reader_.outstanding() == 0 && requests_.restore_end(out_)) {
          reader_.expect();
          enter(Phase::restoring);
        }
        return;
      }
      if (phase_ != Phase::reading || !requests_.next(out_)) return;
      reader_.expect();
    }
  }

  std::uint64_t received() const { return reader_.completed(); }

  // Reads what the socket has and hands it to the reply reader; a negative
  // code (reported) when the connection failed. A read that does not fill
  // its buffer has taken what there was: the next wait tells when more
  // arrives.
  int receive() {
    while (reader_.outstanding() > 0) {
      if (staged_ == staged_end_) {
        // Large data goes straight into its cell once the staged bytes are used.
        if (std::span<std::uint8_t> room = reader_.room(); room.size() >= DIRECT_READ) {
          ssize_t n = ::recv(sock_, room.data(), room.size(), MSG_DONTWAIT);
          if (n <= 0) return receive_failure(n);
          reader_.landed(std::size_t(n));
          if (std::size_t(n) < room.size()) return 0;
          continue;
        }
        ssize_t n = ::recv(sock_, in_.data(), in_.size(), MSG_DONTWAIT);
        if (n <= 0) return receive_failure(n);
        staged_ = 0;
        staged_end_ = std::size_t(n);
      }
      const bool short_read = staged_end_ < in_.size();
      staged_ += reader_.feed(in_.data() + staged_, staged_end_ - staged_);
      if (phase_ == Phase::broken) return code_;
      if (staged_ == staged_end_ && short_read) return 0;
    }
    return 0;
  }

  // What a recv that took nothing means: the peer's end, a failure, or only
  // that the socket is empty for now (0).
  int receive_failure(ssize_t n) {
    if (n == 0) return report_read_failure(sock_, Io::closed, nullptr);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return report_read_failure(sock_, read_failure(errno), nullptr);
  }

  // Where the reply to request received() lands: its slot's memory while
  // reading, none (dropped) in any other phase.
  ReplyTarget target(const ResponseHeader &) override {
    if (phase_ != Phase::reading) return {};
    const std::uint64_t index = received();
    return events_.target(requests_.slot_of(index), requests_.event_of(index));
  }

  // The whole reply of request received() - 1 has been read and judged.
  void complete(const Reply &reply) override {
    const std::uint64_t index = received() - 1;
    reply_deadline_ = Deadline::after_ms(limit_ms_);
    requests_.window().replied(received(), requests_.sent());
    event_bytes_ += TM_RESPONSE_HEADER_SIZE + reply.length;
    if (reply.verdict == Verdict::malformed) return enter(Phase::broken, report_reply(reply));
    if (phase_ != Phase::reading) return;
    const std::uint64_t event = requests_.event_of(index);
    const std::size_t slot = requests_.slot_of(index);
    if (slot == SLOT_FIND) {
      if (reply.verdict == Verdict::status) enter(Phase::ended, reply.status);
      else if (reply.verdict != Verdict::ok) enter(Phase::failed, report_reply(reply));
    } else if (slot == SLOT_POSITION) {
      if (reply.verdict == Verdict::status) enter(Phase::failed, reply.status, false);
      else if (reply.verdict != Verdict::ok) enter(Phase::failed, report_reply(reply));
      else events_.take_time();
    } else {
      events_.take_cell(slot, event, reply);
    }
    if (requests_.last_of_event(slot) && phase_ == Phase::reading) {
      requests_.window().event_done(event_bytes_);
      event_bytes_ = 0;
      if (!events_.deliver(event)) enter(Phase::stopped);
    }
  }

  int sock_;
  int limit_ms_ = 0;         // the connection's time-out, 0: none
  Deadline reply_deadline_;  // by when the next reply must be complete
  bool peer_gone_ = false;   // a send found the peer gone: nothing more is sent

  RequestQueue requests_;
  std::vector<std::uint8_t> out_;  // frames queued, sent from out_pos_ on
  std::size_t out_pos_ = 0;

  ReplyReader reader_;
  std::vector<std::uint8_t> in_;  // bytes staged, used up to staged_
  std::size_t staged_ = 0;
  std::size_t staged_end_ = 0;

  EventAssembler events_;
  std::uint64_t event_bytes_ = 0;  // reply bytes of the event being received

  Phase phase_ = Phase::reading;
  int code_ = 0;            // what the phase ends the read with
  bool reported_ = true;    // code_ went through gseerror
  int end_status_ = 0;      // the status that ended the stream, for the caller
};

}  // namespace
}  // namespace brova

namespace brova {
namespace {

// What an adaptive window learned, in the caller's terms and back.
Window::Learned from_caller(const TMBulkWindow *state) {
  if (!state) return Window::NOTHING_LEARNED;
  return {static_cast<std::uint64_t>(state->size), state->growing != 0};
}

void to_caller(const Window::Learned &learned, TMBulkWindow *state) {
  if (!state) return;
  state->size = static_cast<int>(learned.size);
  state->growing = learned.growing ? 1 : 0;
}

// TM_Bulk_Read_c and TM_Bulk_Read_Window_c: `state`, when given, is what the
// adaptive window starts from and is given back what it learned.
int bulk_read(int stream, const TMBulkItem *items, int item_count, long max_events, int window,
              TMBulkWindow *state, double *times, TMBulkCallback callback, void *user, long *events,
              int *end_status) {
  if (!items && item_count > 0) return gseerror(TM_ERR_NULL_ARGUMENT, "Item list is NULL");
  if (!events) return gseerror(TM_ERR_NULL_ARGUMENT, "Event count buffer is NULL");
  if (!end_status) return gseerror(TM_ERR_NULL_ARGUMENT, "End status buffer is NULL");
  if (item_count < 0 || item_count > TM_BULK_MAX_ITEMS)
    return gseerror(TM_ERR_BAD_PARAMETER, "Number of items %d outside 0 to %d", item_count, TM_BULK_MAX_ITEMS);
  if (max_events < TM_BULK_ALL_EVENTS)
    return gseerror(TM_ERR_BAD_PARAMETER, "Maximum of events %ld is negative", max_events);
  if (window < 0 || window > TM_BULK_MAX_WINDOW)
    return gseerror(TM_ERR_BAD_PARAMETER, "Window of %d requests outside 0 to %d", window, TM_BULK_MAX_WINDOW);
  if (state && (state->size < 0 || state->size > TM_BULK_MAX_WINDOW))
    return gseerror(TM_ERR_BAD_PARAMETER, "Learned window of %d requests outside 0 to %d", state->size,
                    TM_BULK_MAX_WINDOW);
  if (times && max_events < 0)
    return gseerror(TM_ERR_BAD_PARAMETER, "A column of times needs a maximum of events");
  try {
    std::vector<ItemPlan> plans(static_cast<std::size_t>(item_count));
    for (int i = 0; i < item_count; ++i) {
      if (int rc = check_and_plan(items[i], max_events, plans[std::size_t(i)]); rc != 0) return rc;
    }
    *events = 0;
    *end_status = 0;
    if (connection_is_down(stream)) return report_connection_down(stream);
    if (max_events == 0) return 0;
    // A cell without a column starts as one value (or an empty text).
    for (ItemPlan &plan : plans) {
      if (!plan.column) plan.scratch.resize(plan.element);
    }
    BulkRead read(stream, plans, max_events, window, from_caller(state), times, callback, user);
    int rc;
    try {
      rc = read.run();
    } catch (const std::bad_alloc &) {
      // Replies are still due: the connection is out of step.
      shut_down_connection(stream);
      throw;
    }
    *events = read.events();
    *end_status = read.end_status();
    to_caller(read.learned(), state);
    return rc;
  } catch (const std::bad_alloc &) {
    return gseerror(TM_ERR_NO_MEMORY, "Internal error: file: %s function: TM_Bulk_Read_c line: %d", UNIT,
                    __LINE__);
  }
}

}  // namespace
}  // namespace brova

extern "C" int TM_Bulk_Read_c(int stream, const TMBulkItem *items, int item_count, long max_events, int window,
                              double *times, TMBulkCallback callback, void *user, long *events,
                              int *end_status) {
  return brova::bulk_read(stream, items, item_count, max_events, window, nullptr, times, callback, user, events,
                          end_status);
}

extern "C" int TM_Bulk_Read_Window_c(int stream, const TMBulkItem *items, int item_count, long max_events,
                                     TMBulkWindow *window, double *times, TMBulkCallback callback, void *user,
                                     long *events, int *end_status) {
  return brova::bulk_read(stream, items, item_count, max_events, TM_BULK_DEFAULT_WINDOW, window, times, callback,
                          user, events, end_status);
}
