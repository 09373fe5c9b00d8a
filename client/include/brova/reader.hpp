// brova/reader.hpp - bulk reads of many events into columns, over TM_Bulk_Read_c.
//
// A bulk read steps through the selected stream from its current position
// and reads, for each event, its time and a list of items, with many requests
// in flight. Two ways to take the events:
//
//   std::vector<brova::Item> items = {{"Bx", brova::Type::R8, 1}, {"MODE", brova::Type::Text, 32}};
//   for (const brova::Event &e : brova::Reader(handle, items)) {      // event by event
//     double bx = e.values<double>(0)[0];
//     std::string_view mode = e.text(1);
//   }
//   brova::Table table = brova::read_table(handle, items);              // all of them at once
//   std::span<const double> bx = table.columns[0].cell<double>(0);
//
// A reader asks for its events a chunk at a time (one bulk read call per
// chunk, each ending exactly after its last event): ReaderOptions::chunk
// events first, then twice as many each time up to LAST_CHUNK, none of them
// more than CHUNK_BYTES of rows at the items' capacities. With the adaptive
// window each chunk starts where the last one left the window. The stream
// stands right after the last event of the chunk read when the loop ends
// early, and the connection is ready for the next call. read_table reads in
// one call. Table columns are plain vectors, to be moved out whole, whose
// memory grows with the values that arrive rather than with the capacities
// (Column::width).
//
// An item that fails for an event does not end the read: its cell has the
// status (-1207 when the item has more values than its capacity, or the
// server's status word) and length 0. The end of the stream (status 30) ends
// the read; any other status that ends it, and every failure of the read
// itself, throws brova::Error after the events read before it.
#ifndef BROVA_READER_HPP
#define BROVA_READER_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "brova/error.hpp"
#include "brova/time.hpp"
#include "brovaclient.h"

namespace brova {

// Types of the items, as TM_Bulk_Read_c names them.
enum class Type : int {
  I4 = TM_ITEM_I4,    // std::int32_t
  R4 = TM_ITEM_R4,    // float
  R8 = TM_ITEM_R8,    // double
  Text = TM_ITEM_CHAR, // char: text with its NUL
};

// One item of a bulk read.
struct Item {
  std::string name;
  Type type = Type::R8;
  // Values per event; for text, bytes with the NUL.
  int capacity = 1;
};

// The sizes of a chunked read's calls, for ChunkReader and for every binding
// that reads a chunk at a time: FIRST_CHUNK events first (or as many as the
// caller asks for), then twice as many each time up to LAST_CHUNK (a first
// chunk asked larger stays as it is), and never more events than fit
// CHUNK_BYTES at the items' capacities; a chunk holds at least one event
// however large its rows may be.
inline constexpr long FIRST_CHUNK = 4096;
inline constexpr long LAST_CHUNK = 1L << 20;
inline constexpr std::size_t CHUNK_BYTES = std::size_t{64} << 20;

// Bytes of one value of an item of this type (text: one character).
inline std::size_t value_bytes(Type type) {
  switch (type) {
    case Type::I4: return sizeof(std::int32_t);
    case Type::R4: return sizeof(float);
    case Type::R8: return sizeof(double);
    case Type::Text: return 1;
  }
  return 1;
}

// Bytes of one event's row at the items' capacities: its time, and per item
// its values, its length and its status.
inline std::size_t row_bytes(const std::vector<Item> &items) {
  std::size_t row = sizeof(double);
  for (const Item &item : items)
    row += static_cast<std::size_t>(std::max(item.capacity, 1)) * value_bytes(item.type) + 2 * sizeof(int);
  return row;
}

// Events of the chunk that follows one of `previous` events (previous 0: the
// first chunk, of `first` events), for rows of `row` bytes (row_bytes).
inline long next_chunk(long previous, std::size_t row, long first = FIRST_CHUNK) {
  const long wanted = previous <= 0 ? first : previous >= LAST_CHUNK ? previous : std::min(2 * previous, LAST_CHUNK);
  const auto fitting = static_cast<long>(CHUNK_BYTES / std::max<std::size_t>(row, 1));
  return std::max(1L, std::min(wanted, fitting));
}

namespace detail {

template <class T>
struct TypeOf;
template <>
struct TypeOf<std::int32_t> {
  static constexpr Type value = Type::I4;
};
template <>
struct TypeOf<float> {
  static constexpr Type value = Type::R4;
};
template <>
struct TypeOf<double> {
  static constexpr Type value = Type::R8;
};
template <>
struct TypeOf<char> {
  static constexpr Type value = Type::Text;
};

inline const char *type_name(Type type) {
  switch (type) {
    case Type::I4: return "I4";
    case Type::R4: return "R4";
    case Type::R8: return "R8";
    case Type::Text: return "text";
  }
  return "unknown";
}

}  // namespace detail

// The C++ types of item values: std::int32_t, float, double and char.
template <class T>
concept Value = requires { detail::TypeOf<T>::value; };

// The values of one item, event after event. The rows grow with the
// replies that arrive, never with the capacity alone: a capacity taken from
// a server's claim costs nothing until values come. Each row is `width`
// values wide, enough for the longest cell read; a longer cell widens every
// row (about twice as wide each time, never wider than the capacity).
struct Column {
  using Values = std::variant<std::vector<std::int32_t>, std::vector<float>, std::vector<double>, std::vector<char>>;

