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

#include "base/fd.h"
#include "base/socket.h"
#include "halvex/wg/device.h"

namespace halvex::wg {
namespace {

constexpr size_t kMaxRequest = 1 << 20;
constexpr int kIoTimeoutSeconds = 5;

// A connection ready for handle(): close-on-exec, and no SIGPIPE where that is
// per socket. It blocks (with timeouts set by the caller) because the listener
// does, and accept passes that on.
int acceptConnection(int listener) {
  UniqueFd c(acceptCloexec(listener));
  if (c && !noSigPipe(c.get())) return -1;
  return c.release();
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t r = ::send(fd, data.data(), data.size(), kSendNoSignal);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    data.remove_prefix(static_cast<size_t>(r));
  }
  return true;
}

class UnixUapiServer final : public UapiServer {
 public:
  UnixUapiServer(Device& dev, std::string path, int fd, Waker waker)
      : dev_(dev), path_(std::move(path)), fd_(fd), waker_(std::move(waker)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~UnixUapiServer() override { stop(); }

  void stop() override {
    if (stopped_) return;
    stopped_ = true;
    waker_.wake();
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    [[maybe_unused]] Waker gone(std::move(waker_));  // stop() leaves no descriptor open
    ::unlink(path_.c_str());
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {waker_.fd(), POLLIN, 0}};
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
  Waker waker_;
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

  int fd = socketCloexec(AF_UNIX, SOCK_STREAM);
  if (fd < 0) return fail(Error::fromErrno("socket", errno));
  // A socket file that nobody answers on is left over from a crash; a live one
  // belongs to another running device of the same name.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ::close(fd);
    return fail(Error::withErrno(path + " is in use by another process", EADDRINUSE));
  }
  ::close(fd);
  ::unlink(path.c_str());
  fd = socketCloexec(AF_UNIX, SOCK_STREAM);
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
  Waker waker;
  if (!waker) {
    ::close(fd);
    ::unlink(path.c_str());
    return fail(Error::fromErrno("wake-up pipe", waker.error()));
  }
  return std::unique_ptr<UapiServer>(std::make_unique<UnixUapiServer>(dev, path, fd, std::move(waker)));
}

}  // namespace halvex::wg
