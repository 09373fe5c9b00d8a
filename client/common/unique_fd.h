// An owned file or socket descriptor, closed when the owner goes away unless
// it was closed already or handed out with release().
#ifndef BROVA_COMMON_UNIQUE_FD_H
#define BROVA_COMMON_UNIQUE_FD_H

#include <unistd.h>

namespace brova {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
  UniqueFd &operator=(UniqueFd &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and says whether the close succeeded (a deferred write error
  // can surface here).
  bool close() { return ::close(release()) == 0; }

 private:
  int fd_ = -1;
};

}  // namespace brova

#endif
