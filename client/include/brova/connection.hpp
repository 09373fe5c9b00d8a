// brova/connection.hpp - one connection to a telemetry server, with its domain.
//
//   auto c = brova::Connection::connect({.server = "127.0.0.1", .port = 5009},
//                                       {"demo", "sc1", "mag", "survey"});
//   c.select_stream("MAG_SURVEY_2024_061_0000.tmd");
//   while (c.find_event())
//     std::cout << brova::format_comparison(c.position()) << " " << c.values<double>("Bx")[0] << "\n";
//
// A Connection owns its stream handle: it is closed with TM_Close_c (which
// releases the descriptor in every case) when the Connection goes away, it
// can be moved but not copied, and a moved-from
// Connection is empty. Every failure throws brova::Error (a status word of
// the server: brova::ServerError).
//
// connect() opens with explicit settings (brova::Settings) and touches
// nothing process-wide. The other opens take process-wide settings, as the
// C interface does: open() records the server and the port in the process
// environment (KORVEL_Server, KORVEL_TM) for every later open, and
// open_site() makes the site the default site of the user's site file,
// whose server and port the environment still overrides. The set-up and
// time-out options of those opens set KORVEL_SERVER_THREADED and
// KORVEL_TM_TIMEOUT for the duration of that open only.
//
// Threads: each thread may use its own Connections (opened with connect(),
// or all opened before other threads start); a Connection is used by one
// thread at a time. The exceptions are made from the calling thread's own
// error record, so threads never see each other's failures.
#ifndef BROVA_CONNECTION_HPP
#define BROVA_CONNECTION_HPP

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brova/error.hpp"
#include "brova/reader.hpp"
#include "brova/time.hpp"
#include "brovaclient.h"

namespace brova {

// The four names of a domain; empty ones are left out of the request.
struct Domain {
  std::string mission;
  std::string spacecraft;
  std::string instrument;
  std::string event;
};

struct OpenOptions {
  // Set: one connection serves set-up and data (true), or a set-up
  // connection names a data connection (false). Unset: as
  // KORVEL_SERVER_THREADED says.
  std::optional<bool> threaded = std::nullopt;
  // Set: bounds the open as a whole, then each call on the connection
  // (0: no limit). Unset: KORVEL_TM_TIMEOUT or the site's
  // `timeout` key, else no limit.
  std::optional<std::chrono::milliseconds> timeout = std::nullopt;
};

// Which ends of a time range hold events of the selection.
enum class Closed {
  Both,  // start <= time <= end
  Left,  // start <= time < end
};

// Where and how Connection::connect opens a connection, given whole: no
// setting comes from the environment or the site file.
struct Settings {
  std::string server;     // host name or dotted IPv4 address
  int port = 5009;        // 1 to 65535
  bool threaded = false;  // one connection (true), or set-up and data connections
  std::chrono::milliseconds timeout{0};  // the whole open, then each later call; 0: none
};

namespace detail {

// Sets (or, with nullopt, removes) an environment variable and puts its
// previous state back when it goes away.
class EnvOverride {
 public:
  EnvOverride(const char *name, const std::optional<std::string> &value) : name_(name) {
    if (const char *old = std::getenv(name)) old_ = old;
    if (!apply(value)) fail(TM_ERR_NO_MEMORY, std::string("Could not set ") + name + " in the environment");
  }
  ~EnvOverride() { apply(old_); }
  EnvOverride(const EnvOverride &) = delete;
  EnvOverride &operator=(const EnvOverride &) = delete;

 private:
  bool apply(const std::optional<std::string> &value) {
    return (value ? ::setenv(name_, value->c_str(), 1) : ::unsetenv(name_)) == 0;
  }

