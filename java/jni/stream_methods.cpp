// Native methods of brova.TM for connection set-up, streams, items, server
// help, the error stack and closing. Each converts its arguments, makes one
// library call and writes the outputs into the caller's java.nio buffers.
//
// Null references: a null String gives the method's conversion code and a
// null buffer TM_JAVA_EXCEPTION, both before anything else happens, so the
// library is not called (no connection opens whose handle could not be
// handed back) and the VM never sees the null.
#include <unistd.h>

#include <memory>
#include <optional>
#include <type_traits>

#include "frame.h"

using namespace brova::jni;

namespace {

template <typename T>
using LibraryItemCall = int (*)(int, const char*, T*, int, int*);

// Item retrieval: values into data's backing array (data limited to the
// count), the count into element 0 of length's backing array, data rewound.
template <typename T>
jint get_item(JNIEnv* env, jint stream, jstring item, jobject data, jint size, jobject length,
              LibraryItemCall<T> library_call, const char* data_class, const char* array_sig) {
  if (data == nullptr || length == nullptr) return kException;
  auto native = allocate_native<T>(size);
  if (!native) return kNoMemory;
  Utf8 name(env, item);
  if (!name) return kLookupFailed;
  int n = 0;
  int r = library_call(stream, name.get(), native.get(), size, &n);
  if (r != 0) return r;

  WriteBack wb(env);
  wb.invoke(data, wb.method(kBuffer, "limit", kLimitSig), jint{n});
  jmethodID data_array = wb.method(data_class, "array", array_sig);
  LocalRef<jobject> data_values(env, wb.call(data, data_array));
  jmethodID length_array = data_array;
  if constexpr (!std::is_same_v<T, jint>) length_array = wb.method(kIntBuffer, "array", kIntArraySig);
  LocalRef<jobject> length_values(env, wb.call(length, length_array));
  wb.set_region(data_values.get(), n, native.get());
  wb.set_region(length_values.get(), 1, &n);
  rewind(wb, data);
  return wb.code();
}

using LibraryTextCall = int (*)(int, const char*, char*, int, int*);

// Text results: the text into text (limit = its byte count), the text's byte
// count (the reported length less its NUL) into element 0 of length's
// backing array, text rewound.
jint get_text(JNIEnv* env, jint stream, jstring request, jobject text, jint size, jobject length,
              LibraryTextCall library_call, jint conversion_code, TextOrder order) {
  if (text == nullptr || length == nullptr) return kException;
  auto native = allocate_native<char>(size);
  if (!native) return kNoMemory;
  Utf8 what(env, request);
  if (!what) return conversion_code;
  // A call that succeeds without storing text hands back the empty text.
  native[0] = '\0';
  int reported = 0;
  int r = library_call(stream, what.get(), native.get(), size, &reported);
  if (r != 0) return r;

  WriteBack wb(env);
  text_write(wb, env, text, native.get(), order);
  jint count = reported - 1;
  array_write(wb, env, length, wb.method(kIntBuffer, "array", kIntArraySig), 1, &count);
  rewind(wb, text);
  return wb.code();
}

using LibraryNameCall = int (*)(const char*);

jint forward_name(JNIEnv* env, jstring name, LibraryNameCall library_call) {
  return run(env, [&]() -> jint {
    Utf8 text(env, name);
    if (!text) return kLookupFailed;
    return library_call(text.get());
  });
}

// Writes the handle of a new connection into element 0 of `stream`,
// whatever the library call returned (r): when only the domain request
// failed, the connection is open and the caller closes it. A connection
// whose handle could not be handed over has no owner left, so it ends here.
jint hand_over(JNIEnv* env, jobject stream, int handle, int r) {
  WriteBack wb(env);
  array_write(wb, env, stream, wb.method(kIntBuffer, "array", kIntArraySig), 1, &handle);
  if (!wb.ok() && handle >= 0) close(handle);
  rewind(wb, stream);
  return wb.ok() ? r : wb.code();
}


// The four names of a domain, read in turn: a name that cannot be read ends
// the reading there, with Java's exception pending, so that no further JNI
// call is made.
class DomainNames {
 public:
  DomainNames(JNIEnv* env, jstring mission, jstring spacecraft, jstring instrument, jstring event) {
    const jstring names[] = {mission, spacecraft, instrument, event};
    for (int k = 0; k < 4; ++k) {
      names_[k].emplace(env, names[k]);
      if (!*names_[k]) return;
    }
    read_ = true;
  }
  explicit operator bool() const { return read_; }
  const char* operator[](int k) const { return names_[k]->get(); }

