// TM_Bulk_Read_idl: one TM_Bulk_Read_c of at most `rows` events into arrays
// that the IDL caller made, one array per value type. IDL hands over each
// array as the address of its data and nothing more, so the caller also
// says how many elements each one holds, and every column the read will
// write is checked against those counts before the library is called; a
// refused call has sent nothing and written nothing.
//
// Arguments, in order (IDL types):
//   handle      LONG
//   names       STRING[n]       the items
//   types       STRING[n]       their types: I4, R4, R8 or CHAR, any case
//   capacities  LONG[n]         values per event (text: bytes with the NUL)
//   starts      LONG[n]         the element where each item's column starts
//                               in the array of its type
//   rows        LONG            events at most
//   window      LONG            requests in flight (0: the library's default)
//   times       DOUBLE[rows]
//   i4, r4, r8  LONG, FLOAT, DOUBLE arrays holding the columns of that type
//   text        BYTE array holding the text columns
//   lengths     LONG[rows, n]   per cell: values, or characters of a text + 1
//   statuses    LONG[rows, n]   per cell: 0, -1205, -1207 or the server's word
//   sizes       LONG[11]        element counts of names, types, capacities,
//                               starts, times, i4, r4, r8, text, lengths and
//                               statuses
//   events      LONG            receives the number of complete events
//   end_status  LONG            receives the status that ended the stream
// A column holds rows * capacity elements, row e (event e) at e * capacity;
// the columns of one type lie in item order without overlapping. With n 0
// the read gives times only, and the item arrays are not looked at.
//
// TM_Chunk_Rows_idl: the events of the next TM_Bulk_Read_idl call of a read
// that goes a chunk at a time, as brova::next_chunk sizes every binding's
// chunks (the first as asked, then twice the one before, within the byte
// cap of rows at the items' capacities).
//   types       STRING[n]       as for TM_Bulk_Read_idl
//   capacities  LONG[n]
//   n           LONG            the number of items
//   previous    LONG            events of the call before; 0 for the first
//   first       LONG            events of the first call; 0: the default
//   rows        LONG            receives the events of the next call
// An unknown type or a capacity below 1 counts as a byte: the read itself
// refuses it.
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "brova/reader.hpp"
#include "brovaclient.h"
#include "idl_args.h"

#define BROVA_IDL_EXPORT extern "C" __attribute__((visibility("default")))

