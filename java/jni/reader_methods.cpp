// The native method of brova.Reader: one chunk of a bulk read. The events
// are read with TM_Bulk_Read_c into native columns, then each column goes
// into its Java array with one region write; a text item takes one String
// per cell. Every argument is checked before TM_Bulk_Read_c is called, so a
// call that is refused has sent nothing and the connection stays in step.
//
// The binding's codes follow the TM methods: a null array, or one of the
// wrong kind or too short for its rows, is TM_JAVA_EXCEPTION (the write
// would be refused); a null name TM_JAVA_LOOKUP_FAILED; a negative row or
// native memory that cannot be had TM_JAVA_NO_MEMORY. A type or capacity the
// library does not take is left to it: it refuses the read before sending.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "frame.h"

using namespace brova::jni;

namespace {

// The Java array each item type lands in, and the bytes of a native value.
struct TypeInfo {
  const char* array_class;
  std::size_t bytes;
};

const TypeInfo* type_info(int type) {
  static constexpr TypeInfo kI4{"[I", 4}, kR4{"[F", 4}, kR8{"[D", 8}, kText{"[Ljava/lang/String;", 1};
  switch (type) {
    case TM_ITEM_I4: return &kI4;
    case TM_ITEM_R4: return &kR4;
    case TM_ITEM_R8: return &kR8;
    case TM_ITEM_CHAR: return &kText;
  }
  return nullptr;
}

// One item of the chunk and its native columns, row e for event first + e.
struct Column {
  std::string name;
  int type = 0;
  int capacity = 0;
  const TypeInfo* info = nullptr;  // null: the library refuses the type
  std::vector<unsigned char> values;
  std::vector<int> lengths;
  std::vector<int> statuses;
};

// Whether `array` is a non-null Java array of the class, with at least
// `elements` elements; a class that cannot be found gives kLookupFailed.
jint check_array(JNIEnv* env, jobject array, const char* array_class, std::int64_t elements) {
  if (array == nullptr) return kException;
  LocalRef<jclass> cls(env, env->FindClass(array_class));
  if (cls.get() == nullptr) return kLookupFailed;
  if (!env->IsInstanceOf(array, cls.get())) return kException;
  return env->GetArrayLength(static_cast<jarray>(array)) < elements ? kException : 0;
}

// The name and the arrays of item i, checked against the rows to come.
jint take_item(JNIEnv* env, jobjectArray names, jobjectArray values, jobjectArray lengths, jobjectArray statuses,
               jsize i, std::int64_t rows, Column& column) {
  {
    LocalRef<jstring> name(env, static_cast<jstring>(env->GetObjectArrayElement(names, i)));
    if (name.get() == nullptr) return kLookupFailed;
    Utf8 chars(env, name.get());
    if (!chars) return kLookupFailed;
    column.name = chars.get();
  }
  column.info = type_info(column.type);
  const bool sized = column.info != nullptr && column.capacity >= 1;
  LocalRef<jobject> v(env, env->GetObjectArrayElement(values, i));
  if (sized) {
    const std::int64_t elements = column.type == TM_ITEM_CHAR ? rows : rows * column.capacity;
    if (jint r = check_array(env, v.get(), column.info->array_class, elements); r != 0) return r;
  } else if (v.get() == nullptr) {
    return kException;
  }
  for (jobjectArray list : {lengths, statuses}) {
    LocalRef<jobject> ints(env, env->GetObjectArrayElement(list, i));
    if (jint r = check_array(env, ints.get(), "[I", rows); r != 0) return r;
  }
  return 0;
}

// Makes a failed cell empty, and clears what lies past a cell's values, so
// that the Java rows hold nothing but the values read.
void tidy_rows(Column& c, long events) {
  const std::size_t row = static_cast<std::size_t>(c.capacity) * c.info->bytes;
  for (long e = 0; e < events; ++e) {
    int& length = c.lengths[static_cast<std::size_t>(e)];
    if (c.statuses[static_cast<std::size_t>(e)] != 0 || length < 0 || length > c.capacity) length = 0;
    unsigned char* cell = c.values.data() + static_cast<std::size_t>(e) * row;
    const std::size_t used = static_cast<std::size_t>(length) * c.info->bytes;
    std::memset(cell + used, 0, row - used);
  }
}

// Copies `events` rows of a column into its Java arrays from row `first` on.
void write_column(WriteBack& wb, JNIEnv* env, Column& c, jobject values, jobject lengths, jobject statuses,
                  jint first, long events) {
  const auto n = static_cast<jsize>(events);
  tidy_rows(c, events);
  if (c.type == TM_ITEM_CHAR) {
    const auto row = static_cast<std::size_t>(c.capacity);
    for (jsize e = 0; e < n && wb.ok(); ++e) {
      if (c.lengths[static_cast<std::size_t>(e)] == 0) continue;  // a failed cell stays null
      LocalRef<jstring> text(env, wb.new_string(reinterpret_cast<const char*>(c.values.data() + e * row)));
      wb.set_element(static_cast<jobjectArray>(values), first + e, text.get());
    }
  } else {
    const jsize start = first * c.capacity;
    const jsize count = n * c.capacity;
    const void* data = c.values.data();
    switch (c.type) {
      case TM_ITEM_I4: wb.set_region(values, count, static_cast<const jint*>(data), start); break;
      case TM_ITEM_R4: wb.set_region(values, count, static_cast<const jfloat*>(data), start); break;
      default: wb.set_region(values, count, static_cast<const jdouble*>(data), start); break;
    }
  }
  wb.set_region(lengths, n, c.lengths.data(), first);
  wb.set_region(statuses, n, c.statuses.data(), first);
}

jint read_chunk(JNIEnv* env, jint stream, jobjectArray names, jintArray types, jintArray capacities, jint window,
                jint first, jint count, jdoubleArray times, jobjectArray values, jobjectArray lengths,
                jobjectArray statuses, jintArray progress) {
  if (names == nullptr || types == nullptr || capacities == nullptr || times == nullptr || values == nullptr ||
      lengths == nullptr || statuses == nullptr || progress == nullptr)
    return kException;
  if (first < 0 || count < 0) return kNoMemory;
  const jsize n = env->GetArrayLength(names);
  for (jarray a : {static_cast<jarray>(types), static_cast<jarray>(capacities), static_cast<jarray>(values),
                   static_cast<jarray>(lengths), static_cast<jarray>(statuses)}) {
    if (env->GetArrayLength(a) != n) return kException;
  }
  const std::int64_t rows = std::int64_t{first} + count;
  if (env->GetArrayLength(times) < rows || env->GetArrayLength(progress) < 2) return kException;

  std::vector<jint> type(static_cast<std::size_t>(n)), capacity(static_cast<std::size_t>(n));
  if (n > 0) {
    env->GetIntArrayRegion(types, 0, n, type.data());
    env->GetIntArrayRegion(capacities, 0, n, capacity.data());
  }
  std::vector<Column> columns(static_cast<std::size_t>(n));
  std::vector<TMBulkItem> items(static_cast<std::size_t>(n));
  for (jsize i = 0; i < n; ++i) {
    Column& c = columns[static_cast<std::size_t>(i)];
    c.type = type[static_cast<std::size_t>(i)];
    c.capacity = capacity[static_cast<std::size_t>(i)];
    if (jint r = take_item(env, names, values, lengths, statuses, i, rows, c); r != 0) return r;
    TMBulkItem& item = items[static_cast<std::size_t>(i)];
    item = {c.name.c_str(), c.type, c.capacity, nullptr, nullptr, nullptr};
    if (c.info == nullptr || c.capacity < 1) continue;
    c.values.resize(static_cast<std::size_t>(count) * static_cast<std::size_t>(c.capacity) * c.info->bytes);
    c.lengths.resize(static_cast<std::size_t>(count));
    c.statuses.resize(static_cast<std::size_t>(count));
    item.values = c.values.data();
    item.lengths = c.lengths.data();
    item.statuses = c.statuses.data();
  }
  std::vector<double> native_times(static_cast<std::size_t>(count));

  long events = 0;
  int end_status = 0;
  const int r = TM_Bulk_Read_c(stream, items.data(), n, count, window, native_times.data(), nullptr, nullptr,
                               &events, &end_status);
  events = std::clamp(events, 0L, static_cast<long>(count));

  WriteBack wb(env);
  wb.set_region(times, static_cast<jsize>(events), native_times.data(), first);
  for (jsize i = 0; i < n && wb.ok() && events > 0; ++i) {
    LocalRef<jobject> v(env, env->GetObjectArrayElement(values, i));
    LocalRef<jobject> l(env, env->GetObjectArrayElement(lengths, i));
    LocalRef<jobject> s(env, env->GetObjectArrayElement(statuses, i));
    write_column(wb, env, columns[static_cast<std::size_t>(i)], v.get(), l.get(), s.get(), first, events);
  }
  const jint done[2] = {static_cast<jint>(events), end_status};
  wb.set_region(progress, 2, done);
  return wb.ok() ? r : wb.code();
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_brova_Reader_readChunk(JNIEnv* env, jclass, jint stream, jobjectArray names,
                                                   jintArray types, jintArray capacities, jint window, jint first,
                                                   jint count, jdoubleArray times, jobjectArray values,
                                                   jobjectArray lengths, jobjectArray statuses, jintArray progress) {
  return run(env, [&]() -> jint {
    try {
      return read_chunk(env, stream, names, types, capacities, window, first, count, times, values, lengths,
                        statuses, progress);
    } catch (const std::bad_alloc&) {
      return kNoMemory;
    }
  });
}

}  // extern "C"
