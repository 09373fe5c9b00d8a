// The native method of brova.Reader: a whole bulk read through
// brova::ChunkReader, which sizes the chunks and says where the read ends.
// Before each chunk the Java side grows its arrays (Columns.grow, the
// array plumbing that stays in Java); each column of the chunk then goes
// into its Java array with one region write, a text item as one String per
// cell. The arguments are checked before anything is sent, so a call that
// is refused leaves the connection in step.
//
// The binding's codes follow the TM methods: a null array, or one of the
// wrong kind or count, is TM_JAVA_EXCEPTION (the write would be refused); a
// null name TM_JAVA_LOOKUP_FAILED; Java or native memory that cannot be had
// TM_JAVA_NO_MEMORY. A type or capacity the library does not take is left
// to the reader: it refuses the read before sending.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brova/reader.hpp"
#include "frame.h"

using namespace brova::jni;

namespace {

// The Java array each item type lands in.
const char* array_class(brova::Type type) {
  switch (type) {
    case brova::Type::I4: return "[I";
    case brova::Type::R4: return "[F";
    case brova::Type::R8: return "[D";
    case brova::Type::Text: return "[Ljava/lang/String;";
  }
  return nullptr;
}

// Whether `array` is a non-null Java array of the class, with at least
// `elements` elements; a class that cannot be found gives kLookupFailed.
jint check_array(JNIEnv* env, jobject array, const char* cls_name, std::int64_t elements) {
  if (array == nullptr) return kException;
  LocalRef<jclass> cls(env, env->FindClass(cls_name));
  if (cls.get() == nullptr) return kLookupFailed;
  if (!env->IsInstanceOf(array, cls.get())) return kException;
  return env->GetArrayLength(static_cast<jarray>(array)) < elements ? kException : 0;
}

// The items as the arrays give them, checked: one type and capacity per
// name, and no null name.
jint take_items(JNIEnv* env, jobjectArray names, jintArray types, jintArray capacities,
                std::vector<brova::Item>& items) {
  if (names == nullptr || types == nullptr || capacities == nullptr) return kException;
  const jsize n = env->GetArrayLength(names);
  if (env->GetArrayLength(types) != n || env->GetArrayLength(capacities) != n) return kException;
  std::vector<jint> type(static_cast<std::size_t>(n)), capacity(static_cast<std::size_t>(n));
  if (n > 0) {
    env->GetIntArrayRegion(types, 0, n, type.data());
    env->GetIntArrayRegion(capacities, 0, n, capacity.data());
  }
  items.resize(static_cast<std::size_t>(n));
  for (jsize i = 0; i < n; ++i) {
    LocalRef<jstring> name(env, static_cast<jstring>(env->GetObjectArrayElement(names, i)));
    if (name.get() == nullptr) return kLookupFailed;
    Utf8 chars(env, name.get());
    if (!chars) return kLookupFailed;
    const auto at = static_cast<std::size_t>(i);
    items[at] = {chars.get(), static_cast<brova::Type>(type[at]), capacity[at]};
  }
  return 0;
}

// The Java side of a read: its Columns object, whose arrays grow before
// each chunk and take the chunk's rows from row `first` on.
class JavaColumns {
 public:
  JavaColumns(JNIEnv* env, jobject columns) : env_(env), columns_(columns), cls_(env, env->GetObjectClass(columns)) {
    grow_ = env->GetMethodID(cls_.get(), "grow", "(I)Z");
    times_ = env->GetFieldID(cls_.get(), "times", "[D");
    values_ = env->GetFieldID(cls_.get(), "values", "[Ljava/lang/Object;");
    lengths_ = env->GetFieldID(cls_.get(), "lengths", "[[I");
    statuses_ = env->GetFieldID(cls_.get(), "statuses", "[[I");
  }
  bool found() const { return grow_ && times_ && values_ && lengths_ && statuses_; }

  // Gives every array `rows` rows; kNoMemory when Java's memory runs short.
  jint grow(long rows) {
    const jboolean grown = env_->CallBooleanMethod(columns_, grow_, static_cast<jint>(rows));
    if (clear_pending(env_)) return kException;
    return grown ? 0 : kNoMemory;
  }

