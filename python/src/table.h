// Columns of the C++ API as NumPy arrays, moved rather than copied.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "brova/reader.hpp"

namespace brova::python {

namespace py = pybind11;

// An array over the memory of `values`, which it takes over: the vector
// lives on in a capsule that the array holds, and goes when the array does.
template <class T>
py::array move_to_array(std::vector<T> &&values, std::vector<py::ssize_t> shape,
                        py::dtype dtype = py::dtype::of<T>()) {
  auto owned = std::make_unique<std::vector<T>>(std::move(values));
  T *data = owned->data();
  py::capsule owner(owned.get(), [](void *p) { std::unique_ptr<std::vector<T>>(static_cast<std::vector<T> *>(p)); });
  owned.release();
  return py::array(std::move(dtype), std::move(shape), data, owner);
}

// Unix milliseconds (NaT: the smallest int64) as a datetime64[ms] array.
py::array datetime64_array(std::vector<std::int64_t> &&ms, std::vector<py::ssize_t> shape);

// Unix milliseconds of UR8 times, NaT where a UR8 is not finite or out of
// range. Call it in call_library: a time out of range is recorded.
void ur8_to_unix_ms(const double *ur8, std::int64_t *ms, std::size_t count);

// A table read by the C++ API with the event times converted (in the same
// call_library, right after the read).
struct ReadTable {
  brova::Table table;
  std::vector<std::int64_t> time_ms;
};

ReadTable with_times(brova::Table &&table);

// The table as a dict for brova/_table.py: "ur8" and "time" (datetime64[ms])
// arrays, and per item in order a "values", a "lengths" and a "statuses"
// entry (lists). Numbers of capacity 1 give 1-D arrays, wider ones 2-D
// arrays (events x capacity); texts give object arrays of str, None where
// the cell failed.
py::dict table_to_python(ReadTable &&read);

}  // namespace brova::python
