// The shims over calls that Linux and macOS spell differently.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/process.h"
#include "base/socket.h"
#include "base/stop.h"

extern char** environ;

namespace halvex {
namespace {

bool closeOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool nonBlocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// Whether a program started now still holds descriptor fd.
bool childSees(int fd) {
  std::string script = "[ -e /dev/fd/" + std::to_string(fd) + " ]";
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return true;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct FdCase {
  const char* name;
  bool nonBlocking;
  // Makes the descriptors under test; all are closed afterwards.
  std::function<std::vector<int>(bool nonBlocking)> make;
};

std::vector<int> acceptedPair(bool nb) {
  int l = socketCloexec(AF_INET, SOCK_STREAM);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(l, 1), 0);
  EXPECT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
  int c = socketCloexec(AF_INET, SOCK_STREAM);
  EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return {l, c, acceptCloexec(l, nb)};
}

class FdTest : public testing::TestWithParam<FdCase> {};

TEST_P(FdTest, BornCloseOnExecAndNonBlockingOnlyWhenAsked) {
  std::vector<int> fds = GetParam().make(GetParam().nonBlocking);
  for (int fd : fds) {
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_TRUE(closeOnExec(fd)) << fd;
  }
  // The descriptor the call made: the last one.
  EXPECT_EQ(nonBlocking(fds.back()), GetParam().nonBlocking);
  EXPECT_FALSE(childSees(fds.back()));
  for (int fd : fds) ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FdTest,
    testing::Values(FdCase{"socket", false, [](bool nb) { return std::vector<int>{socketCloexec(AF_UNIX, SOCK_STREAM, 0, nb)}; }},
                    FdCase{"socket_nonblocking", true,
                           [](bool nb) { return std::vector<int>{socketCloexec(AF_INET, SOCK_DGRAM, 0, nb)}; }},
                    FdCase{"accept", false, acceptedPair}, FdCase{"accept_nonblocking", true, acceptedPair},
                    FdCase{"pipe", false,
                           [](bool) {
                             int p[2] = {-1, -1};
                             EXPECT_TRUE(pipeCloexec(p));
                             return std::vector<int>{p[0], p[1]};
                           }}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(Fd, FailuresSayWhy) {
  errno = 0;
  EXPECT_EQ(socketCloexec(-1, SOCK_STREAM), -1);
  EXPECT_NE(errno, 0);
  errno = 0;
  EXPECT_EQ(acceptCloexec(-1), -1);
  EXPECT_EQ(errno, EBADF);
}

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

// Every way a UniqueFd lets go of its descriptor closes it exactly once, and
// none closes one it gave away.
TEST(UniqueFd, ClosesOnceWhateverEndsIt) {
  int p[2];
  ASSERT_TRUE(pipeCloexec(p));
  {
    UniqueFd a(p[0]);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), p[0]);
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(isOpen(p[0]));
  }
  EXPECT_FALSE(isOpen(p[0]));

  UniqueFd w(p[1]);
  EXPECT_EQ(w.release(), p[1]);
  w.reset();
  EXPECT_TRUE(isOpen(p[1])) << "a released descriptor is the caller's";
  w.reset(p[1]);
  errno = EAGAIN;
  w.reset();
  EXPECT_EQ(errno, EAGAIN) << "closing keeps the errno a caller is about to report";
  EXPECT_FALSE(isOpen(p[1]));
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Wake-ups from another thread reach a poller; any number of them, even more
// than the pipe holds, neither block the waker nor outlive one drain.
TEST(Waker, WakesAPollerAndDrainsOnce) {
  Waker w;
  ASSERT_TRUE(w) << std::strerror(w.error());
  EXPECT_TRUE(closeOnExec(w.fd()));
  EXPECT_FALSE(childSees(w.fd()));
  EXPECT_FALSE(readable(w.fd()));
  std::thread waker([&] { w.wake(); });
  pollfd p{w.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 10000), 1);
  waker.join();
  for (int i = 0; i < 200000; ++i) w.wake();  // past any pipe's capacity
  EXPECT_TRUE(readable(w.fd()));
  w.drain();
  EXPECT_FALSE(readable(w.fd()));
  w.drain();  // an empty one returns at once
  w.wake();
  EXPECT_TRUE(readable(w.fd()));
}

// A send towards a peer that hung up fails with EPIPE and leaves the process
// running, with SIGPIPE's default action in place.
TEST(SendNoSignal, APeerThatHungUpIsAnErrorNotASignal) {
  struct sigaction dfl {}, old {};
  dfl.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &old), 0);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  UniqueFd mine(sv[0]);
  ::close(sv[1]);
  ASSERT_TRUE(noSigPipe(mine.get())) << std::strerror(errno);
  errno = 0;
  EXPECT_EQ(::send(mine.get(), "x", 1, kSendNoSignal), -1);
  EXPECT_EQ(errno, EPIPE);
  ::sigaction(SIGPIPE, &old, nullptr);
}

// Nothing asked, nothing set: a plain socket stays as it was and a descriptor
// that is none fails only when something is asked of it.
TEST(GuardSocket, NothingAskedIsNothingDone) {
  UniqueFd s(socketCloexec(AF_INET, SOCK_DGRAM));
  ASSERT_TRUE(s);
  EXPECT_EQ(guardSocket(s.get(), AF_INET, 0, 0), 0);
  EXPECT_EQ(guardSocket(-1, AF_INET, 0, 0), 0);
  EXPECT_EQ(guardSocket(-1, AF_INET, 0x4858, 1), EBADF);
}

// A blocked signal already pending is taken; with none, the wait ends at the
// timeout with EAGAIN. The signal goes to this thread alone.
TEST(WaitForSignal, TakesAPendingSignalThenTimesOut) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &set, &old), 0);
  ASSERT_EQ(::pthread_kill(::pthread_self(), SIGUSR1), 0);
  EXPECT_EQ(waitForSignal(set, std::chrono::milliseconds(1000)), SIGUSR1);
  errno = 0;
  EXPECT_EQ(waitForSignal(set, std::chrono::milliseconds(10)), -1);
  EXPECT_EQ(errno, EAGAIN);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(Stop, DefaultTokenIsNeverStopped) {
  StopToken none;
  bool ran = false;
  StopCallback cb(none, [&] { ran = true; });
  EXPECT_FALSE(none.stopRequested());
  EXPECT_FALSE(ran);
}

TEST(Stop, RequestRunsLiveCallbacksOnce) {
  StopSource src;
  StopToken token = src.token();
  int live = 0, gone = 0, late = 0;
  StopCallback a(token, [&] { ++live; });
  { StopCallback b(token, [&] { ++gone; }); }
  EXPECT_FALSE(token.stopRequested());
  src.requestStop();
  src.requestStop();
  EXPECT_TRUE(token.stopRequested());
  EXPECT_EQ(live, 1);
  EXPECT_EQ(gone, 0);
  // Registered after the request: runs at once.
  StopCallback c(token, [&] { ++late; });
  EXPECT_EQ(late, 1);
}

// The use it exists for: a thread asleep on its own condition is woken by a
// stop requested from another.
TEST(Stop, WakesAWaitingThread) {
  StopSource src;
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  std::thread waiter([&, token = src.token()] {
    StopCallback wake(token, [&] {
      std::lock_guard inner(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return token.stopRequested(); });
    woken = true;
  });
  src.requestStop();
  waiter.join();
  EXPECT_TRUE(woken);
}

}  // namespace
}  // namespace halvex
