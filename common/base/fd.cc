#include "base/fd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace halvex {

namespace {

[[maybe_unused]] bool addFlags(int fd, bool nonBlocking) {
  int fdFlags = ::fcntl(fd, F_GETFD);
  if (fdFlags < 0 || ::fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC) != 0) return false;
  if (!nonBlocking) return true;
  int flFlags = ::fcntl(fd, F_GETFL);
  return flFlags >= 0 && ::fcntl(fd, F_SETFL, flFlags | O_NONBLOCK) == 0;
}

[[maybe_unused]] int closeKeepingErrno(int fd) {
  int e = errno;
  ::close(fd);
  errno = e;
  return -1;
}

}  // namespace

int socketCloexec(int domain, int type, int protocol, bool nonBlocking) {
#ifdef __linux__
  return ::socket(domain, type | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), protocol);
#else
  int fd = ::socket(domain, type, protocol);
  if (fd >= 0 && !addFlags(fd, nonBlocking)) return closeKeepingErrno(fd);
  return fd;
#endif
}

int acceptCloexec(int listener, bool nonBlocking) {
#ifdef __linux__
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0));
#else
  int fd = ::accept(listener, nullptr, nullptr);
  if (fd >= 0 && !addFlags(fd, nonBlocking)) return closeKeepingErrno(fd);
  return fd;
#endif
}

bool pipeCloexec(int fds[2]) {
#ifdef __linux__
  return ::pipe2(fds, O_CLOEXEC) == 0;
#else
  if (::pipe(fds) != 0) return false;
  if (!addFlags(fds[0], false) || !addFlags(fds[1], false)) {
    closeKeepingErrno(fds[0]);
    closeKeepingErrno(fds[1]);
    return false;
  }
  return true;
#endif
}

}  // namespace halvex