  // Whether the arrays take `rows` rows of the table's columns: kException
  // for a null array, or one of the wrong kind or too short.
  jint check(const brova::Table& table, long rows) {
    LocalRef<jobject> times(env_, env_->GetObjectField(columns_, times_));
    if (jint r = check_array(env_, times.get(), "[D", rows); r != 0) return r;
    LocalRef<jobjectArray> values(env_, array_field(values_)), lengths(env_, array_field(lengths_)),
        statuses(env_, array_field(statuses_));
    const auto items = static_cast<jsize>(table.columns.size());
    for (jobjectArray list : {values.get(), lengths.get(), statuses.get()}) {
      if (list == nullptr || env_->GetArrayLength(list) != items) return kException;
    }
    for (jsize i = 0; i < items; ++i) {
      const brova::Column& c = table.columns[static_cast<std::size_t>(i)];
      const std::int64_t elements = c.type == brova::Type::Text ? rows : std::int64_t{rows} * c.capacity;
      LocalRef<jobject> v(env_, env_->GetObjectArrayElement(values.get(), i));
      if (jint r = check_array(env_, v.get(), array_class(c.type), elements); r != 0) return r;
      for (jobjectArray list : {lengths.get(), statuses.get()}) {
        LocalRef<jobject> ints(env_, env_->GetObjectArrayElement(list, i));
        if (jint r = check_array(env_, ints.get(), "[I", rows); r != 0) return r;
      }
    }
    return 0;
  }

  // Writes the chunk's rows into the arrays (checked for them) from row
  // `first` on.
  jint write(brova::Table& chunk, long first) {
    WriteBack wb(env_);
    const auto n = static_cast<jsize>(chunk.size());
    LocalRef<jobject> times(env_, env_->GetObjectField(columns_, times_));
    wb.set_region(times.get(), n, chunk.times.data(), static_cast<jsize>(first));
    LocalRef<jobjectArray> values(env_, array_field(values_)), lengths(env_, array_field(lengths_)),
        statuses(env_, array_field(statuses_));
    for (jsize i = 0; i < static_cast<jsize>(chunk.columns.size()) && wb.ok(); ++i) {
      LocalRef<jobject> v(env_, env_->GetObjectArrayElement(values.get(), i));
      LocalRef<jobject> l(env_, env_->GetObjectArrayElement(lengths.get(), i));
      LocalRef<jobject> s(env_, env_->GetObjectArrayElement(statuses.get(), i));
      write_column(wb, chunk.columns[static_cast<std::size_t>(i)], v.get(), l.get(), s.get(), first);
    }
    return wb.code();
  }

 private:
  // One column's rows: values in rows of the capacity (text: one String a
  // cell, null for a failed one), lengths (0 for a failed cell) and statuses.
  void write_column(WriteBack& wb, brova::Column& c, jobject values, jobject lengths, jobject statuses,
                    long first) {
    const auto n = static_cast<jsize>(c.lengths.size());
    std::vector<jint> counts(c.lengths.size());
    for (std::size_t e = 0; e < counts.size(); ++e)
      counts[e] = c.statuses[e] != 0 || c.lengths[e] < 0 || c.lengths[e] > c.capacity ? 0 : c.lengths[e];
    if (c.type == brova::Type::Text) {
      const auto* bytes = std::get<std::vector<char>>(c.values).data();
      for (jsize e = 0; e < n && wb.ok(); ++e) {
        if (counts[static_cast<std::size_t>(e)] == 0) continue;  // a failed cell stays null
        LocalRef<jstring> s(env_, wb.new_string(bytes + static_cast<std::size_t>(e) * c.width));
        wb.set_element(static_cast<jobjectArray>(values), static_cast<jsize>(first) + e, s.get());
      }
    } else {
      c.widen(c.capacity);  // the Java rows are the capacity wide
      const auto start = static_cast<jsize>(first * c.capacity), count = n * c.capacity;
      std::visit([&](const auto& v) { set_values(wb, values, count, v.data(), start); }, c.values);
    }
    wb.set_region(lengths, n, counts.data(), static_cast<jsize>(first));
    wb.set_region(statuses, n, c.statuses.data(), static_cast<jsize>(first));
  }

