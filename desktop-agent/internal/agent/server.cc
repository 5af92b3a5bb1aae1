#include "agent/server.h"

#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agent/peer_access.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/os.h"
#include "base/socket.h"
#include "protocol/requests.h"

namespace halvex::agent {

gid_t controlSocketGroup() {
  if (runningOnMacOS()) return 20;
  if (struct group* g = ::getgrnam("halvex-vpn")) return g->gr_gid;
  return 0;
}

Status shareSocket(const std::string& path, gid_t group, mode_t mode) {
  int rc;
  do {
    rc = ::chown(path.c_str(), 0, group);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) logLine("chown socket: " + Error::fromErrno("chown " + path, errno).text());
  if (::chmod(path.c_str(), mode) != 0) return fail(Error::fromErrno("chmod " + path, errno));
  return {};
}

void raiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
#ifdef OPEN_MAX
  // macOS refuses a soft limit above OPEN_MAX.
  if (lim.rlim_cur > OPEN_MAX) lim.rlim_cur = OPEN_MAX;
#endif
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

namespace {
// The job a worker runs, for requestAbandoned().
thread_local const std::atomic<bool>* tlsGone = nullptr;
thread_local std::chrono::steady_clock::time_point tlsDeadline{};
}  // namespace

bool requestAbandoned() {
  return tlsGone && (tlsGone->load() || std::chrono::steady_clock::now() >= tlsDeadline);
}

namespace {

const protocol::RequestSpec* specOf(const protocol::Request& r) { return protocol::findRequest(r.type); }

bool isDisconnect(const protocol::Request& r) {
  const auto* spec = specOf(r);
  return spec && spec->kind == protocol::RequestKind::Disconnect;
}

bool setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Non-blocking, and no SIGPIPE from a client that hangs up before its answer.
int acceptConnection(int listener) {
  UniqueFd fd(acceptCloexec(listener, true));
  if (fd && !noSigPipe(fd.get())) return -1;
  return fd.release();
}

// {"type":"ERROR","error":why} without waiting: the send buffer of a
// connection nothing was written to takes one short line at once.
void sendLine(int fd, const std::string& why) {
  std::string line = protocol::encodeResponse(protocol::errorResponse(why)) + "\n";
  (void)!::send(fd, line.data(), line.size(), kSendNoSignal);
}

std::optional<uint32_t> callerOf(int fd) {
  auto peer = peerCredentials(fd);
  if (!peer) return std::nullopt;
  return static_cast<uint32_t>(peer->uid);
}

bool fillAddress(sockaddr_un& addr, const std::string& path) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

Server::Server(Handler handler, ServerOptions opts) : handler_(std::move(handler)), opts_(opts) {
  for (size_t i = 0; i < kWorkers; ++i) workers_.emplace_back([this, i] { work(i == 0); });
}

Server::~Server() {
  stop();
  {
    std::lock_guard lk(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  // A worker in the middle of a request finishes it first.
  for (auto& t : workers_) t.join();
  for (auto& c : conns_)
    if (c.fd >= 0) ::close(c.fd);
  if (listenFd_ >= 0) ::close(listenFd_);
}

// The socket is made and given its owner, group and mode inside a directory
// only we can enter, then renamed into place: it never exists at path with
// other permissions, and a symlink at path is replaced, never followed.
Status Server::listen(const std::string& path) {
  auto failed = [&path](int e) { return fail(Error::fromErrno("listen unix " + path, e)); };
  sockaddr_un addr{};
  if (!fillAddress(addr, path)) return fail("listen unix " + path + ": socket path too long");
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return failed(EISDIR);

  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string privateDir = (dir == "/" ? "" : dir) + "/.XXXXXX";
  if (!::mkdtemp(privateDir.data())) return failed(errno);
  std::string staging = privateDir + "/s";
  auto cleanup = [&] {
    ::unlink(staging.c_str());
    ::rmdir(privateDir.c_str());
  };
  if (!fillAddress(addr, staging)) {
    cleanup();
    return fail("listen unix " + path + ": socket path too long");
  }

  int fd = socketCloexec(AF_UNIX, SOCK_STREAM);
  if (fd < 0) {
    int e = errno;
    cleanup();
    return failed(e);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      !setNonBlocking(fd)) {
    int e = errno;
    ::close(fd);
    cleanup();
    return failed(e);
  }
  if (auto shared = shareSocket(staging, opts_.group, opts_.mode); !shared) {
    ::close(fd);
    cleanup();
    return shared;
  }
  if (::rename(staging.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::close(fd);
    cleanup();
    return failed(e);
  }
  ::rmdir(privateDir.c_str());
  listenFd_ = fd;
  path_ = path;
  return {};
}

void Server::stop() {
  if (stopping_.exchange(true)) return;
  wake();
}

void Server::wake() {
  waker_.wake();
}

void Server::work(bool disconnectOnly) {
  for (;;) {
    Job job;
    {
      std::unique_lock lk(mu_);
      // DISCONNECTs stand at the front of the queue.
      auto ready = [&] { return !jobs_.empty() && (!disconnectOnly || isDisconnect(jobs_.front().request)); };
      cv_.wait(lk, [&] { return quit_ || ready(); });
      if (!ready()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Nobody waits for the answer any more: a connect or a read is not carried
    // out; a change (location, settings, disconnect) stands all the same.
    const auto* spec = specOf(job.request);
    const bool droppable = spec && spec->droppedWhenAbandoned;
    if (droppable && (job.gone->load() || Clock::now() >= job.deadline)) continue;
    tlsGone = droppable ? job.gone.get() : nullptr;
    tlsDeadline = job.deadline;
    std::string line = protocol::encodeResponse(handler_(job.request));
    tlsGone = nullptr;
#ifdef __GLIBC__
    // A control-plane answer leaves many small blocks in this thread's arena;
    // give them back rather than keep a burst's peak for the agent's life.
    ::malloc_trim(0);
#endif
    {
      std::lock_guard lk(mu_);
      done_.push_back(Done{job.id, std::move(line)});
    }
    wake();
  }
}

size_t Server::connectionCap() const {
  if (opts_.maxConnections) return opts_.maxConnections;
  // Leave room for what the agent itself opens: control-plane connections,
  // the tunnel, files and the tools it runs.
  constexpr size_t kReserve = 64;
  rlimit lim{};
  size_t files = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY ? lim.rlim_cur : SIZE_MAX;
  size_t fit = files > 2 * kReserve ? files - kReserve : files / 2;
  return std::max<size_t>(1, std::min(kMaxConnections, fit));
}

Status Server::serve() {
  using std::chrono::milliseconds;
  std::vector<pollfd> fds;
  std::vector<ConnIt> polled;
  while (!stopping_) {
    for (ConnIt c : closed_) conns_.erase(c);
    closed_.clear();

    auto now = Clock::now();
    // Deadlines come in acceptance order.
    while (!conns_.empty() && conns_.front().deadline <= now) {
      if (conns_.front().state != State::Closed) close(conns_.begin());
      conns_.erase(conns_.begin());
    }
    closed_.clear();

    fds.clear();
    polled.clear();
    fds.push_back(pollfd{waker_.fd(), POLLIN, 0});
    for (ConnIt c = conns_.begin(); c != conns_.end(); ++c) {
      short events = 0;
      if (c->state == State::Reading) events = POLLIN;
      else if (c->state == State::Writing) events = POLLOUT;
      else if (c->state == State::Working) events = c->eof ? 0 : POLLIN;  // a hang-up shows regardless
      else continue;
      fds.push_back(pollfd{c->fd, events, 0});
      polled.push_back(c);
    }
    // At the cap a new connection is still taken, to be told it is refused.
    bool accepting = now >= acceptPausedUntil_;
    if (accepting) fds.push_back(pollfd{listenFd_, POLLIN, 0});

    int timeout = -1;
    auto until = conns_.empty() ? Clock::time_point::max() : conns_.front().deadline;
    if (!accepting && now < acceptPausedUntil_) until = std::min(until, acceptPausedUntil_);
    if (until != Clock::time_point::max())
      timeout = static_cast<int>(std::max<int64_t>(1, std::chrono::ceil<milliseconds>(until - now).count()));

    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR || errno == ENOMEM || errno == EAGAIN) continue;
      return fail(Error::fromErrno("poll unix " + path_, errno));
    }
    if (stopping_) break;
    if (fds[0].revents) {
      waker_.drain();
      takeDone();
    }
    for (size_t i = 0; i < polled.size(); ++i) {
      short ev = fds[i + 1].revents;
      ConnIt c = polled[i];
      if (!ev || c->state == State::Closed) continue;
      if (c->state == State::Reading) onReadable(c);
      else if (c->state == State::Writing) flush(c);
      else if (c->state == State::Working) onWorkingEvent(c, ev);
    }
    if (accepting && fds.back().revents)
      if (auto st = acceptSome(); !st) return st;
  }
  return {};
}

Status Server::acceptSome() {
  const size_t cap = connectionCap();
  for (int round = 0; round < 64; ++round) {
    bool full = live_ >= cap && !dropOldestReading();
    int fd = acceptConnection(listenFd_);
    if (fd >= 0 && full) {
      refuse(fd, kBusyConnections);
      continue;
    }
    if (fd >= 0 && opts_.admit) {
      if (Status ok = opts_.admit(fd); !ok) {
        auto now = Clock::now();
        if (now - lastRefusalLog_ >= std::chrono::seconds(10)) {
          lastRefusalLog_ = now;
          logLine("control socket: " + ok.error().text());
        }
        // Told and closed at once: a refused account holds no place and no
        // time of the loop. Its line waits in the socket to be read, even by
        // a client that writes first and finds the connection closed.
        refuse(fd, ok.error().text());
        continue;
      }
    }
    if (fd >= 0) {
      uint64_t id = nextId_++;
      conns_.push_back(Conn{.id = id, .fd = fd, .deadline = Clock::now() + opts_.deadline, .state = State::Reading, .partial = {}, .out = {}, .sent = 0, .eof = false, .caller = callerOf(fd), .gone = nullptr});
      byId_[id] = std::prev(conns_.end());
      ++live_;
      continue;
    }
    switch (errno) {
      case EAGAIN:
#if EAGAIN != EWOULDBLOCK
      case EWOULDBLOCK:
#endif
        return {};
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
      case EPERM:
        continue;
      case EMFILE:
      case ENFILE:
      case ENOMEM:
      case ENOBUFS: {
        // Out of descriptors or memory for now: make room where we can and
        // try again shortly rather than give up serving.
        int e = errno;
        bool dropped = dropOldestReading();
        auto now = Clock::now();
        if (!dropped) acceptPausedUntil_ = now + std::chrono::milliseconds(100);
        if (now - lastAcceptLog_ >= std::chrono::seconds(10)) {
          lastAcceptLog_ = now;
          logLine(Error::fromErrno("accept unix " + path_, e).text() + "; retrying");
        }
        return {};
      }
      default:
        if (stopping_) return {};
        return fail(Error::fromErrno("accept unix " + path_, errno));
    }
  }
  return {};
}

void Server::onReadable(ConnIt c) {
  char buf[4096];
  ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return;
    close(c);
    return;
  }
  if (n == 0) {  // ended before its newline: no answer
    close(c);
    return;
  }
  auto got = static_cast<size_t>(n);
  const char* nl = static_cast<const char*>(std::memchr(buf, '\n', got));
  if (nl) {
    size_t take = static_cast<size_t>(nl - buf) + 1;
    if (c->partial.size() + take > kMaxRequestLine) {
      dispatch(c, {}, true);
    } else if (c->partial.empty()) {
      dispatch(c, std::string_view(buf, take), false);
    } else {
      std::string line = std::move(c->partial);
      partialBytes_ -= line.size();
      c->partial = std::string();
      line.append(buf, take);
      dispatch(c, line, false);
    }
    return;
  }
  if (c->partial.size() + got >= kMaxRequestLine) {
    dispatch(c, {}, true);
    return;
  }
  while (partialBytes_ + got > kMaxPartialBytes) {
    dropLargestPartial();
    if (c->state == State::Closed) return;
  }
  c->partial.append(buf, got);
  partialBytes_ += got;
}

void Server::dispatch(ConnIt c, std::string_view line, bool tooLong) {
  partialBytes_ -= c->partial.size();
  c->partial = std::string();
  auto req = tooLong ? Expected<protocol::Request>(fail("request line too long")) : protocol::decodeRequest(line);
  if (!req) {
    answer(c, protocol::encodeResponse(protocol::errorResponse("invalid request")));
    return;
  }
  req->caller = c->caller;
  if (const auto* spec = specOf(*req); !spec || !spec->mayWait) {
    answer(c, protocol::encodeResponse(handler_(*req)));
    return;
  }
  if (!enqueue(c, std::move(*req)))
    answer(c, protocol::encodeResponse(protocol::errorResponse(kBusyRequests)));
}

bool Server::enqueue(ConnIt c, protocol::Request request) {
  auto gone = std::make_shared<std::atomic<bool>>(false);
  Job job{c->id, std::move(request), c->deadline, gone};
  const bool disconnect = isDisconnect(job.request);
  std::vector<Job> canceled;
  {
    std::lock_guard lk(mu_);
    if (disconnect) {
      // The user's latest word wins: connects still waiting are answered now
      // and never run. A location change waiting stays: run after this, it
      // keeps the location without connecting.
      for (auto it = jobs_.begin(); it != jobs_.end();) {
        if (const auto* spec = specOf(it->request); spec && spec->canceledByDisconnect) {
          canceled.push_back(std::move(*it));
          it = jobs_.erase(it);
        } else {
          ++it;
        }
      }
      auto after = std::find_if(jobs_.begin(), jobs_.end(), [](const Job& j) { return !isDisconnect(j.request); });
      if (static_cast<size_t>(after - jobs_.begin()) >= kMaxQueued) return false;
      jobs_.insert(after, std::move(job));
    } else {
      if (jobs_.size() >= kMaxQueued) return false;
      jobs_.push_back(std::move(job));
    }
  }
  c->state = State::Working;
  c->gone = std::move(gone);
  // The worker reserved for DISCONNECT must not take a wake-up meant for another.
  cv_.notify_all();
  if (disconnect && opts_.preempt) opts_.preempt();
  for (Job& j : canceled) {
    auto it = byId_.find(j.id);
    if (it == byId_.end() || it->second->state != State::Working) continue;
    answer(it->second, protocol::encodeResponse(protocol::Result(j.request.type + "_RESULT", fail(kCanceledByDisconnect))));
  }
  return true;
}

void Server::onWorkingEvent(ConnIt c, short revents) {
  if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
    close(c);
    return;
  }
  // Bytes after the request line are not read as requests; an orderly end of
  // sending alone (a half close) still waits for the answer.
  char buf[4096];
  ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
  if (n == 0) c->eof = true;
  else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) close(c);
}

void Server::refuse(int fd, const std::string& why) {
  sendLine(fd, why);
  ::close(fd);
}

void Server::answer(ConnIt c, std::string line) {
  c->out = std::move(line);
  c->out.push_back('\n');
  c->sent = 0;
  c->state = State::Writing;
  flush(c);
}

void Server::flush(ConnIt c) {
  while (c->sent < c->out.size()) {
    ssize_t n = ::send(c->fd, c->out.data() + c->sent, c->out.size() - c->sent, kSendNoSignal);
    if (n > 0) {
      c->sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // wait for room
    break;  // the client is gone: its request's effect stands
  }
  close(c);
}

void Server::close(ConnIt c) {
  if (c->state == State::Closed) return;
  ::close(c->fd);
  c->fd = -1;
  partialBytes_ -= c->partial.size();
  c->partial = std::string();
  c->out = std::string();
  c->state = State::Closed;
  if (c->gone) c->gone->store(true);
  byId_.erase(c->id);
  --live_;
  closed_.push_back(c);
}

bool Server::dropOldestReading() {
  for (ConnIt c = conns_.begin(); c != conns_.end(); ++c) {
    if (c->state != State::Reading) continue;
    sendLine(c->fd, kBusyConnections);
    close(c);
    return true;
  }
  return false;
}

void Server::dropLargestPartial() {
  ConnIt largest = conns_.end();
  for (ConnIt c = conns_.begin(); c != conns_.end(); ++c)
    if (c->state == State::Reading && (largest == conns_.end() || c->partial.size() > largest->partial.size()))
      largest = c;
  // A client hoarding a line this long is not one of ours: no answer.
  if (largest != conns_.end()) close(largest);
}

void Server::takeDone() {
  std::vector<Done> done;
  {
    std::lock_guard lk(mu_);
    done.swap(done_);
  }
  for (Done& d : done) {
    auto it = byId_.find(d.id);
    // Gone at its deadline: the request's effect stands, the answer is dropped.
    if (it == byId_.end() || it->second->state != State::Working) continue;
    answer(it->second, std::move(d.line));
  }
}

}  // namespace halvex::agent
