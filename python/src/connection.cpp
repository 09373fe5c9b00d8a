// _brova._Connection: one brova::Connection, the base of brova.Connection.
// Every method that talks to the server runs through call_library, without
// the GIL, one call at a time on each connection.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brova/connection.hpp"
#include "brova/reader.hpp"
#include "brovaclient.h"
#include "call.h"
#include "table.h"

namespace brova::python {

namespace {

// A text argument for the library. None stands for the C interface's NULL
// (TM_ERR_NULL_ARGUMENT); anything but str is refused (TM_ERR_BAD_PARAMETER).
std::string text_arg(py::handle text, const char *what) {
  if (text.is_none()) fail(TM_ERR_NULL_ARGUMENT, std::string(what) + " is None");
  if (!py::isinstance<py::str>(text))
    fail(TM_ERR_BAD_PARAMETER, std::string(what) + " must be str, not " + type_name(text));
  Py_ssize_t size = 0;
  if (const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size)) return std::string(utf8, size);
  // Lone surrogates are the bytes that decode() could not read as UTF-8.
  PyErr_Clear();
  PyObject *bytes = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogateescape");
  if (!bytes) throw py::error_already_set();
  return std::string(py::reinterpret_steal<py::bytes>(bytes));
}

// The item type named by `type`: 'i4', 'r4', 'r8', 'char' (or 'text'), in
// any letter case, an ITEM_ code, or whatever numpy.dtype() reads as int32,
// float32, float64 or a string type (str, numpy.float64, "<f8", ...).
brova::Type item_type(py::handle type) {
  if (type.is_none()) fail(TM_ERR_NULL_ARGUMENT, "Item type is None");
  if (PyLong_CheckExact(type.ptr())) {
    const long code = PyLong_AsLong(type.ptr());
    if (code >= TM_ITEM_I4 && code <= TM_ITEM_CHAR) return static_cast<brova::Type>(code);
    if (code == -1 && PyErr_Occurred()) PyErr_Clear();
  }
  if (PyUnicode_Check(type.ptr())) {
    static constexpr std::pair<const char *, brova::Type> NAMES[] = {
        {"r8", brova::Type::R8}, {"i4", brova::Type::I4},     {"r4", brova::Type::R4},
        {"char", brova::Type::Text}, {"text", brova::Type::Text}};
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(type.ptr(), &size);
    if (!text) throw py::error_already_set();
    const auto same_letter = [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; };
    for (const auto &[name, kind] : NAMES)
      if (std::string_view(name).size() == static_cast<std::size_t>(size) &&
          std::equal(text, text + size, name, same_letter))
        return kind;
  }
  try {
    const py::dtype dtype = py::dtype::from_args(py::reinterpret_borrow<py::object>(type));
    const char kind = dtype.kind();
    const auto size = dtype.itemsize();
    if (kind == 'i' && size == 4) return brova::Type::I4;
    if (kind == 'f' && size == 4) return brova::Type::R4;
    if (kind == 'f' && size == 8) return brova::Type::R8;
    if (kind == 'U' || kind == 'S') return brova::Type::Text;
  } catch (const py::error_already_set &) {
    // Not a dtype either: said below.
  }
  fail(TM_ERR_BAD_PARAMETER, "Unknown item type " + std::string(py::repr(type)) +
                                 ": give 'i4', 'r4', 'r8' or 'char', or int32, float32, float64 or str");
}

// A single read goes first into a buffer of this size on the stack, so that
// the common small item costs no allocation; an item larger than that
// (-1207, the connection stays in step) is read again by the growing read of
// the C++ API, whose buffer then becomes the array.
constexpr std::size_t FIRST_READ_BYTES = 8192;

template <class T>
py::array read_values(SharedConnection &shared, const std::string &name) {
  brova::Connection &connection = shared.connection;
  alignas(T) std::array<std::byte, FIRST_READ_BYTES> first;
  const std::span<T> small(reinterpret_cast<T *>(first.data()), FIRST_READ_BYTES / sizeof(T));
  int length = 0;
  std::optional<std::vector<T>> large;
  call_library(shared, [&] {
    try {
      length = connection.values<T>(name, small);
    } catch (const brova::Error &e) {
      if (e.code() != TM_ERR_REPLY_TOO_LARGE) throw;
      large = connection.values<T>(name);
    }
  });
  if (!large) {
    py::array_t<T> values(length);
    std::copy_n(small.data(), length, values.mutable_data());
    return values;
  }
  const auto size = static_cast<py::ssize_t>(large->size());
  return move_to_array(std::move(*large), {size});
}

py::str read_text(SharedConnection &shared, const std::string &name) {
  brova::Connection &connection = shared.connection;
  std::array<char, FIRST_READ_BYTES> first;
  int length = 0;
  std::optional<std::string> large;
  call_library(shared, [&] {
    try {
      length = connection.text(name, first);
    } catch (const brova::Error &e) {
      if (e.code() != TM_ERR_REPLY_TOO_LARGE) throw;
      large = connection.text(name);
    }
  });
  if (large) return decode(large->data(), large->size());
  return decode(first.data(), static_cast<std::size_t>(std::max(length, 0)));
}

// The settings of an open, as Python gives them: a site, or a server (and
// its port), or neither (the environment and the default site say where).
struct OpenSettings {
  std::optional<std::string> site;
  std::optional<std::string> server;
  std::optional<int> port;
  std::optional<bool> threaded;
  std::optional<std::int64_t> timeout_ms;
};

// Opens with a server given through the explicit settings of
// brova::Connection::connect, which touches nothing process-wide; through a
// site or the environment as the C interface does. Runs without the GIL.
brova::Connection open_connection(const brova::Domain &domain, const OpenSettings &open) {
  if (open.server) {
    brova::Settings settings;
    settings.server = *open.server;
    if (open.port) settings.port = *open.port;
    settings.threaded = open.threaded.value_or(false);
    settings.timeout = std::chrono::milliseconds(open.timeout_ms.value_or(0));
    return brova::Connection::connect(settings, domain);
  }
  brova::OpenOptions options;
  options.threaded = open.threaded;
  if (open.timeout_ms) options.timeout = std::chrono::milliseconds(*open.timeout_ms);
  if (open.site) return brova::Connection::open_site(*open.site, domain, options);
  return brova::Connection::open_env(domain, options);
}

// Longest wait for the server's answer to the close request of a
// connection that Python dropped.
constexpr int DROPPED_CLOSE_MS = 1000;

class Connection {
 public:
  explicit Connection(brova::Connection &&connection) { shared_.connection = std::move(connection); }
  // A connection dropped without close() (del, garbage collection, the end
  // of the interpreter) ends without keeping Python waiting: the GIL is
  // given up, and the close request is sent only when no other thread is
  // changing the environment (an open through a site), with a short limit
  // on its reply. Otherwise the descriptor is closed without a request,
  // which the server takes as the end too. No call can be running on it:
  // a call holds its Python object.
  ~Connection() {
    if (!connection_) return;
    py::gil_scoped_release release;
    std::shared_lock<std::shared_mutex> lock(environment_mutex(), std::try_to_lock);
    if (!lock.owns_lock()) {
      ::close(connection_.release());
      return;
    }
    // A connection that cannot take the limit is closed without a request.
    if (TM_Set_Timeout_c(connection_.handle(), DROPPED_CLOSE_MS) != 0) ::close(connection_.release());
    brova::Connection closing = std::move(connection_);
  }
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  static std::unique_ptr<Connection> open(const brova::Domain &domain, const OpenSettings &settings) {
    if (settings.site && (settings.server || settings.port))
      fail(TM_ERR_BAD_PARAMETER, "Give a site, or a server and a port, not both");
    if (settings.port && !settings.server)
      fail(TM_ERR_BAD_PARAMETER, "Give the server with the port (server=\"host\", port=" +
                                     std::to_string(*settings.port) + ")");
    // Opens through a site, or with the set-up or the time-out set in the
    // environment for their duration, change the environment.
    const bool changes = !settings.server && (settings.site || settings.threaded || settings.timeout_ms);
    SharedConnection opening;
    const auto open = [&] { return open_connection(domain, settings); };
    return std::make_unique<Connection>(changes ? call_library<Environment::Change>(opening, open)
                                                : call_library(opening, open));
  }