  const char *name_;
  std::optional<std::string> old_;
};

// A time-out as the int milliseconds of TM_Set_Timeout_c.
inline int timeout_ms(std::chrono::milliseconds timeout) {
  if (timeout.count() < 0 || timeout.count() > INT_MAX)
    fail(TM_ERR_BAD_PARAMETER,
         "Time-out of " + std::to_string(timeout.count()) + " ms outside 0 to " + std::to_string(INT_MAX) + " ms");
  return static_cast<int>(timeout.count());
}

// KORVEL_TM_TIMEOUT counts seconds, decimals allowed.
inline std::string timeout_setting(int milliseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%d.%03d", milliseconds / 1000, milliseconds % 1000);
  return text;
}

// Largest buffers the growing reads offer: the C calls take their size as
// an int, and a numeric reply's bytes fit 32 bits.
template <class T>
constexpr std::size_t largest_buffer() {
  return std::min<std::size_t>(INT_MAX, UINT32_MAX / sizeof(T));
}

// Reads through `read(data, size, &length)` into a buffer of `size`
// entries that grows eightfold while the reply does not fit. A reply too
// large for the buffer (-1207) is consumed by the library, so the same
// request can simply be sent again; a text that fills the whole buffer may
// have been cut (the local error record is), so it is asked for again too.
// Returns the values, or the text without its NUL.
template <class Buffer, class Read>
Buffer read_growing(std::size_t size, bool text, int handle, Read read) {
  using T = typename Buffer::value_type;
  const std::size_t first = size;
  while (true) {
    Buffer buffer(size, T{});
    int length = 0;
    const int rc = read(buffer.data(), static_cast<int>(size), &length);
    const bool larger = size < largest_buffer<T>();
    if (larger && ((rc == TM_ERR_REPLY_TOO_LARGE && last_failure_is(rc, false)) ||
                   (rc == 0 && text && static_cast<std::size_t>(length) >= size))) {
      size = std::min(size * 8, largest_buffer<T>());
      continue;
    }
    check(rc, handle);
    buffer.resize(static_cast<std::size_t>(std::max(text ? length - 1 : length, 0)));
    // A buffer that grew is not kept at up to eight times what it holds.
    if (size > first && buffer.size() < size / 2) buffer.shrink_to_fit();
    return buffer;
  }
}

// First buffers of the growing reads.
inline constexpr std::size_t FIRST_VALUES = 1024;
inline constexpr std::size_t FIRST_TEXT = 4096;

}  // namespace detail

// The numeric item types: std::int32_t, float, double.
template <class T>
concept Number = Value<T> && !std::same_as<T, char>;

class Connection {
 public:
  // An empty connection.
  Connection() noexcept = default;
  // Takes over an open stream handle of TM_Select_Domain_c.
  explicit Connection(int handle) noexcept : handle_(handle < 0 ? -1 : handle) {}
  ~Connection() { reset(); }

  Connection(Connection &&other) noexcept : handle_(other.release()) {}
  // Closes the connection held before.
  Connection &operator=(Connection &&other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.release();
    }
    return *this;
  }
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  // Connects to the server of the site `site` of the site file (made the
  // default site) and selects the domain.
  static Connection open_site(std::string_view site, const Domain &domain, const OpenOptions &options = {}) {
    const int rc = TM_Select_Site_c(detail::c_text(site, "Site name").c_str());
    // -1 is not recorded: the site file has no such site or cannot be written.
    if (rc == -1 && !detail::last_failure_is(rc, false))
      fail(TM_ERR_BAD_PARAMETER,
           "Site \"" + std::string(site) + "\" is not in the site file, or the site file cannot be written");
    check(rc);
    return open_env(domain, options);
  }

  // Connects to server:port and selects the domain.
  static Connection open(std::string_view server, int port, const Domain &domain,
                         const OpenOptions &options = {}) {
    check(TM_Select_Server_c(detail::c_text(server, "Server name").c_str()));
    check(TM_Select_Port_c(port));
    return open_env(domain, options);
  }

  // Connects with explicit settings and selects the domain, without reading
  // or changing the process environment or the site file: threads may open
  // connections to different servers at once.
  static Connection connect(const Settings &settings, const Domain &domain) {
    const std::string server = detail::c_text(settings.server, "Server name");
    const std::string names[] = {detail::c_text(domain.mission, "Mission name"),
                                 detail::c_text(domain.spacecraft, "Spacecraft name"),
                                 detail::c_text(domain.instrument, "Instrument name"),
                                 detail::c_text(domain.event, "Event name")};
    TMConnectSettings c{};
    c.server = server.c_str();
    c.port = settings.port;
    c.threaded = settings.threaded ? 1 : 0;
    c.timeout_ms = detail::timeout_ms(settings.timeout);
    c.mission = names[0].c_str();
    c.spacecraft = names[1].c_str();
    c.instrument = names[2].c_str();
    c.event = names[3].c_str();
    int handle = -1;
    const int rc = TM_Connect_c(&handle, &c);
    // A refused domain still leaves a connection to close, after the
    // server has said why.
    Connection connection(handle);
    check(rc, handle);
    return connection;
  }

