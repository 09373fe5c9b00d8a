/*
 * Turns a table read by the C++ API into the dict of NumPy arrays that Python receives. with_times
 * first adds the converted event times, and table_to_python then moves the vectors out into
 * arrays, leaving the table spent. Numbers keep their memory, while texts are built anew as Python
 * strings.
 */
#include "table.h"

#include <Python.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <variant>

#include "call.h"

namespace brova::python {

py::array datetime64_array(std::vector<std::int64_t> &&ms, std::vector<py::ssize_t> shape) {
  return move_to_array(std::move(ms), std::move(shape), py::dtype("datetime64[ms]"));
}

ReadTable with_times(brova::Table &&table) {
  ReadTable read{std::move(table), {}};
  read.time_ms.resize(read.table.times.size());
  ur8_to_unix_ms(read.table.times.data(), read.time_ms.data(), read.time_ms.size());
  return read;
}

namespace {

// One text per event (the bytes before the NUL), None where the cell holds
// no text (a failed item).
py::array text_column(const brova::Column &column, std::size_t events) {
  py::array texts(py::dtype("O"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(events)});
  auto **cells = static_cast<PyObject **>(texts.mutable_data());
  for (std::size_t e = 0; e < events; ++e) {
    py::object text = py::none();
    // A length of 0 gives None, so an empty text looks the same as a failed one.
    if (column.lengths[e] > 0) {
      const std::string_view bytes = column.text(e);
      text = decode(bytes.data(), bytes.size());
    }
    // The array takes over the new reference, and whatever the cell held before is released.
    Py_XSETREF(cells[e], text.release().ptr());
  }
  return texts;
}

}  // namespace

py::dict table_to_python(ReadTable &&read) {
  brova::Table &table = read.table;
  // Taken before the moves below empty the table's vectors.
  const std::size_t events = table.size();
  const auto rows = static_cast<py::ssize_t>(events);
  py::dict out;
  out["ur8"] = move_to_array(std::move(table.times), {rows});
  out["time"] = datetime64_array(std::move(read.time_ms), {rows});
  out["end_status"] = table.end_status;
  py::list values, lengths, statuses;
  for (brova::Column &column : table.columns) {
    if (column.type == brova::Type::Text) {
      values.append(text_column(column, events));
    } else {
      // Rows of the item's capacity, the values past a cell's length 0.
      column.widen(column.capacity);
      std::vector<py::ssize_t> shape{rows};
      // With 3 events, capacity 1 gives the shape (3,) and capacity 4 gives (3, 4).
      if (column.capacity > 1) shape.push_back(column.capacity);
      std::visit(
          [&](auto &v) {
            // std::visit compiles this for the char vector too; texts were handled above, so that
            // case adds nothing.
            if constexpr (!std::is_same_v<typename std::decay_t<decltype(v)>::value_type, char>)
              values.append(move_to_array(std::move(v), shape));
          },
          column.values);
    }
    // Moved only now, because text_column reads the lengths.
    lengths.append(move_to_array(std::move(column.lengths), {rows}));
    statuses.append(move_to_array(std::move(column.statuses), {rows}));
  }
  out["values"] = values;
  out["lengths"] = lengths;
  out["statuses"] = statuses;
  return out;
}

}  // namespace brova::python