  int handle() const { return connection_.handle(); }
  bool closed() const { return !connection_; }

  void close() {
    if (connection_) call_library(shared_, [&] { connection_.close(); });
  }

  void select_stream(py::handle name) {
    const std::string stream = text_arg(name, "Stream name");
    call_library(shared_, [&] { connection_.select_stream(stream); });
  }
  // Both ends included, or (half_open) start <= time < end.
  void select_time_range(double start, double end, bool half_open) {
    const brova::Closed closed = half_open ? brova::Closed::Left : brova::Closed::Both;
    call_library(shared_, [&] { connection_.select_time_range(start, end, closed); });
  }
  bool find_event() {
    return call_library(shared_, [&] { return connection_.find_event(); });
  }
  double position() {
    return call_library(shared_, [&] { return connection_.position_ur8(); });
  }
  void set_position(double ur8) {
    call_library(shared_, [&] { connection_.set_position(ur8); });
  }

  py::object read(py::handle item, py::handle type) {
    const std::string name = text_arg(item, "Item name");
    switch (item_type(type)) {
      case brova::Type::I4: return read_values<std::int32_t>(shared_, name);
      case brova::Type::R4: return read_values<float>(shared_, name);
      case brova::Type::R8: return read_values<double>(shared_, name);
      case brova::Type::Text: return read_text(shared_, name);
    }
    fail(TM_ERR_BAD_PARAMETER, "Unknown item type");
  }