  std::string name;
  Type type = Type::R8;
  // Values a cell takes at most (text: bytes with the NUL); a reply with
  // more fails its cell with -1207.
  int capacity = 1;
  // Values per row of `values`: at least the longest cell's length, at most
  // the capacity; 0 while no cell holds a value.
  int width = 0;
  // width values per event (the vector of the item's type): event e's from
  // e * width, its cell's values first and zeros after them.
  Values values;
  // Per event: the number of values, or the text length + 1 (the NUL
  // counted, so an empty text is 1); 0 on failure.
  std::vector<int> lengths;
  // Per event: 0, -1205, -1207 or the server's status word.
  std::vector<int> statuses;

  // The whole column of values; T must be the item's type.
  template <Value T>
  const std::vector<T> &values_as() const {
    const auto *column = std::get_if<std::vector<T>>(&values);
    if (!column)
      fail(TM_ERR_BAD_PARAMETER, "Item \"" + name + "\" holds " + detail::type_name(type) + " values, not " +
                                     detail::type_name(detail::TypeOf<T>::value));
    return *column;
  }
  template <Value T>
  std::vector<T> &values_as() {
    return const_cast<std::vector<T> &>(std::as_const(*this).values_as<T>());
  }

  // Event e's values: `length` of them (text: with its NUL).
  template <Value T>
  std::span<const T> cell(std::size_t e) const {
    const std::vector<T> &column = values_as<T>();
    check_event(e);
    const auto count = static_cast<std::size_t>(std::clamp(lengths[e], 0, width));
    return std::span<const T>(column).subspan(e * static_cast<std::size_t>(width), count);
  }

  // Event e's text without its NUL.
  std::string_view text(std::size_t e) const {
    std::span<const char> bytes = cell<char>(e);
    return std::string_view(bytes.data(), bytes.empty() ? 0 : bytes.size() - 1);
  }

  // Lays the rows out `wider` values apart (at most the capacity; a width
  // below the present one changes nothing), the added values 0: widen(capacity)
  // gives every event a row of the item's capacity.
  void widen(int wider) {
    wider = std::min(wider, capacity);
    if (wider <= width) return;
    std::visit(
        [&](auto &v) {
          using T = typename std::decay_t<decltype(v)>::value_type;
          const std::size_t rows = lengths.size(), from = static_cast<std::size_t>(width);
          std::vector<T> out(rows * static_cast<std::size_t>(wider));
          for (std::size_t e = 0; e < rows; ++e)
            std::copy_n(v.data() + e * from, from, out.data() + e * static_cast<std::size_t>(wider));
          v = std::move(out);
        },
        values);
    width = wider;
  }

  // Adds a row for the next event: `length` values (or none on failure)
  // from `data`, widening the rows when the cell is longer than they are.
  void append(const void *data, int length, int status) {
    const int count = std::clamp(length, 0, capacity);
    if (count > width) widen(std::max(count, 2 * width));
    std::visit(
        [&](auto &v) {
          using T = typename std::decay_t<decltype(v)>::value_type;
          const std::size_t at = v.size();
          v.resize(at + static_cast<std::size_t>(width));
          if (count > 0) std::memcpy(v.data() + at, data, static_cast<std::size_t>(count) * sizeof(T));
        },
        values);
    lengths.push_back(length);
    statuses.push_back(status);
  }

