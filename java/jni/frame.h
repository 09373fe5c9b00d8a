// The frame that every native method of the package brova runs in: converted
// texts, the native buffer, the write-back into java.nio buffers and Java
// arrays, and the final exception check. Nothing here lives beyond one native
// call: classes and methods are looked up afresh each time and no global
// reference is made.
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "brovaclient.h"
#include "modified_utf8.h"

namespace brova::jni {

inline constexpr jint kNoMemory = TM_JAVA_NO_MEMORY;
inline constexpr jint kException = TM_JAVA_EXCEPTION;
inline constexpr jint kLookupFailed = TM_JAVA_LOOKUP_FAILED;

inline constexpr const char* kBuffer = "java/nio/Buffer";
inline constexpr const char* kIntBuffer = "java/nio/IntBuffer";
inline constexpr const char* kFloatBuffer = "java/nio/FloatBuffer";
inline constexpr const char* kDoubleBuffer = "java/nio/DoubleBuffer";
inline constexpr const char* kCharBuffer = "java/nio/CharBuffer";
inline constexpr const char* kLimitSig = "(I)Ljava/nio/Buffer;";
inline constexpr const char* kPositionSig = "(I)Ljava/nio/Buffer;";
inline constexpr const char* kIntArraySig = "()[I";
inline constexpr const char* kFloatArraySig = "()[F";
inline constexpr const char* kDoubleArraySig = "()[D";
inline constexpr const char* kPutStringSig = "(Ljava/lang/String;)Ljava/nio/CharBuffer;";
inline constexpr const char* kPutIntSig = "(II)Ljava/nio/IntBuffer;";
inline constexpr const char* kPutDoubleSig = "(ID)Ljava/nio/DoubleBuffer;";

// A local reference deleted when it goes out of scope.
template <typename T>
class LocalRef {
 public:
  LocalRef(JNIEnv* env, T ref) : env_(env), ref_(ref) {}
  LocalRef(const LocalRef&) = delete;
  LocalRef& operator=(const LocalRef&) = delete;
  ~LocalRef() {
    if (ref_ != nullptr) env_->DeleteLocalRef(ref_);
  }
  T get() const { return ref_; }

 private:
  JNIEnv* env_;
  T ref_;
};

// A Java String as modified UTF-8, given back to the VM when it goes out of
// scope. A null String is not converted (the VM must not see it).
class Utf8 {
 public:
  Utf8(JNIEnv* env, jstring s)
      : env_(env), s_(s), chars_(s != nullptr ? env->GetStringUTFChars(s, nullptr) : nullptr) {}
  Utf8(const Utf8&) = delete;
  Utf8& operator=(const Utf8&) = delete;
  ~Utf8() {
    if (chars_ != nullptr) env_->ReleaseStringUTFChars(s_, chars_);
  }
  explicit operator bool() const { return chars_ != nullptr; }
  const char* get() const { return chars_; }