  // Connects to the server the environment and the site file name
  // (KORVEL_Server, KORVEL_TM, the default site) and selects the domain.
  static Connection open_env(const Domain &domain, const OpenOptions &options = {}) {
    const std::string names[] = {detail::c_text(domain.mission, "Mission name"),
                                 detail::c_text(domain.spacecraft, "Spacecraft name"),
                                 detail::c_text(domain.instrument, "Instrument name"),
                                 detail::c_text(domain.event, "Event name")};
    std::optional<detail::EnvOverride> threaded;
    if (options.threaded)
      threaded.emplace("KORVEL_SERVER_THREADED", *options.threaded ? std::optional<std::string>("1") : std::nullopt);
    std::optional<detail::EnvOverride> timeout;
    if (options.timeout)
      timeout.emplace("KORVEL_TM_TIMEOUT", detail::timeout_setting(detail::timeout_ms(*options.timeout)));

    int handle = -1;
    const int rc =
        TM_Select_Domain_c(&handle, names[0].c_str(), names[1].c_str(), names[2].c_str(), names[3].c_str());
    // A refused domain still leaves a connection to close, after the
    // server has said why.
    Connection connection(handle);
    check(rc, handle);
    if (options.timeout) connection.set_timeout(*options.timeout);
    return connection;
  }