 private:
  void check_event(std::size_t e) const {
    if (e >= lengths.size())
      fail(TM_ERR_BAD_PARAMETER,
           "Event " + std::to_string(e) + " beyond the " + std::to_string(lengths.size()) + " events read");
  }
};

struct Table;

// One event of a bulk read: a row of a Table. Item numbers i follow the
// order of the items given to the read.
class Event {
 public:
  Event(const Table &table, std::size_t row, long index) : table_(&table), row_(row), index_(index) {}

  // The event's place in its read, from 0.
  long index() const { return index_; }
  double ur8() const;
  Time time() const { return from_ur8(ur8()); }
  template <Value T>
  std::span<const T> values(std::size_t i) const {
    return column(i).template cell<T>(row_);
  }
  std::string_view text(std::size_t i) const { return column(i).text(row_); }
  int status(std::size_t i) const { return column(i).statuses[row_]; }
  int length(std::size_t i) const { return column(i).lengths[row_]; }

 private:
  const Column &column(std::size_t i) const;

  const Table *table_;
  std::size_t row_;
  long index_;
};

// The result of read_table: a column of event times (UR8) and one Column per
// item, in the order of the items.
struct Table {
  std::vector<double> times;
  std::vector<Column> columns;
  // The status with which the server ended the stream (30: no more events),
  // or 0 when the read stopped at its maximum.
  int end_status = 0;

  std::size_t size() const { return times.size(); }
  Event operator[](std::size_t e) const { return Event(*this, e, static_cast<long>(e)); }

  // The column of the item of this name.
  const Column &column(std::string_view name) const {
    for (const Column &c : columns)
      if (c.name == name) return c;
    fail(TM_ERR_BAD_PARAMETER, "The table has no item \"" + std::string(name) + "\"");
  }
};

inline double Event::ur8() const { return table_->times[row_]; }

inline const Column &Event::column(std::size_t i) const {
  if (i >= table_->columns.size())
    fail(TM_ERR_BAD_PARAMETER,
         "Item " + std::to_string(i) + " beyond the " + std::to_string(table_->columns.size()) + " items read");
  return table_->columns[i];
}

namespace detail {

// An empty table for the items, after the checks that guard its memory.
inline Table make_table(const std::vector<Item> &items) {
  Table table;
  table.columns.reserve(items.size());
  for (const Item &item : items) {
    Column column;
    column.name = c_text(item.name, "Item name");
    column.type = item.type;
    column.capacity = item.capacity;
    switch (item.type) {
      case Type::I4: column.values.emplace<std::vector<std::int32_t>>(); break;
      case Type::R4: column.values.emplace<std::vector<float>>(); break;
      case Type::R8: column.values.emplace<std::vector<double>>(); break;
      case Type::Text: column.values.emplace<std::vector<char>>(); break;
      default:
        fail(TM_ERR_BAD_PARAMETER,
             "Item \"" + item.name + "\" has the unknown type " + std::to_string(static_cast<int>(item.type)));
    }
    if (item.capacity < 1) fail(TM_ERR_BAD_SIZE, "Size of buffer must be a positive integer.");
    table.columns.push_back(std::move(column));
  }
  return table;
}

// Drops every row, keeping the memory and the width of the columns.
inline void clear_rows(Table &table) {
  table.times.clear();
  for (Column &c : table.columns) {
    std::visit([](auto &v) { v.clear(); }, c.values);
    c.lengths.clear();
    c.statuses.clear();
  }
}

// Drops the cells of an event whose appending failed part way: every
// column keeps as many rows as there are times.
inline void drop_partial_row(Table &table) {
  const std::size_t rows = table.times.size();
  for (Column &c : table.columns) {
    if (c.lengths.size() <= rows) continue;
    std::visit([&](auto &v) { v.resize(rows * static_cast<std::size_t>(c.width)); }, c.values);
    c.lengths.resize(rows);
    c.statuses.resize(rows);
  }
}

// Appends each event of a bulk read to a table as the read delivers it:
// the read keeps no columns of its own, so its cells take the memory of the
// replies and the table's rows that of the longest cell.
class RowAppender {
 public:
  explicit RowAppender(Table &table) : table_(table) {}