namespace brova::idl {
namespace {

constexpr const char *kEntry = "TM_Bulk_Read_idl";

enum Arg : int {
  HANDLE, NAMES, TYPES, CAPACITIES, STARTS, ROWS, WINDOW, TIMES, I4S, R4S, R8S, TEXTS, LENGTHS, STATUSES, SIZES,
  EVENTS, END_STATUS, ARG_COUNT
};
enum Size : int { N_NAMES, N_TYPES, N_CAPACITIES, N_STARTS, N_TIMES, N_I4, N_R4, N_R8, N_TEXT, N_LENGTHS, N_STATUSES };

// An item type: its name for IDL, its code for the library, and the array
// that holds the columns of its items.
struct ItemType {
  const char *name;
  int code;
  int arg;
  int size;
  std::size_t element;
  const char *idl_type;
};
constexpr ItemType kTypes[] = {
    {"I4", TM_ITEM_I4, I4S, N_I4, sizeof(int32_t), "LONG"},
    {"R4", TM_ITEM_R4, R4S, N_R4, sizeof(float), "FLOAT"},
    {"R8", TM_ITEM_R8, R8S, N_R8, sizeof(double), "DOUBLE"},
    {"CHAR", TM_ITEM_CHAR, TEXTS, N_TEXT, 1, "BYTE"},
};

const ItemType *type_named(const char *name) {
  for (const ItemType &type : kTypes) {
    if (name != nullptr && strcasecmp(name, type.name) == 0) return &type;
  }
  return nullptr;
}

const ItemType *type_coded(int code) {
  for (const ItemType &type : kTypes) {
    if (type.code == code) return &type;
  }
  return nullptr;
}

int refuse_count(const char *what, int32_t has, int64_t needs) {
  return gseerror(TM_ERR_BAD_PARAMETER, "%s: %s holds %d elements, needs %lld", kEntry, what, static_cast<int>(has),
                  static_cast<long long>(needs));
}

// Fills items[] from the arguments after checking every array against its
// count, so that nothing is sent when an argument is wrong. An item whose
// capacity the library refuses gets no column; the library's own check then
// names it.
int plan_items(void **argv, int32_t rows, std::vector<TMBulkItem> &items) {
  const int32_t *sizes = static_cast<const int32_t *>(argv[SIZES]);
  const int32_t n = sizes[N_NAMES];
  if (n < 0 || n > TM_BULK_MAX_ITEMS)
    return gseerror(TM_ERR_BAD_PARAMETER, "%s: %d item names; a read takes 0 to %d items", kEntry,
                    static_cast<int>(n), TM_BULK_MAX_ITEMS);
  if (n > 0) {
    for (const auto &[index, what] : {std::pair{N_TYPES, "types"}, {N_CAPACITIES, "capacities"}, {N_STARTS, "starts"}}) {
      if (sizes[index] != n)
        return gseerror(TM_ERR_BAD_PARAMETER, "%s: %d %s for %d items", kEntry, static_cast<int>(sizes[index]), what,
                        static_cast<int>(n));
    }
  }
  if (rows < 0)
    return gseerror(TM_ERR_BAD_PARAMETER, "%s: %d events asked for; columns need 0 or more", kEntry,
                    static_cast<int>(rows));
  if (sizes[N_TIMES] < rows) return refuse_count("times", sizes[N_TIMES], rows);
  const int64_t cells = int64_t{rows} * n;
  if (sizes[N_LENGTHS] < cells) return refuse_count("lengths", sizes[N_LENGTHS], cells);
  if (sizes[N_STATUSES] < cells) return refuse_count("statuses", sizes[N_STATUSES], cells);

  const auto *names = static_cast<const IdlString *>(argv[NAMES]);
  const auto *types = static_cast<const IdlString *>(argv[TYPES]);
  const int32_t *capacities = static_cast<const int32_t *>(argv[CAPACITIES]);
  const int32_t *starts = static_cast<const int32_t *>(argv[STARTS]);
  int64_t used[std::size(kTypes)] = {};  // elements taken so far of each array
  items.resize(static_cast<std::size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const ItemType *type = type_named(types[i].s);
    if (type == nullptr)
      return gseerror(TM_ERR_BAD_PARAMETER, "%s: item %d (\"%.64s\") has the unknown type \"%.16s\"; types are I4, R4, "
                      "R8 and CHAR", kEntry, static_cast<int>(i), names[i].s ? names[i].s : "",
                      types[i].s ? types[i].s : "");
    const int32_t capacity = capacities[i];
    TMBulkItem &item = items[static_cast<std::size_t>(i)];
    item = {names[i].s, type->code, capacity, nullptr, static_cast<int *>(argv[LENGTHS]) + int64_t{rows} * i,
            static_cast<int *>(argv[STATUSES]) + int64_t{rows} * i};
    if (capacity < 1) continue;
    int64_t &taken = used[type - kTypes];
    const int64_t start = starts[i];
    const int64_t end = start + int64_t{rows} * capacity;
    if (start < taken)
      return gseerror(TM_ERR_BAD_PARAMETER, "%s: the column of item %d starts at %s element %lld, %s", kEntry,
                      static_cast<int>(i), type->idl_type, static_cast<long long>(start),
                      start < 0 ? "before the array" : "inside the column before it");
    if (end > sizes[type->size])
      return gseerror(TM_ERR_BAD_PARAMETER, "%s: the column of item %d ends at %s element %lld of %d", kEntry,
                      static_cast<int>(i), type->idl_type, static_cast<long long>(end),
                      static_cast<int>(sizes[type->size]));
    taken = end;
    item.values = static_cast<unsigned char *>(argv[type->arg]) + start * static_cast<int64_t>(type->element);
  }
  return 0;
}

// What IDL receives of the cells read: values past a cell's count are 0, so
// that a failed cell reads as zeros and a text as its characters, whatever
// the arrays held before. A text's length counts its NUL, as in every
// binding's bulk read.
void finish_cells(const std::vector<TMBulkItem> &items, long events) {
  for (const TMBulkItem &item : items) {
    if (item.values == nullptr) continue;
    const std::size_t element = type_coded(item.type)->element;
    const std::size_t row = std::size_t(item.capacity) * element;
    auto *values = static_cast<unsigned char *>(item.values);
    for (long e = 0; e < events; ++e) {
      const std::size_t used = std::size_t(item.lengths[e]) * element;
      if (used < row) std::memset(values + std::size_t(e) * row + used, 0, row - used);
    }
  }
}

constexpr const char *kChunkEntry = "TM_Chunk_Rows_idl";
enum ChunkArg : int { CHUNK_TYPES, CHUNK_CAPACITIES, CHUNK_ITEMS, CHUNK_PREVIOUS, CHUNK_FIRST, CHUNK_ROWS,
                      CHUNK_ARG_COUNT };

// The items of a chunked read as far as their rows' bytes go.
std::vector<Item> chunk_items(void **argv) {
  const int32_t n = std::clamp(Int::get(argv[CHUNK_ITEMS]), 0, TM_BULK_MAX_ITEMS);
  const auto *types = static_cast<const IdlString *>(argv[CHUNK_TYPES]);
  const int32_t *capacities = static_cast<const int32_t *>(argv[CHUNK_CAPACITIES]);
  std::vector<Item> items(static_cast<std::size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const ItemType *type = type_named(types[i].s);
    Item &item = items[static_cast<std::size_t>(i)];
    item.type = type != nullptr ? static_cast<Type>(type->code) : Type::Text;
    item.capacity = type != nullptr ? std::max(capacities[i], 1) : 1;
  }
  return items;
}

}  // namespace
}  // namespace brova::idl