  jobjectArray array_field(jfieldID field) {
    return static_cast<jobjectArray>(env_->GetObjectField(columns_, field));
  }

  static void set_values(WriteBack& wb, jobject array, jsize count, const std::int32_t* v, jsize start) {
    wb.set_region(array, count, v, start);
  }
  static void set_values(WriteBack& wb, jobject array, jsize count, const float* v, jsize start) {
    wb.set_region(array, count, v, start);
  }
  static void set_values(WriteBack& wb, jobject array, jsize count, const double* v, jsize start) {
    wb.set_region(array, count, v, start);
  }
  static void set_values(WriteBack&, jobject, jsize, const char*, jsize) {}

  JNIEnv* env_;
  jobject columns_;
  LocalRef<jclass> cls_;
  jmethodID grow_ = nullptr;
  jfieldID times_ = nullptr, values_ = nullptr, lengths_ = nullptr, statuses_ = nullptr;
};

// The status a failure of the reader gives Java. A stream that ended with
// another status than its end is no failure of the read: Java has that
// status as the table's end status.
jint status_of(const brova::Error& e, const brova::ChunkReader* reader) {
  return reader != nullptr && reader->end_status() != 0 ? 0 : e.code();
}

// Chunk after chunk, until the reader is done or a step fails; `rows`
// counts the events written, and progress follows them. The arrays grow
// and are checked before each chunk is read, so that a refusal or memory
// running short loses no event read.
jint read_chunks(JNIEnv* env, brova::ChunkReader& reader, JavaColumns& java, long max_events, jintArray progress,
                 long& rows) {
  brova::Table chunk = reader.make_table();
  while (!reader.done()) {
    long want = reader.chunk();
    if (max_events >= 0) want = std::clamp(max_events - rows, 0L, want);
    if (want == 0) break;
    if (jint r = java.grow(rows + want); r != 0) return r;
    if (jint r = java.check(chunk, rows + want); r != 0) return r;
    const long n = reader.next(chunk);
    if (n == 0) return 0;
    if (jint r = java.write(chunk, rows); r != 0) return r;
    rows += n;
    const jint done[2] = {static_cast<jint>(rows), reader.end_status()};
    env->SetIntArrayRegion(progress, 0, 2, done);
  }
  reader.next(chunk);  // throws the failure that ended the read, if any
  return 0;
}

jint read_all(JNIEnv* env, jint stream, jobjectArray names, jintArray types, jintArray capacities, jlong max_events,
              jint window, jobject columns, jintArray progress) {
  if (columns == nullptr || progress == nullptr || env->GetArrayLength(progress) < 2) return kException;
  std::vector<brova::Item> items;
  if (jint r = take_items(env, names, types, capacities, items); r != 0) return r;
  JavaColumns java(env, columns);
  if (!java.found()) return kLookupFailed;
  std::optional<brova::ChunkReader> reader;
  long rows = 0;
  try {
    reader.emplace(stream, items, brova::ReaderOptions{.max_events = max_events, .window = window});
    return read_chunks(env, *reader, java, max_events, progress, rows);
  } catch (const brova::Error& e) {
    // The library refused or ended the read: progress says where.
    const jint done[2] = {static_cast<jint>(rows), reader ? reader->end_status() : 0};
    env->SetIntArrayRegion(progress, 0, 2, done);
    return status_of(e, reader ? &*reader : nullptr);
  }
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_brova_Reader_readAll(JNIEnv* env, jclass, jint stream, jobjectArray names,
                                                 jintArray types, jintArray capacities, jlong max_events,
                                                 jint window, jobject columns, jintArray progress) {
  return run(env, [&]() -> jint {
    try {
      return read_all(env, stream, names, types, capacities, max_events, window, columns, progress);
    } catch (const std::bad_alloc&) {
      return kNoMemory;
    }
  });
}

}  // extern "C"