  static int on_event(void *user, long, double time, const TMBulkCell *cells, int count) noexcept {
    auto *self = static_cast<RowAppender *>(user);
    try {
      for (int i = 0; i < count; ++i) {
        const TMBulkCell &cell = cells[i];
        self->table_.columns[static_cast<std::size_t>(i)].append(cell.values, cell.length, cell.status);
      }
      self->table_.times.push_back(time);
      return 0;
    } catch (...) {
      self->error_ = std::current_exception();
      return 1;  // ends the read; rethrown after it
    }
  }
  void rethrow() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  Table &table_;
  std::exception_ptr error_;
};

// Reads up to `count` events (TM_BULK_ALL_EVENTS: to the end of the stream)
// and appends them to the table's rows; returns the number read, and
// table.end_status says why the read ended early. With the adaptive window
// (0) and `learned`, the window starts from *learned and hands back what it
// learned there.
inline long read_rows(int handle, Table &table, long count, int window, TMBulkWindow *learned = nullptr) {
  std::vector<TMBulkItem> items;
  items.reserve(table.columns.size());
  for (const Column &c : table.columns)
    items.push_back({c.name.c_str(), static_cast<int>(c.type), c.capacity, nullptr, nullptr, nullptr});
  RowAppender appender(table);
  long events = 0;
  int end_status = 0;
  const int rc =
      window == TM_BULK_DEFAULT_WINDOW && learned
          ? TM_Bulk_Read_Window_c(handle, items.data(), static_cast<int>(items.size()), count, learned, nullptr,
                                  &RowAppender::on_event, &appender, &events, &end_status)
          : TM_Bulk_Read_c(handle, items.data(), static_cast<int>(items.size()), count, window, nullptr,
                           &RowAppender::on_event, &appender, &events, &end_status);
  table.end_status = end_status;
  appender.rethrow();
  check(rc, handle);
  return events;
}

// The end of the stream is the end of a read; any other status that ends it
// is a failure.
inline void check_end(int end_status, int handle) {
  if (end_status != 0 && end_status != static_cast<int>(ServerStatus::NoMoreEvents))
    throw ServerError::from_server(end_status, handle);
}

}  // namespace detail

struct ReaderOptions {
  // Events to read at most; TM_BULK_ALL_EVENTS: to the end of the stream.
  long max_events = TM_BULK_ALL_EVENTS;
  // Events of the first bulk call; the later ones grow from it (next_chunk).
  long chunk = FIRST_CHUNK;
  // Requests in flight; 0 (TM_BULK_DEFAULT_WINDOW): adaptive.
  int window = 0;
};

// The events of the selected stream, a chunk of events at a time: one
// TM_Bulk_Read_c call per chunk, each ending exactly after its last event,
// the chunks sized by next_chunk. It borrows the connection `handle`, which
// must stay open while it reads. A status other than the end of the stream
// that ended the read, like a failure of the read itself, is thrown by the
// next() after the one that gave the events read before it.
class ChunkReader {
 public:
  ChunkReader(int handle, const std::vector<Item> &items, ReaderOptions options = {})
      : handle_(handle), options_(options), items_(items) {
    if (options_.chunk < 1) fail(TM_ERR_BAD_PARAMETER, "A chunk needs at least one event");
    if (options_.max_events < TM_BULK_ALL_EVENTS)
      fail(TM_ERR_BAD_PARAMETER, "Maximum of events " + std::to_string(options_.max_events) + " is negative");
    detail::make_table(items_);  // checks the items
    row_bytes_ = row_bytes(items_);
    chunk_ = next_chunk(0, row_bytes_, options_.chunk);
  }

  // A table for the items, for next(Table &).
  Table make_table() const { return detail::make_table(items_); }

  // Reads the next chunk into `table` (from make_table(), reused from chunk
  // to chunk: its rows are replaced, its memory kept) and returns its number
  // of events; 0 once the read is over.
  long next(Table &table) {
    detail::clear_rows(table);
    while (!done_) {
      long want = chunk_;
      if (options_.max_events >= 0) want = std::min(want, options_.max_events - taken_);
      if (want <= 0) break;
      const long rows = read_chunk(table, want);
      if (rows > 0) return rows;
    }
    done_ = true;
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    return 0;
  }

  // The next chunk in a table of its own, with exactly its events; empty
  // once the read is over.
  Table next() {
    Table table = make_table();
    next(table);
    return table;
  }

