// Bulk reads from Java against tmserver on the sample data (see
// mag_bulk.h for the frame: sides, turns, checksums, summary):
//   Java bulk  brova.Reader.read, in a Java VM in this process (brovajni),
//   Java loop  the per-call TM methods: TM_Find_Event, TM_Get_Position and
//              one item method per item, as a Java program without it reads,
//   C bulk     TM_Bulk_Read_c called here, with the same window,
// on 1,000 events x 5 items of MAG_SURVEY_2024_061_0000.tmd, through
// delay_relay (10 ms round trip) and straight.
#include <jni.h>

#include "java_vm.h"
#include "mag_bulk.h"

namespace {

using brova::bench::mag::kDomain;
using brova::bench::mag::kFirstEvent;
using brova::bench::mag::kStream;
using brova::bench::mag::kWindow;

// Two brova.bench.BulkRead objects in the VM, driven from here: one for
// the bulk reads and one for the loop, so that each bulk side finds its
// connection idle for as long as the other's (a connection left idle for a
// while starts its sending afresh). Their local references end with them.
class JavaSides : public brova::bench::JavaSide {
 public:
  JavaSides() {
    if (error_ != nullptr) return;
    jclass cls = env_->FindClass("brova/bench/BulkRead");
    if (failed("no class brova.bench.BulkRead")) return;
    jmethodID init = env_->GetMethodID(
        cls, "<init>",
        "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;D)V");
    bulk_ = env_->GetMethodID(cls, "bulk", "(II)I");
    loop_ = env_->GetMethodID(cls, "loop", "(I)I");
    bulk_checksum_ = env_->GetMethodID(cls, "bulkChecksum", "(I)D");
    loop_checksum_ = env_->GetMethodID(cls, "loopChecksum", "(I)D");
    close_ = env_->GetMethodID(cls, "close", "()I");
    if (failed("BulkRead lacks a method")) return;
    for (jobject* reader : {&bulk_reader_, &loop_reader_}) {
      *reader = env_->NewObject(cls, init, env_->NewStringUTF(kDomain[0]), env_->NewStringUTF(kDomain[1]),
                                env_->NewStringUTF(kDomain[2]), env_->NewStringUTF(kDomain[3]),
                                env_->NewStringUTF(kStream), jdouble{kFirstEvent});
      if (failed("could not select the benchmark stream from Java")) *reader = nullptr;
    }
  }
  ~JavaSides() {
    close(bulk_reader_, close_);
    close(loop_reader_, close_);
  }

  bool bulk(int events) {
    return env_->CallIntMethod(bulk_reader_, bulk_, jint{events}, jint{kWindow}) == events &&
           !failed("Reader.read raised");
  }
  bool loop(int events) {
    return env_->CallIntMethod(loop_reader_, loop_, jint{events}) == events && !failed("the loop raised");
  }
  double bulk_checksum(int n) { return env_->CallDoubleMethod(bulk_reader_, bulk_checksum_, jint{n}); }
  double loop_checksum(int n) { return env_->CallDoubleMethod(loop_reader_, loop_checksum_, jint{n}); }

 private:
  jobject bulk_reader_ = nullptr;
  jobject loop_reader_ = nullptr;
  jmethodID bulk_ = nullptr, loop_ = nullptr, bulk_checksum_ = nullptr, loop_checksum_ = nullptr, close_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  return brova::bench::mag::run_main<JavaSides>(argc, argv, {"Java", "Reader.read", "java"},
                                                {{"through delay_relay, 10 ms round trip", 5, 50, 1000, 7, true},
                                                 {"direct, 0 ms (no targets)", 0, 1000, 1000, 15, false}});
}