 private:
  std::optional<Utf8> names_[4];
  bool read_ = false;
};

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_brova_TM_TM_1Select_1Site(JNIEnv* env, jclass, jstring site) {
  return forward_name(env, site, TM_Select_Site_c);
}

JNIEXPORT jint JNICALL Java_brova_TM_TM_1Select_1Server(JNIEnv* env, jclass, jstring server) {
  return forward_name(env, server, TM_Select_Server_c);
}

JNIEXPORT jint JNICALL Java_brova_TM_TM_1Select_1Port(JNIEnv* env, jclass, jint port) {
  return run(env, [&]() -> jint { return TM_Select_Port_c(port); });
}

JNIEXPORT jint JNICALL Java_brova_TM_TM_1Select_1Domain(JNIEnv* env, jclass, jobject stream, jstring mission,
                                                        jstring spacecraft, jstring instrument, jstring event) {
  return run(env, [&]() -> jint {
    if (stream == nullptr) return kException;
    DomainNames d(env, mission, spacecraft, instrument, event);
    if (!d) return kLookupFailed;
    // A set-up that fails before a connection exists leaves the handle
    // unset; the caller then finds -1, never a descriptor.
    int handle = -1;
    int r = TM_Select_Domain_c(&handle, d[0], d[1], d[2], d[3]);
    return hand_over(env, stream, handle, r);
  });
}

JNIEXPORT jint JNICALL Java_brova_ServerSettings_connect(JNIEnv* env, jclass, jobject stream, jstring server,
                                                         jint port, jboolean threaded, jint timeout_ms,
                                                         jstring mission, jstring spacecraft, jstring instrument,
                                                         jstring event) {
  return run(env, [&]() -> jint {
    if (stream == nullptr) return kException;
    Utf8 host(env, server);
    if (!host) return kLookupFailed;
    DomainNames d(env, mission, spacecraft, instrument, event);
    if (!d) return kLookupFailed;
    TMConnectSettings settings{host.get(), port, threaded ? 1 : 0, timeout_ms, d[0], d[1], d[2], d[3]};
    int handle = -1;
    int r = TM_Connect_c(&handle, &settings);
    return hand_over(env, stream, handle, r);
  });
}

JNIEXPORT jint JNICALL Java_brova_LastError_read(JNIEnv* env, jclass, jintArray numbers, jobjectArray texts) {
  return run(env, [&]() -> jint {
    if (numbers == nullptr || texts == nullptr) return kException;
    auto record = std::make_unique<TMLastError>();
    TM_Last_Error_c(record.get());
    const jint values[2] = {record->code, record->server};
    WriteBack wb(env);
    wb.set_region(numbers, 2, values);
    const char* fields[3] = {record->name, record->message, record->description};
    for (jsize k = 0; k < 3 && wb.ok(); ++k) {
      LocalRef<jstring> text(env, wb.new_string(fields[k]));
      wb.set_element(texts, k, text.get());
    }
    return wb.code();
  });
}

JNIEXPORT jint JNICALL Java_brova_TM_TM_1Select_1Stream(JNIEnv* env, jclass, jint stream, jstring name) {
  return run(env, [&]() -> jint {
    Utf8 text(env, name);
    if (!text) return kLookupFailed;
    return TM_Select_Stream_c(stream, text.get());
  });
}

JNIEXPORT jint JNICALL Java_brova_TM_TM_1Select_1Stream_1TimeRange(JNIEnv*, jclass, jint stream, jdouble start,
                                                                   jdouble end) {
  return TM_Select_Stream_TimeRange_c(stream, start, end);
}

JNIEXPORT jint JNICALL Java_brova_TM_TM_1Find_1Event(JNIEnv* env, jclass, jint stream) {
  return run(env, [&]() -> jint { return TM_Find_Event_c(stream); });
}

JNIEXPORT jint JNICALL Java_brova_TM_TM_1Get_1Position(JNIEnv* env, jclass, jint stream, jobject ur8) {
  return run(env, [&]() -> jint {
    if (ur8 == nullptr) return kException;
    double position = 0.0;
    int r = TM_Get_Position_c(stream, &position);
    if (r != 0) return r;
    WriteBack wb(env);
    wb.invoke(ur8, wb.method(kDoubleBuffer, "put", kPutDoubleSig), jint{0}, jdouble{position});
    rewind(wb, ur8);
    return wb.code();
  });
}

JNIEXPORT jint JNICALL Java_brova_TM_TM_1Set_1Position(JNIEnv* env, jclass, jint stream, jdouble ur8) {
  return run(env, [&]() -> jint { return TM_Set_Position_c(stream, ur8); });
}

JNIEXPORT jint JNICALL Java_brova_TM_TM_1Get_1Item_1I4(JNIEnv* env, jclass, jint stream, jstring item, jobject data,
                                                       jint size, jobject length) {
  return run(env, [&]() -> jint {
    return get_item<jint>(env, stream, item, data, size, length, TM_Get_Item_I4_c, kIntBuffer, kIntArraySig);
  });
}

JNIEXPORT jint JNICALL Java_brova_TM_TM_1Get_1Item_1R4(JNIEnv* env, jclass, jint stream, jstring item, jobject data,
                                                       jint size, jobject length) {
  return run(env, [&]() -> jint {
    return get_item<jfloat>(env, stream, item, data, size, length, TM_Get_Item_R4_c, kFloatBuffer, kFloatArraySig);
  });
}

JNIEXPORT jint JNICALL Java_brova_TM_TM_1Get_1Item_1R8(JNIEnv* env, jclass, jint stream, jstring item, jobject data,
                                                       jint size, jobject length) {
  return run(env, [&]() -> jint {
    return get_item<jdouble>(env, stream, item, data, size, length, TM_Get_Item_R8_c, kDoubleBuffer,
                             kDoubleArraySig);
  });
}

JNIEXPORT jint JNICALL Java_brova_TM_TM_1Get_1Item_1Char(JNIEnv* env, jclass, jint stream, jstring item,
                                                         jobject text, jint size, jobject length) {
  return run(env, [&]() -> jint {
    return get_text(env, stream, item, text, size, length, TM_Get_Item_Char_c, kLookupFailed,
                    TextOrder::kLimitFirst);
  });
}

JNIEXPORT jint JNICALL Java_brova_TM_TM_1Help(JNIEnv* env, jclass, jint stream, jstring request, jobject text,
                                              jint size, jobject length) {
  return run(env, [&]() -> jint {
    return get_text(env, stream, request, text, size, length, TM_Help_c, kLookupFailed, TextOrder::kStringFirst);
  });
}

JNIEXPORT jint JNICALL Java_brova_TM_TM_1Error_1Stack(JNIEnv* env, jclass, jint stream, jstring request,
                                                      jobject text, jint size, jobject length) {
  return run(env, [&]() -> jint {
    return get_text(env, stream, request, text, size, length, TM_Error_Stack_c, kNoMemory, TextOrder::kLimitFirst);
  });
}

JNIEXPORT jint JNICALL Java_brova_TM_TM_1Close(JNIEnv* env, jclass, jint stream) {
  return run(env, [&]() -> jint { return TM_Close_c(stream); });
}

}  // extern "C"