 private:
  JNIEnv* env_;
  jstring s_;
  const char* chars_;
};

// Prints and clears a pending exception, so that none reaches the Java
// caller; false when there was none.
inline bool clear_pending(JNIEnv* env) {
  jthrowable pending = env->ExceptionOccurred();
  if (pending == nullptr) return false;
  env->ExceptionDescribe();
  env->ExceptionClear();
  env->DeleteLocalRef(pending);
  return true;
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// The native buffer of `count` elements of T. A negative count asks for an
// impossible amount and gives null; zero elements still give a valid
// pointer, so that the library call sees the size, not a missing buffer.
template <typename T>
std::unique_ptr<T[], FreeDeleter> allocate_native(jint count) {
  if (count < 0) return nullptr;
  std::size_t bytes = static_cast<std::size_t>(count) * sizeof(T);
  return std::unique_ptr<T[], FreeDeleter>(static_cast<T*>(std::malloc(bytes == 0 ? 1 : bytes)));
}

// The write-back of one native call. The first failure records the
// binding's code and every later step becomes a no-op, so a method is a
// straight list of steps; what earlier steps stored stays stored. Each class
// is looked up when a step first needs it and its local reference is
// deleted with the write-back; nothing is kept for a later call.
class WriteBack {
 public:
  explicit WriteBack(JNIEnv* env) : env_(env) {}
  WriteBack(const WriteBack&) = delete;
  WriteBack& operator=(const WriteBack&) = delete;
  ~WriteBack() {
    for (std::size_t i = 0; i < class_count_; ++i) env_->DeleteLocalRef(classes_[i].ref);
  }

  bool ok() const { return code_ == 0; }
  jint code() const { return code_; }

  // GetMethodID of a method of one of the java.nio buffer classes.
  jmethodID method(const char* class_name, const char* name, const char* sig) {
    jclass cls = find_class(class_name);
    if (cls == nullptr) return nullptr;
    jmethodID id = env_->GetMethodID(cls, name, sig);
    if (id == nullptr) code_ = kLookupFailed;
    return id;
  }

  // Calls a buffer method and hands back what it returned (a local
  // reference the caller owns), or null after a failure.
  template <typename... Args>
  jobject call(jobject target, jmethodID id, Args... args) {
    if (!ok()) return nullptr;
    jobject result = env_->CallObjectMethod(target, id, args...);
    if (raised()) {
      if (result != nullptr) env_->DeleteLocalRef(result);
      return nullptr;
    }
    return result;
  }

  // Calls a buffer method whose returned buffer is of no use.
  template <typename... Args>
  void invoke(jobject target, jmethodID id, Args... args) {
    jobject result = call(target, id, args...);
    if (result != nullptr) env_->DeleteLocalRef(result);
  }

  // A Java string of a native text, whatever its bytes (see ModifiedUtf8).
  jstring new_string(const char* text) {
    if (!ok()) return nullptr;
    ModifiedUtf8 modified(text);
    if (modified.get() == nullptr) {
      code_ = kNoMemory;
      return nullptr;
    }
    jstring s = env_->NewStringUTF(modified.get());
    if (s == nullptr) code_ = kLookupFailed;
    return s;
  }

  // Elements start to start + count - 1 of a primitive array.
  void set_region(jobject array, jsize count, const jint* values, jsize start = 0) {
    if (!ok()) return;
    env_->SetIntArrayRegion(static_cast<jintArray>(array), start, count, values);
    raised();
  }
  void set_region(jobject array, jsize count, const jfloat* values, jsize start = 0) {
    if (!ok()) return;
    env_->SetFloatArrayRegion(static_cast<jfloatArray>(array), start, count, values);
    raised();
  }
  void set_region(jobject array, jsize count, const jdouble* values, jsize start = 0) {
    if (!ok()) return;
    env_->SetDoubleArrayRegion(static_cast<jdoubleArray>(array), start, count, values);
    raised();
  }

  // One element of an object array.
  void set_element(jobjectArray array, jsize index, jobject value) {
    if (!ok()) return;
    env_->SetObjectArrayElement(array, index, value);
    raised();
  }

 private:
  struct LoadedClass {
    const char* name;
    jclass ref;
  };
  // Buffer, IntBuffer, FloatBuffer, DoubleBuffer, CharBuffer.
  static constexpr std::size_t kMaxClasses = 5;

  jclass find_class(const char* name) {
    if (!ok()) return nullptr;
    for (std::size_t i = 0; i < class_count_; ++i) {
      if (std::strcmp(classes_[i].name, name) == 0) return classes_[i].ref;
    }
    jclass cls = env_->FindClass(name);
    if (cls == nullptr) {
      code_ = kLookupFailed;
      return nullptr;
    }
    if (class_count_ == kMaxClasses) {  // room for the five buffer classes only
      env_->DeleteLocalRef(cls);
      code_ = kLookupFailed;
      return nullptr;
    }
    classes_[class_count_++] = {name, cls};
    return cls;
  }

  // An exception raised by a buffer method or an array write is printed and
  // cleared where it happens and ends the write-back.
  bool raised() {
    if (!clear_pending(env_)) return false;
    code_ = kException;
    return true;
  }

  JNIEnv* env_;
  jint code_ = 0;
  LoadedClass classes_[kMaxClasses] = {};
  std::size_t class_count_ = 0;
};

// Array write: the values land in elements 0 to count-1 of the buffer's
// backing array, whatever its position, limit and array offset.
template <typename T>
void array_write(WriteBack& wb, JNIEnv* env, jobject buffer, jmethodID array, jsize count, const T* values) {
  LocalRef<jobject> backing(env, wb.call(buffer, array));
  wb.set_region(backing.get(), count, values);
}

// Rewind: position 0, the last Java call of a successful method.
inline void rewind(WriteBack& wb, jobject buffer) {
  wb.invoke(buffer, wb.method(kBuffer, "position", kPositionSig), jint{0});
}

// Text write of a native text into a CharBuffer: a Java string of it, the
// limit set to the string's length in chars, then the put, which always
// comes last. The text lands from the buffer's current position on. The
// limit counts chars, not the text's bytes, so that the buffer read up to
// its limit is the string itself for any text (a character beyond U+FFFF
// takes four bytes but two chars; a byte count would leave zero chars
// after it); the length the methods return stays the byte count.
enum class TextOrder { kLimitFirst, kStringFirst };
inline void text_write(WriteBack& wb, JNIEnv* env, jobject text, const char* native, TextOrder order) {
  jint n = static_cast<jint>(java_length(native));
  jstring made = nullptr;
  if (order == TextOrder::kStringFirst) made = wb.new_string(native);
  wb.invoke(text, wb.method(kBuffer, "limit", kLimitSig), n);
  if (order == TextOrder::kLimitFirst) made = wb.new_string(native);
  LocalRef<jstring> string(env, made);
  wb.invoke(text, wb.method(kCharBuffer, "put", kPutStringSig), string.get());
}

// Runs the body of a native method, whose locals (texts, native buffer,
// class references) are released when it returns, then the final check: an
// exception still pending (one the VM raised with a failed lookup or
// conversion) is printed and cleared, so none reaches the Java caller.
template <typename Body>
jint run(JNIEnv* env, Body&& body) {
  jint result = std::forward<Body>(body)();
  clear_pending(env);
  return result;
}

}  // namespace brova::jni
