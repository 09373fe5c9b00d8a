// The Java VM of a benchmark process: created on first use, with brova.jar
// and the benchmark classes on its class path and brovajni named by the
// system property the binding reads (the build gives both paths, see
// java.cmake). A process has one VM at the most, so every Java side of a
// benchmark runs in it.
#ifndef BROVA_BENCH_JAVA_VM_H
#define BROVA_BENCH_JAVA_VM_H

#include <jni.h>

#include <string>

namespace brova::bench {

// The VM's environment for this thread, or null when the VM could not be
// created.
inline JNIEnv* java_env() {
  static JNIEnv* env = [] {
    std::string class_path = std::string("-Djava.class.path=") + BROVA_JAVA_CLASS_PATH;
    std::string library = std::string("-Dbrova.jni.library=") + BROVA_JNI_LIBRARY;
    std::string heap = "-Xmx256m";
    JavaVMOption options[] = {{class_path.data(), nullptr}, {library.data(), nullptr}, {heap.data(), nullptr}};
    JavaVMInitArgs args{JNI_VERSION_10, 3, options, JNI_FALSE};
    JavaVM* vm = nullptr;
    JNIEnv* created = nullptr;
    if (JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&created), &args) != JNI_OK) return static_cast<JNIEnv*>(nullptr);
    return created;
  }();
  return env;
}

// The base of an object that drives a benchmark's Java side: the VM's
// environment, a local frame whose references end with the object, and the
// first error, printed when the Java side raised it.
class JavaSide {
 public:
  JavaSide() : env_(java_env()) {
    if (env_ == nullptr) {
      error_ = "could not create the Java VM";
      return;
    }
    env_->PushLocalFrame(16);
  }
  ~JavaSide() {
    if (env_ != nullptr) env_->PopLocalFrame(nullptr);
  }
  JavaSide(const JavaSide&) = delete;
  JavaSide& operator=(const JavaSide&) = delete;

  // Null when the side is ready.
  const char* error() const { return error_; }

 protected:
  // An exception from the Java side is printed, cleared and recorded as the
  // error; false when there was none.
  bool failed(const char* what) {
    if (!env_->ExceptionCheck()) return false;
    env_->ExceptionDescribe();
    env_->ExceptionClear();
    error_ = what;
    return true;
  }

  // Calls close() of a Java object made by the side, when it was made.
  void close(jobject object, jmethodID close) {
    if (object == nullptr) return;
    env_->CallIntMethod(object, close);
    failed("close failed");
  }

  JNIEnv* const env_;
  const char* error_ = nullptr;
};

}  // namespace brova::bench

#endif