using namespace brova::idl;

BROVA_IDL_EXPORT int TM_Bulk_Read_idl(int argc, void *argv[]) noexcept {
  if (argc < ARG_COUNT) return too_few_arguments(kEntry, ARG_COUNT, argc);
  const int32_t rows = Int::get(argv[ROWS]);
  try {
    std::vector<TMBulkItem> items;
    if (int rc = plan_items(argv, rows, items); rc != 0) return rc;
    long events = 0;
    int end_status = 0;
    const int rc = TM_Bulk_Read_c(Int::get(argv[HANDLE]), items.data(), static_cast<int>(items.size()), rows,
                                  Int::get(argv[WINDOW]), RealOut::get(argv[TIMES]), nullptr, nullptr, &events,
                                  &end_status);
    finish_cells(items, events);
    *IntOut::get(argv[EVENTS]) = static_cast<int32_t>(events);
    *IntOut::get(argv[END_STATUS]) = end_status;
    return rc;
  } catch (const std::bad_alloc &) {
    return gseerror(TM_ERR_NO_MEMORY, "%s: no memory for %d items", kEntry,
                    static_cast<int>(static_cast<const int32_t *>(argv[SIZES])[N_NAMES]));
  }
}

BROVA_IDL_EXPORT int TM_Chunk_Rows_idl(int argc, void *argv[]) noexcept {
  if (argc < CHUNK_ARG_COUNT) return too_few_arguments(kChunkEntry, CHUNK_ARG_COUNT, argc);
  try {
    const int32_t first = Int::get(argv[CHUNK_FIRST]);
    const long rows = brova::next_chunk(Int::get(argv[CHUNK_PREVIOUS]), brova::row_bytes(chunk_items(argv)),
                                        first > 0 ? first : brova::FIRST_CHUNK);
    *IntOut::get(argv[CHUNK_ROWS]) = static_cast<int32_t>(std::min<long>(rows, INT32_MAX));
    return 0;
  } catch (const std::bad_alloc &) {
    return gseerror(TM_ERR_NO_MEMORY, "%s: no memory for the items", kChunkEntry);
  }
}
