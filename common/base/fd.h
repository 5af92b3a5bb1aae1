#pragma once
// Descriptors born close-on-exec, so that a program another thread starts
// never inherits one. Linux does it in the call itself; macOS has no
// SOCK_CLOEXEC, accept4 or pipe2, so there the flag follows at once.
// Each returns -1 (false) with errno set on failure and leaks nothing.

namespace halvex {

// socket(2); nonBlocking adds O_NONBLOCK.
int socketCloexec(int domain, int type, int protocol = 0, bool nonBlocking = false);
// accept(2) without the peer's address; nonBlocking adds O_NONBLOCK.
int acceptCloexec(int listener, bool nonBlocking = false);
// pipe(2), both ends.
bool pipeCloexec(int fds[2]);
// Makes a descriptor made elsewhere close-on-exec (and non-blocking).
bool setCloexec(int fd, bool nonBlocking = false);

// The one owner of a descriptor: closes it when it goes, moves but never copies.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the one held (keeping errno) and holds fd instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Wakes a thread that waits in poll(2) (or epoll) on fd() from any other
// thread or a signal handler. A pipe on every system, so the path the tests
// run on Linux is the one macOS runs; wake-ups do not count, one or many
// leave fd() readable until drain().
class Waker {
 public:
  Waker();
  Waker(Waker&&) = default;
  Waker& operator=(Waker&&) = default;

  // 0 when ready; else the errno of the failed set-up, and fd() is -1.
  int error() const { return error_; }
  explicit operator bool() const { return error_ == 0; }
  int fd() const { return read_.get(); }
  // Never blocks; async-signal-safe. A full pipe is already awake.
  void wake() const;
  // Takes back every wake-up so far.
  void drain() const;

 private:
  UniqueFd read_, write_;
  int error_ = 0;
};

}  // namespace halvex
