#include "agent/server.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/log.h"

namespace halvex::agent {

gid_t controlSocketGroup() {
  struct utsname u {};
  if (::uname(&u) == 0 && std::strcmp(u.sysname, "Darwin") == 0) return 20;
  if (struct group* g = ::getgrnam("halvex-vpn")) return g->gr_gid;
  return 0;
}

Status shareSocket(const std::string& path, gid_t group) {
  int rc;
  do {
    rc = ::chown(path.c_str(), 0, group);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) logLine("chown socket: " + Error::fromErrno("chown " + path, errno).text());
  if (::chmod(path.c_str(), 0660) != 0) return fail(Error::fromErrno("chmod " + path, errno));
  return {};
}

Server::~Server() {
  stop();
}

Status Server::listen(const std::string& path) {
  ::unlink(path.c_str());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return fail("listen unix " + path + ": socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::fromErrno("listen unix " + path, errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    return fail(Error::fromErrno("listen unix " + path, e));
  }
  if (auto st = shareSocket(path, opts_.group); !st) {
    ::close(fd);
    ::unlink(path.c_str());
    return st;
  }
  listenFd_ = fd;
  path_ = path;
  return {};
}

Status Server::serve() {
  for (;;) {
    int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (stopping_) return {};
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return fail(Error::fromErrno("accept unix " + path_, errno));
    }
    std::thread([this, c] { serveConn(c); }).detach();
  }
}

void Server::stop() {
  if (stopping_.exchange(true)) return;
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
}

namespace {

// Waits for fd to become ready until the connection's deadline.
bool waitReady(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

void Server::serveConn(int fd) {
  auto deadline = std::chrono::steady_clock::now() + opts_.deadline;
  std::string line;
  bool complete = false;
  bool tooLong = false;
  char buf[4096];
  while (!complete) {
    if (!waitReady(fd, POLLIN, deadline)) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const char* nl = static_cast<const char*>(std::memchr(buf, '\n', static_cast<size_t>(n)));
    size_t take = nl ? static_cast<size_t>(nl - buf) + 1 : static_cast<size_t>(n);
    line.append(buf, take);
    if (nl) complete = true;
    else if (line.size() > kMaxRequestLine) tooLong = true, complete = true;
  }
  if (!complete) {
    ::close(fd);
    return;
  }
  protocol::Response resp;
  auto req = tooLong ? Expected<protocol::Request>(fail("request line too long")) : protocol::decodeRequest(line);
  if (!req) resp = protocol::errorResponse("invalid request");
  else resp = handler_(req->type, req->location);

  std::string out = protocol::encodeResponse(resp);
  out.push_back('\n');
  size_t off = 0;
  while (off < out.size()) {
    if (!waitReady(fd, POLLOUT, deadline)) break;
    ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace halvex::agent
