#include "base/process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#ifdef __linux__
#include <sys/prctl.h>
#else
#include <sys/event.h>
#endif

namespace halvex {

#ifndef __linux__
namespace {

// One signal of set that is pending already, taken; -1 when none is.
int takePending(const sigset_t& set) {
  sigset_t pending;
  if (::sigpending(&pending) != 0) return -1;
  for (int s = 1; s < NSIG; ++s) {
    if (sigismember(&set, s) != 1 || sigismember(&pending, s) != 1) continue;
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, s);
    int got = -1;
    if (::sigwait(&one, &got) == 0) return got;
  }
  return -1;
}

}  // namespace
#endif

int waitForSignal(const sigset_t& set, std::chrono::milliseconds timeout) {
  const auto ms = timeout.count() < 0 ? 0 : timeout.count();
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
#ifdef __linux__
  return ::sigtimedwait(&set, nullptr, &ts);
#else
  // macOS has no sigtimedwait: a kqueue sees the blocked signals arrive. It
  // watches before the pending ones are looked at, so none slips between.
  int kq = ::kqueue();
  if (kq < 0) return -1;
  struct kevent changes[NSIG];
  int n = 0;
  for (int s = 1; s < NSIG; ++s)
    if (sigismember(&set, s) == 1) EV_SET(&changes[n++], s, EVFILT_SIGNAL, EV_ADD, 0, 0, nullptr);
  int got = -1;
  if (::kevent(kq, changes, n, nullptr, 0, nullptr) == 0) {
    got = takePending(set);
    struct kevent ev;
    if (got < 0 && ::kevent(kq, nullptr, 0, &ev, 1, &ts) > 0) got = takePending(set);
  }
  ::close(kq);
  if (got < 0) errno = EAGAIN;
  return got;
#endif
}

void dieWithParent() {
#ifdef __linux__
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
}

void closeDescriptorsFrom(int lowest) {
#ifdef __linux__
  ::close_range(static_cast<unsigned>(lowest), ~0U, 0);
#else
  for (int fd = lowest, end = ::getdtablesize(); fd < end; ++fd) ::close(fd);
#endif
}

}  // namespace halvex
