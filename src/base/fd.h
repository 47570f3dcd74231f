// The one owner of a file descriptor: closes it when dropped, moves but never copies.
//
//   Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
//   if (!fd.ok()) return fail(os_error(errno));
//   ...
//   if (int e = fd.close()) return fail(os_error(e));   // when the close error matters
#pragma once

#include <cerrno>
#include <utility>

#include <unistd.h>

namespace korvan {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, ignoring the close error.
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  // Closes and reports the close error (0 when none).
  int close() {
    int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

}  // namespace korvan
