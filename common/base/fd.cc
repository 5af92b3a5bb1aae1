/*
 * Creates descriptors with close-on-exec set, owns them, and builds a self-pipe wake-up on top.
 * Linux sets the flags in the creating call; elsewhere setCloexec follows, and a descriptor whose
 * flags cannot be set is closed before failure is returned. Closing on these paths preserves
 * errno, so the caller sees the original reason.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace halvex {

namespace {

// The calls sit in the non-Linux branches, hence maybe_unused. Returning -1 lets callers pass the
// failure straight on.
[[maybe_unused]] int closeKeepingErrno(int fd) {
  int e = errno;
  ::close(fd);
  errno = e;
  return -1;
}

}  // namespace

bool setCloexec(int fd, bool nonBlocking) {
  int fdFlags = ::fcntl(fd, F_GETFD);
  if (fdFlags < 0 || ::fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC) != 0) return false;
  if (!nonBlocking) return true;
  int flFlags = ::fcntl(fd, F_GETFL);
  return flFlags >= 0 && ::fcntl(fd, F_SETFL, flFlags | O_NONBLOCK) == 0;
}

int socketCloexec(int domain, int type, int protocol, bool nonBlocking) {
#ifdef __linux__
  return ::socket(domain, type | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), protocol);
#else
  int fd = ::socket(domain, type, protocol);
  if (fd >= 0 && !setCloexec(fd, nonBlocking)) return closeKeepingErrno(fd);
  return fd;
#endif
}

int acceptCloexec(int listener, bool nonBlocking) {
#ifdef __linux__
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0));
#else
  int fd = ::accept(listener, nullptr, nullptr);
  if (fd >= 0 && !setCloexec(fd, nonBlocking)) return closeKeepingErrno(fd);
  return fd;
#endif
}

bool pipeCloexec(int fds[2]) {
#ifdef __linux__
  return ::pipe2(fds, O_CLOEXEC) == 0;
#else
  if (::pipe(fds) != 0) return false;
  if (!setCloexec(fds[0], false) || !setCloexec(fds[1], false)) {
    closeKeepingErrno(fds[0]);
    closeKeepingErrno(fds[1]);
    return false;
  }
  return true;
#endif
}

void UniqueFd::reset(int fd) {
  // Resetting to the descriptor already held must not close it, or fd_ would name a closed
  // descriptor.
  if (fd_ >= 0 && fd_ != fd) {
    const int e = errno;
    ::close(fd_);
    errno = e;
  }
  fd_ = fd;
}

Waker::Waker() {
  int p[2];
  if (!pipeCloexec(p)) {
    error_ = errno;
    return;
  }
  // Ownership is taken before the flags are set, so the failure branch below can close both ends
  // through reset().
  read_.reset(p[0]);
  write_.reset(p[1]);
  // Non-blocking both ways: wake() must not stall on a full pipe, drain() on an empty one.
  if (!setCloexec(p[0], true) || !setCloexec(p[1], true)) {
    error_ = errno;
    read_.reset();
    write_.reset();
  }
}

void Waker::wake() const {
  const char one = 1;
  [[maybe_unused]] ssize_t r = ::write(write_.get(), &one, 1);
}

void Waker::drain() const {
  char buf[64];
  // Ends when a read yields no bytes; on an empty pipe that relies on the non-blocking read end.
  while (::read(read_.get(), buf, sizeof buf) > 0) {
  }
}

}  // namespace halvex