  // Events the next chunk asks for (before the maximum cuts it).
  long chunk() const { return chunk_; }
  // Whether the read is over: the next next() gives no events (or throws
  // the failure that ended the read).
  bool done() const { return done_; }
  // Events read from the stream so far.
  long events_read() const { return taken_; }
  // The status with which the server ended the stream, or 0 so far.
  int end_status() const { return end_status_; }

 private:
  // One bulk call of `want` events into the table's rows; a failure, or a
  // status that ended the stream early, is kept for the next(), which
  // gives the events read first.
  long read_chunk(Table &table, long want) {
    try {
      detail::read_rows(handle_, table, want, options_.window, &window_);
    } catch (...) {
      failure_ = std::current_exception();
      detail::drop_partial_row(table);
    }
    const auto rows = static_cast<long>(table.size());
    taken_ += rows;
    chunk_ = next_chunk(chunk_, row_bytes_);
    if (failure_ || rows < want) {
      done_ = true;
      end_status_ = table.end_status;
      if (!failure_) {
        try {
          detail::check_end(end_status_, handle_);
        } catch (...) {
          failure_ = std::current_exception();
        }
      }
    }
    return rows;
  }

  int handle_;
  ReaderOptions options_;
  std::vector<Item> items_;
  std::size_t row_bytes_ = 0;
  long chunk_ = 0;  // events of the next chunk
  long taken_ = 0;
  bool done_ = false;
  int end_status_ = 0;
  std::exception_ptr failure_;  // still to be thrown
  TMBulkWindow window_{0, 1};   // what the adaptive window learned: the next chunk starts there
};

// The events of the selected stream as a single-pass range, read a chunk at
// a time (ChunkReader). It borrows the connection `handle`, which must stay
// open while it reads. An Event stays valid until the iteration moves into
// the next chunk.
class Reader {
 public:
  Reader(int handle, const std::vector<Item> &items, ReaderOptions options = {})
      : chunks_(handle, items, options), chunk_(chunks_.make_table()) {}

  class Iterator {
   public:
    using iterator_concept = std::input_iterator_tag;
    using value_type = Event;
    using difference_type = std::ptrdiff_t;

    Iterator() = default;
    explicit Iterator(Reader *reader) : reader_(reader) {}

    Event operator*() const {
      const Reader &r = *reader_;
      return Event(r.chunk_, static_cast<std::size_t>(r.pos_), r.chunks_.events_read() - r.rows_ + r.pos_);
    }
    Iterator &operator++() {
      reader_->advance();
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const Iterator &it, std::default_sentinel_t) { return it.at_end(); }

   private:
    bool at_end() const { return reader_->pos_ >= reader_->rows_; }

    Reader *reader_ = nullptr;
  };

  // Reads the first chunk on the first call; later calls go on where the
  // iteration stands.
  Iterator begin() {
    if (!started_) {
      started_ = true;
      next_chunk();
    }
    return Iterator(this);
  }
  std::default_sentinel_t end() const { return {}; }

  // Events taken from the stream so far (the delivered ones and the rest of
  // the current chunk).
  long events_read() const { return chunks_.events_read(); }
  // The status with which the server ended the stream, or 0 so far.
  int end_status() const { return chunks_.end_status(); }

 private:
  void advance() {
    if (++pos_ >= rows_) next_chunk();
  }

  // A chunk that throws leaves the iteration at its end.
  void next_chunk() {
    pos_ = 0;
    rows_ = 0;
    rows_ = chunks_.next(chunk_);
  }

  ChunkReader chunks_;
  Table chunk_;
  long rows_ = 0;  // events in the chunk
  long pos_ = 0;   // the current one
  bool started_ = false;
};

// Reads up to max_events events (TM_BULK_ALL_EVENTS: to the end of the
// stream) of the selected stream on the connection `handle` into columns,
// with `window` requests in flight (0: adaptive, TM_BULK_DEFAULT_WINDOW), in
// one bulk call. The columns grow with the events and values that arrive.
inline Table read_table(int handle, const std::vector<Item> &items, long max_events = TM_BULK_ALL_EVENTS,
                        int window = 0) {
  if (max_events < TM_BULK_ALL_EVENTS)
    fail(TM_ERR_BAD_PARAMETER, "Maximum of events " + std::to_string(max_events) + " is negative");
  Table table = detail::make_table(items);
  if (max_events == 0) return table;
  detail::read_rows(handle, table, max_events, window);
  detail::check_end(table.end_status, handle);
  return table;
}

}  // namespace brova

#endif