  py::str help(py::handle topic) {
    const std::string request = topic.is_none() ? std::string() : text_arg(topic, "Help topic");
    const std::string text = call_library(shared_, [&] { return connection_.help(request); });
    return decode(text.data(), text.size());
  }
  py::str error_stack(py::handle selector) {
    const std::string request = text_arg(selector, "Error stack selector");
    const std::string text = call_library(shared_, [&] { return connection_.error_stack(request); });
    return decode(text.data(), text.size());
  }

  void set_timeout(std::int64_t milliseconds) {
    call_library(shared_, [&] { connection_.set_timeout(std::chrono::milliseconds(milliseconds)); });
  }
  void noop() {
    call_library(shared_, [&] { connection_.noop(); });
  }

  py::dict read_table(const py::list &items, long max_events, int window) {
    const std::vector<brova::Item> list = item_list(items);
    return table_to_python(
        call_library(shared_, [&] { return with_times(connection_.read_table(list, max_events, window)); }));
  }

  // A chunked read of the selected stream from here on (ChunkReader).
  brova::ChunkReader chunk_reader(const py::list &items, long max_events, long chunk, int window) {
    const std::vector<brova::Item> list = item_list(items);
    return call_library(shared_, [&] {
      return brova::ChunkReader(open_handle(), list, {.max_events = max_events, .chunk = chunk, .window = window});
    });
  }

  py::dict next_chunk(brova::ChunkReader &reader) {
    return table_to_python(call_library(shared_, [&] {
      open_handle();
      return with_times(reader.next());
    }));
  }

  // The handle of the open connection; brova.Error when it is closed. Call
  // it in call_library.
  int open_handle() const {
    if (!connection_) brova::fail(TM_ERR_BAD_PARAMETER, "The connection is closed");
    return connection_.handle();
  }

  // Items as (name, type, capacity) tuples; the type as item_type() reads it.
  static std::vector<brova::Item> item_list(const py::list &items) {
    std::vector<brova::Item> list;
    list.reserve(items.size());
    for (py::handle entry : items) {
      const auto item = entry.cast<py::tuple>();
      if (item.size() != 3) fail(TM_ERR_BAD_PARAMETER, "An item is a (name, type, capacity) tuple");
      list.push_back({text_arg(item[0], "Item name"), item_type(item[1]), item[2].cast<int>()});
    }
    return list;
  }

  SharedConnection shared_;
  brova::Connection &connection_ = shared_.connection;
};

// The chunks of a read on a Connection, which it keeps alive and checks
// open before each chunk.
class ChunkReader {
 public:
  ChunkReader(Connection &connection, const py::list &items, long max_events, long chunk, int window)
      : connection_(connection), reader_(connection.chunk_reader(items, max_events, chunk, window)) {}

