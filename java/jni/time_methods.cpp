// Native methods of brova.TM that convert UR8 times. None talks to a server;
// each makes one time-conversion call and writes its outputs back. Null
// references are refused as in the stream methods, before the library call.
#include <initializer_list>

#include "frame.h"

using namespace brova::jni;

namespace {

// Every text form is far shorter; the library calls take no size.
constexpr int kTimeTextSize = 255;

using LibraryParseCall = int (*)(double*, const char*);

// Text parsers: the UR8 into element 0 of ur8's backing array, ur8 rewound.
jint parse_text(JNIEnv* env, jobject ur8, jstring text, LibraryParseCall library_call, jint conversion_code) {
  return run(env, [&]() -> jint {
    if (ur8 == nullptr) return kException;
    Utf8 chars(env, text);
    if (!chars) return conversion_code;
    double value = 0.0;
    int r = library_call(&value, chars.get());
    if (r != 0) return r;
    WriteBack wb(env);
    array_write(wb, env, ur8, wb.method(kDoubleBuffer, "array", kDoubleArraySig), 1, &value);
    rewind(wb, ur8);
    return wb.code();
  });
}

using LibraryFormatCall = int (*)(double, char*);

// Text producers: the text into text (limit = its byte count), text rewound.
jint format_text(JNIEnv* env, jdouble ur8, jobject text, LibraryFormatCall library_call) {
  return run(env, [&]() -> jint {
    if (text == nullptr) return kException;
    char native[kTimeTextSize] = {};
    int r = library_call(ur8, native);
    if (r != 0) return r;
    WriteBack wb(env);
    text_write(wb, env, text, native, TextOrder::kStringFirst);
    rewind(wb, text);
    return wb.code();
  });
}

// UR8 producers: the UR8 by absolute put at index 0 of ur8, ur8 rewound.
// The library call comes as a closure binding its own input arguments.
template <typename Call>
jint produce_ur8(JNIEnv* env, jobject ur8, Call library_call) {
  return run(env, [&]() -> jint {
    if (ur8 == nullptr) return kException;
    double value = 0.0;
    int r = library_call(&value);
    if (r != 0) return r;
    WriteBack wb(env);
    wb.invoke(ur8, wb.method(kDoubleBuffer, "put", kPutDoubleSig), jint{0}, jdouble{value});
    rewind(wb, ur8);
    return wb.code();
  });
}

struct Field {
  jobject buffer;
  int value;
};

// Calendar splitters: each field by absolute put at index 0 of its buffer,
// in parameter order, then each buffer rewound in the same order. A failure
// stops the sequence: buffers before it keep what was put, later ones are
// untouched, and after a failed put no buffer is rewound.
void put_fields(WriteBack& wb, std::initializer_list<Field> fields) {
  jmethodID put = wb.method(kIntBuffer, "put", kPutIntSig);
  for (const Field& f : fields) wb.invoke(f.buffer, put, jint{0}, jint{f.value});
  jmethodID position = wb.method(kBuffer, "position", kPositionSig);
  for (const Field& f : fields) wb.invoke(f.buffer, position, jint{0});
}

bool any_null(std::initializer_list<jobject> buffers) {
  for (jobject b : buffers) {
    if (b == nullptr) return true;
  }
  return false;
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_brova_TM_TM_1UR8_1from_1String_1Absolute(JNIEnv* env, jclass, jobject ur8, jstring text) {
  return parse_text(env, ur8, text, TM_UR8_from_String_Absolute_c, kLookupFailed);
}

JNIEXPORT jint JNICALL Java_brova_TM_TM_1UR8_1from_1String_1Comparison(JNIEnv* env, jclass, jobject ur8,
                                                                       jstring text) {
  return parse_text(env, ur8, text, TM_UR8_from_String_Comparison_c, kNoMemory);
}

JNIEXPORT jint JNICALL Java_brova_TM_TM_1UR8_1from_1Text(JNIEnv* env, jclass, jobject ur8, jstring text) {
  return parse_text(env, ur8, text, TM_UR8_from_Text_c, kLookupFailed);
}

JNIEXPORT jint JNICALL Java_brova_TM_TM_1UR8_1to_1String_1ISO(JNIEnv* env, jclass, jdouble ur8, jobject text) {
  return format_text(env, ur8, text, TM_UR8_to_String_ISO_c);
}

JNIEXPORT jint JNICALL Java_brova_TM_TM_1UR8_1to_1String_1Absolute(JNIEnv* env, jclass, jdouble ur8, jobject text) {
  return format_text(env, ur8, text, TM_UR8_to_String_Absolute_c);
}

JNIEXPORT jint JNICALL Java_brova_TM_TM_1UR8_1to_1String_1Comparison(JNIEnv* env, jclass, jdouble ur8,
                                                                     jobject text) {
  return format_text(env, ur8, text, TM_UR8_to_String_Comparison_c);
}

JNIEXPORT jint JNICALL Java_brova_TM_TM_1UR8_1to_1String(JNIEnv* env, jclass, jdouble ur8, jobject text) {
  return format_text(env, ur8, text, TM_UR8_to_String_c);
}

JNIEXPORT jint JNICALL Java_brova_TM_TM_1UR8_1to_1String_1Fr(JNIEnv* env, jclass, jdouble ur8, jobject text) {
  return format_text(env, ur8, text, TM_UR8_to_String_Fr_c);
}

JNIEXPORT jint JNICALL Java_brova_TM_TM_1UR8_1to_1YDOY(JNIEnv* env, jclass, jdouble ur8, jobject year, jobject doy,
                                                       jobject msec) {
  return run(env, [&]() -> jint {
    if (any_null({year, doy, msec})) return kException;
    int y = 0, d = 0, ms = 0;
    int r = TM_UR8_to_YDOY_c(ur8, &y, &d, &ms);
    if (r != 0) return r;
    WriteBack wb(env);
    put_fields(wb, {{year, y}, {doy, d}, {msec, ms}});
    return wb.code();
  });
}

JNIEXPORT jint JNICALL Java_brova_TM_TM_1UR8_1from_1YDOY(JNIEnv* env, jclass, jobject ur8, jint year, jint doy,
                                                         jint msec) {
  return produce_ur8(env, ur8, [&](double* value) { return TM_UR8_from_YDOY_c(value, year, doy, msec); });
}

JNIEXPORT jint JNICALL Java_brova_TM_TM_1UR8_1to_1YMD(JNIEnv* env, jclass, jdouble ur8, jobject year, jobject month,
                                                      jobject day, jobject hour, jobject minute, jobject second,
                                                      jobject msec) {
  return run(env, [&]() -> jint {
    if (any_null({year, month, day, hour, minute, second, msec})) return kException;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    int r = TM_UR8_to_YMD_c(ur8, &y, &mo, &d, &h, &mi, &s, &ms);
    if (r != 0) return r;
    WriteBack wb(env);
    put_fields(wb, {{year, y}, {month, mo}, {day, d}, {hour, h}, {minute, mi}, {second, s}, {msec, ms}});
    return wb.code();
  });
}

JNIEXPORT jint JNICALL Java_brova_TM_TM_1UR8_1from_1YMD(JNIEnv* env, jclass, jobject ur8, jint year, jint month,
                                                        jint day, jint hour, jint minute, jint second, jint msec) {
  return produce_ur8(env, ur8, [&](double* value) {
    return TM_UR8_from_YMD_c(value, year, month, day, hour, minute, second, msec);
  });
}

JNIEXPORT jint JNICALL Java_brova_TM_TM_1UR8_1from_1Local_1Time(JNIEnv* env, jclass, jobject ur8) {
  return produce_ur8(env, ur8, [](double* value) { return TM_UR8_from_Local_Time_c(value); });
}

}  // extern "C"
