// The configuration socket that `wg` talks to: a Unix stream socket, one or
// more requests per connection, each answered with "errno=N". Plain POSIX, so
// it serves on macOS as on Linux.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "halvex/wg/device.h"

namespace halvex::wg {
namespace {

constexpr size_t kMaxRequest = 1 << 20;
constexpr int kIoTimeoutSeconds = 5;

// Linux makes descriptors close-on-exec at birth, so a program another thread
// of the agent starts never inherits one; elsewhere fcntl sets it right after.
#if defined(__linux__)
constexpr int kCloexecType = SOCK_CLOEXEC;
#else
constexpr int kCloexecType = 0;
#endif

// A client that hangs up before its answer must not raise SIGPIPE in the
// process that embeds the engine: Linux says so per send, macOS per socket.
#if defined(__APPLE__)
constexpr int kSendFlags = 0;
#else
constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

bool setCloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

// Closes fd keeping errno as it was, for the error path that reports it.
void closeKeepingErrno(int fd) {
  const int err = errno;
  ::close(fd);
  errno = err;
}

int unixSocket() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | kCloexecType, 0);
  if (fd >= 0 && !setCloexec(fd)) {
    closeKeepingErrno(fd);
    return -1;
  }
  return fd;
}

// A connection ready for handle(): close-on-exec, and no SIGPIPE where that is
// per socket. It blocks (with timeouts set by the caller) because the listener
// does, and accept passes that on.
int acceptConnection(int listener) {
#if defined(__linux__)
  const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#else
  const int c = ::accept(listener, nullptr, nullptr);
#endif
  if (c < 0) return -1;
  bool ok = setCloexec(c);
#if defined(__APPLE__)
  const int one = 1;
  ok = ok && ::setsockopt(c, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) == 0;
#endif
  if (!ok) {
    ::close(c);
    return -1;
  }
  return c;
}

// The pair that wakes the serving thread to stop: stop() writes to [1],
// the thread polls [0].
bool wakePair(int sv[2]) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | kCloexecType, 0, sv) != 0) return false;
  if (!setCloexec(sv[0]) || !setCloexec(sv[1])) {
    closeKeepingErrno(sv[0]);
    closeKeepingErrno(sv[1]);
    return false;
  }
  return true;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t r = ::send(fd, data.data(), data.size(), kSendFlags);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    data.remove_prefix(static_cast<size_t>(r));
  }
  return true;
}

class UnixUapiServer final : public UapiServer {
 public:
  UnixUapiServer(Device& dev, std::string path, int fd, int wakeRead, int wakeWrite)
      : dev_(dev), path_(std::move(path)), fd_(fd), wakeRead_(wakeRead), wakeWrite_(wakeWrite) {
    thread_ = std::thread([this] { serve(); });
  }
  ~UnixUapiServer() override { stop(); }

  void stop() override {
    if (stopped_) return;
    stopped_ = true;
    const char one = 1;
    [[maybe_unused]] ssize_t r = ::send(wakeWrite_, &one, 1, kSendFlags);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
    ::unlink(path_.c_str());
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      const int c = acceptConnection(fd_);
      if (c < 0) continue;
      timeval tv{kIoTimeoutSeconds, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      handle(c);
      ::close(c);
    }
  }

  void handle(int c) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      size_t end;
      while ((end = buf.find("\n\n")) != std::string::npos) {
        const std::string answer = dev_.ipc(std::string_view(buf).substr(0, end + 2));
        buf.erase(0, end + 2);
        if (!writeAll(c, answer)) return;
      }
      if (buf.size() > kMaxRequest) return;
      ssize_t r = ::recv(c, chunk, sizeof chunk, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        // A request cut short by the client's end is still answered.
        if (r == 0 && !buf.empty()) writeAll(c, dev_.ipc(buf + "\n"));
        return;
      }
      buf.append(chunk, static_cast<size_t>(r));
    }
  }

  Device& dev_;
  const std::string path_;
  const int fd_;
  const int wakeRead_;
  const int wakeWrite_;
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace

Expected<std::unique_ptr<UapiServer>> UapiServer::start(Device& dev, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return fail("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string dir = path.substr(0, slash);
    if (::mkdir(dir.c_str(), 0755) < 0 && errno != EEXIST) return fail(Error::fromErrno("mkdir " + dir, errno));
  }

  int fd = unixSocket();
  if (fd < 0) return fail(Error::fromErrno("socket", errno));
  // A socket file that nobody answers on is left over from a crash; a live one
  // belongs to another running device of the same name.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ::close(fd);
    return fail(Error::withErrno(path + " is in use by another process", EADDRINUSE));
  }
  ::close(fd);
  ::unlink(path.c_str());
  fd = unixSocket();
  if (fd < 0) return fail(Error::fromErrno("socket", errno));
  // chmod rather than umask: the process-wide umask would race with other threads.
  const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int err = errno;
  if (rc == 0) ::chmod(path.c_str(), 0600);
  if (rc < 0 || ::listen(fd, 16) < 0) {
    const int e = rc < 0 ? err : errno;
    ::close(fd);
    return fail(Error::fromErrno("listen on " + path, e));
  }
  int wake[2];
  if (!wakePair(wake)) {
    const int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return fail(Error::fromErrno("socketpair", e));
  }
  return std::unique_ptr<UapiServer>(std::make_unique<UnixUapiServer>(dev, path, fd, wake[0], wake[1]));
}

}  // namespace halvex::wg