  // The stream handle, or -1 when empty.
  int handle() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ >= 0; }
  // Hands the stream handle over to the caller, who closes it; the
  // Connection is empty afterwards.
  int release() noexcept { return std::exchange(handle_, -1); }

  // Ends the connection now. The descriptor is closed in any case; a server
  // that does not agree (or a connection already lost) throws, after that.
  void close() {
    const int handle = open_handle();
    handle_ = -1;
    // The handle is gone once TM_Close_c returns: a server status is thrown
    // without asking the closed connection's error stack.
    const int rc = TM_Close_c(handle);
    if (rc != 0) throw_error(rc);
  }

  // Selects a stream by name ("chooser" lets the user pick one in the
  // terminal).
  void select_stream(std::string_view name) {
    call(TM_Select_Stream_c(open_handle(), detail::c_text(name, "Stream name").c_str()));
  }
  // Selects the events from start to end (UR8 or time points), in time order:
  // both ends included (Closed::Both), or start <= time < end (Closed::Left),
  // so that adjacent ranges give every event once.
  void select_time_range(Ur8 start, Ur8 end, Closed closed = Closed::Both) {
    call(closed == Closed::Left ? TM_Select_Stream_TimeRange_HalfOpen_c(open_handle(), start.value, end.value)
                                : TM_Select_Stream_TimeRange_c(open_handle(), start.value, end.value));
  }

  // Moves to the next event: false at the end of the stream.
  bool find_event() {
    const int rc = TM_Find_Event_c(open_handle());
    if (rc == static_cast<int>(ServerStatus::NoMoreEvents) && detail::last_failure_is(rc, true)) return false;
    call(rc);
    return true;
  }

  // The stream position: the current event's time, or where the next search
  // starts.
  double position_ur8() {
    double ur8 = 0;
    call(TM_Get_Position_c(open_handle(), &ur8));
    return ur8;
  }
  Time position() { return from_ur8(position_ur8()); }
  // The next event found is the first at or after the position.
  void set_position(Ur8 position) { call(TM_Set_Position_c(open_handle(), position.value)); }

  // The current event's item into `out`; returns the number of values. A
  // reply with more values than `out` holds throws TM_ERR_REPLY_TOO_LARGE
  // and leaves the connection in step.
  template <Number T>
  int values(std::string_view item, std::span<T> out) {
    int length = 0;
    call(read_values(open_handle(), detail::c_text(item, "Item name").c_str(), out.data(), clamp_size(out.size()),
                     &length));
    return length;
  }
  // The current event's item, however many values it has.
  template <Number T>
  std::vector<T> values(std::string_view item) {
    const int handle = open_handle();
    const std::string name = detail::c_text(item, "Item name");
    return detail::read_growing<std::vector<T>>(
        detail::FIRST_VALUES, false, handle,
        [&](T *data, int size, int *got) { return read_values(handle, name.c_str(), data, size, got); });
  }

  // The current event's text item into `out` with its NUL; returns the text
  // length.
  int text(std::string_view item, std::span<char> out) {
    int length = 0;
    call(TM_Get_Item_Char_c(open_handle(), detail::c_text(item, "Item name").c_str(), out.data(),
                            clamp_size(out.size()), &length));
    return length - 1;
  }
  // The current event's text item, however long.
  std::string text(std::string_view item) {
    const int handle = open_handle();
    const std::string name = detail::c_text(item, "Item name");
    return read_text([&](char *data, int size, int *got) {
      return TM_Get_Item_Char_c(handle, name.c_str(), data, size, got);
    });
  }

  // The server's help on a topic ("", "domains", "streams", "items", ...).
  std::string help(std::string_view topic = {}) {
    const int handle = open_handle();
    const std::string request = detail::c_text(topic, "Help topic");
    return read_text([&](char *data, int size, int *got) { return TM_Help_c(handle, request.c_str(), data, size, got); });
  }

  // One text of the last error ("code", "name", "message", "description"):
  // of the calling thread's record after a client-side failure, else the
  // server's about this connection's last failed request.
  std::string error_stack(std::string_view selector) {
    const int handle = open_handle();
    const std::string request = detail::c_text(selector, "Error stack selector");
    const auto record = detail::last_error();
    if (record->code != 0 && !record->server) {
      if (request == "code") return std::to_string(record->code);
      if (request == "name") return record->name;
      if (request == "message") return record->message;
      if (request == "description") return record->description;
      return {};
    }
    return read_text([&](char *data, int size, int *got) {
      return TM_Error_Stack_Server_c(handle, request.c_str(), data, size, got);
    });
  }

  // Bounds each later call on this connection as a whole (0: no limit).
  void set_timeout(std::chrono::milliseconds timeout) {
    call(TM_Set_Timeout_c(open_handle(), detail::timeout_ms(timeout)));
  }

  void noop() { call(TM_Noop_c(open_handle())); }

  // The events of the selected stream as a range; see brova/reader.hpp. The
  // Reader borrows this connection, which must outlive it.
  Reader reader(const std::vector<Item> &items, ReaderOptions options = {}) {
    return Reader(open_handle(), items, options);
  }
  // The events of the selected stream into columns; see brova/reader.hpp.
  Table read_table(const std::vector<Item> &items, long max_events = TM_BULK_ALL_EVENTS, int window = 0) {
    return brova::read_table(open_handle(), items, max_events, window);
  }

 private:
  int open_handle() const {
    if (handle_ < 0) fail(TM_ERR_BAD_PARAMETER, "The connection is not open (closed, moved or released)");
    return handle_;
  }

  void call(int rc) const { check(rc, handle_); }

  void reset() noexcept {
    if (handle_ < 0) return;
    const int handle = std::exchange(handle_, -1);
    TM_Close_c(handle);
  }

  static int clamp_size(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

  template <Number T>
  static int read_values(int handle, const char *item, T *data, int size, int *length) {
    if constexpr (std::same_as<T, std::int32_t>)
      return TM_Get_Item_I4_c(handle, item, data, size, length);
    else if constexpr (std::same_as<T, float>)
      return TM_Get_Item_R4_c(handle, item, data, size, length);
    else
      return TM_Get_Item_R8_c(handle, item, data, size, length);
  }

  // A text reply without its NUL, in a buffer that grows until it fits.
  template <class Read>
  std::string read_text(Read read) {
    return detail::read_growing<std::string>(detail::FIRST_TEXT, true, handle_, read);
  }

  int handle_ = -1;
};

}  // namespace brova

#endif