  // The next chunk as table_to_python gives it; no events once the read is
  // over. A status that ended the read other than the end of the stream,
  // like a failure of the read, is raised by the call after the chunk with
  // the events before it.
  py::dict next() { return connection_.next_chunk(reader_); }

  // Events the next chunk asks for.
  long chunk() const { return reader_.chunk(); }

 private:
  Connection &connection_;
  brova::ChunkReader reader_;
};

}  // namespace

void bind_connection(py::module_ &m) {
  m.def(
      "item_type", [](py::handle type) { return static_cast<int>(item_type(type)); }, py::arg("type"),
      "The ITEM_ code of an item type given as 'i4', 'r4', 'r8', 'char', an ITEM_ code or a NumPy dtype.");

  py::class_<Connection>(m, "_Connection", "The compiled base of brova.Connection.")
      .def(py::init([](const std::string &mission, const std::string &spacecraft, const std::string &instrument,
                       const std::string &event, const std::optional<std::string> &site,
                       const std::optional<std::string> &server, std::optional<int> port,
                       std::optional<bool> threaded, std::optional<std::int64_t> timeout_ms) {
             return Connection::open({mission, spacecraft, instrument, event},
                                     {site, server, port, threaded, timeout_ms});
           }),
           py::arg("mission"), py::arg("spacecraft"), py::arg("instrument"), py::arg("event"), py::kw_only(),
           py::arg("site") = py::none(), py::arg("server") = py::none(), py::arg("port") = py::none(),
           py::arg("threaded") = py::none(), py::arg("timeout_ms") = py::none())
      .def_property_readonly("handle", &Connection::handle,
                             "The stream handle of the C interface; -1 once closed.")
      .def_property_readonly("closed", &Connection::closed, "True once the connection is closed.")
      .def("close", &Connection::close,
           "Ends the connection. Closing a closed connection does nothing; the descriptor is closed even when "
           "the server does not agree (which raises).")
      .def("select_stream", &Connection::select_stream, py::arg("name"),
           "Selects a stream (a .tmd file or a .daq list) of the domain by name.")
      .def("_select_time_range", &Connection::select_time_range, py::arg("start"), py::arg("end"),
           py::arg("half_open") = false)
      .def("find_event", &Connection::find_event,
           "Moves to the next event; False at the end of the stream.")
      .def("_position", &Connection::position)
      .def("_set_position", &Connection::set_position, py::arg("ur8"))
      .def("read", &Connection::read, py::arg("item"), py::arg("type") = "r8",
           "The current event's item: a NumPy array of all its values (type 'i4', 'r4' or 'r8', or the dtypes\n"
           "int32, float32, float64) or, for type 'char' (or str), a str.")
      .def("help", &Connection::help, py::arg("topic") = "",
           "The server's help on a topic: '' (usage), 'domains', 'streams', 'items', or a chooser URL.")
      .def("error_stack", &Connection::error_stack, py::arg("selector") = "message",
           "One text about the last failure ('code', 'name', 'message', 'description'): from the library's\n"
           "record after a failure the client found, else the server's about this connection.")
      .def("_set_timeout", &Connection::set_timeout, py::arg("milliseconds"))
      .def("noop", &Connection::noop, "Sends a request that does nothing: checks that the server answers.")
      .def("_read_table", &Connection::read_table, py::arg("items"), py::arg("max_events"), py::arg("window"))
      .def("_chunks", [](Connection &c, const py::list &items, long max_events, long chunk,
                         int window) { return std::make_unique<ChunkReader>(c, items, max_events, chunk, window); },
           py::keep_alive<0, 1>(), py::arg("items"), py::arg("max_events"), py::arg("chunk"), py::arg("window"));

  py::class_<ChunkReader>(m, "_ChunkReader", "The chunks of a bulk read; made by _Connection._chunks.")
      .def("next", &ChunkReader::next)
      .def_property_readonly("chunk", &ChunkReader::chunk);
}

}  // namespace brova::python
