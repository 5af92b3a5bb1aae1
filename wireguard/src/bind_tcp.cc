// The TCP fallback binding: one endpoint's datagrams over a TCP connection,
// the rest over the wrapped UDP binding. Plain POSIX (poll, fcntl), the same
// on Linux and macOS.
//
// One thread of its own ("the link") owns the connection: it connects, reads
// frames into a queue that receive() empties and writes what send() could not
// write itself. send() writes a whole batch in one call, straight from the
// device's buffers, while nothing waits before it; only what the socket does
// not take is copied into the outgoing queue. Both queues are bounded, and
// receive() joins runs of same-sized frames into one datagram as the UDP
// receive offload does. While the stream is in use the device's
// receiving thread waits on that queue instead of the UDP sockets; the UDP
// binding is closed once to wake it from there, and opened again on the same
// port by that thread itself, so that no switch can be missed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/fd.h"
#include "base/socket.h"
#include "halvex/wg/bind_tcp.h"
#include "sockaddr.h"

namespace halvex::wg {
namespace {

using Clock = std::chrono::steady_clock;

// Queued framed bytes each way. A stalled or silent peer costs no more.
constexpr size_t kQueueCap = 1 << 20;
constexpr size_t kReadChunk = 256 << 10;
// A received datagram joins at most this many frames (the device's receive
// batches are sized for the UDP offload's 64).
constexpr size_t kMaxJoined = 64;
// Frames of one send() call written in one system call.
constexpr size_t kWriteBatch = 128;
// A connection attempt gives up after REKEY_TIMEOUT; attempts are at least a
// second apart (the handshake retries every five).
constexpr auto kConnectTimeout = std::chrono::seconds(5);
constexpr auto kConnectInterval = std::chrono::seconds(1);

bool sameEndpoint(const Endpoint& a, const Endpoint& b) { return a.addr == b.addr && a.port == b.port; }

std::string errnoText(int err) { return std::strerror(err); }

class TcpFallbackBindImpl final : public TcpFallbackBind {
 public:
  TcpFallbackBindImpl(std::unique_ptr<Bind> udp, std::function<void(std::string_view)> log)
      : udp_(std::move(udp)), log_(std::move(log)) {
    if (waker_) link_ = std::thread([this] { linkLoop(); });
  }

  ~TcpFallbackBindImpl() override {
    close();
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    wakeLink();
    if (link_.joinable()) link_.join();
  }

  Expected<uint16_t> open(uint16_t port) override {
    if (!waker_) return fail(Error::fromErrno("wake-up pipe", waker_.error()));
    std::lock_guard lk(mu_);
    auto bound = udp_->open(port);
    if (!bound) return bound;
    port_ = *bound;
    open_ = true;
    reopenUdp_ = false;
    return bound;
  }

  void close() override {
    {
      std::lock_guard lk(mu_);
      open_ = false;
      clearQueuesLocked();
      newGenerationLocked();  // the link drops its connection
      udp_->close();
    }
    inCv_.notify_all();
    wakeLink();
  }

  Expected<size_t> receive(std::span<Datagram> batch) override {
    for (;;) {
      {
        std::unique_lock lk(mu_);
        if (!open_) return 0;
        if (reopenUdp_) reopenUdpLocked();
        if (stream_) {
          inCv_.wait(lk, [&] { return !open_ || !stream_ || inHead_ < in_.size(); });
          if (!open_) return 0;
          if (!stream_) continue;
          return takeFramesLocked(batch);
        }
      }
      auto n = udp_->receive(batch);
      if (!n || *n > 0) return n;
      std::lock_guard lk(mu_);
      // Closed for the stream to take over (go round), or closed for good.
      if (!open_ || (!stream_ && !reopenUdp_)) return 0;
    }
  }

  Status send(std::span<const OutDatagram> batch) override {
    if (!streaming_.load(std::memory_order_acquire)) return udp_->send(batch);
    std::vector<OutDatagram> others;
    bool wake = false;
    {
      std::lock_guard lk(mu_);
      std::array<std::span<const uint8_t>, kWriteBatch> frames;
      size_t n = 0;
      for (const OutDatagram& d : batch) {
        if (!stream_ || !sameEndpoint(unmapped(d.to), *stream_)) {
          others.push_back(d);
          continue;
        }
        if (!StreamFrames::lengthOk(d.data.size())) continue;  // dropped, as UDP would
        frames[n++] = d.data;
        if (n == frames.size()) {
          wake = sendFramesLocked(std::span(frames).first(n)) || wake;
          n = 0;
        }
      }
      if (n > 0) wake = sendFramesLocked(std::span(frames).first(n)) || wake;
    }
    if (wake) wakeLink();
    if (others.empty()) return {};
    return udp_->send(others);
  }

  Status setMark(uint32_t mark) override {
    {
      std::lock_guard lk(mu_);
      if (mark != mark_) {
        mark_ = mark;
        newGenerationLocked();  // reconnect with the new mark
      }
    }
    wakeLink();
    std::lock_guard lk(mu_);
    auto st = udp_->setMark(mark);
    if (st) udpMark_ = mark;
    return st;
  }

  Status setInterface(unsigned ifindex) override {
    {
      std::lock_guard lk(mu_);
      if (ifindex != ifindex_) {
        ifindex_ = ifindex;
        newGenerationLocked();
      }
    }
    wakeLink();
    return udp_->setInterface(ifindex);
  }

  void setStreamEndpoint(std::optional<Endpoint> ep) override {
    if (ep) ep = unmapped(*ep);
    {
      std::lock_guard lk(mu_);
      if (!ep && !stream_) return;
      newGenerationLocked();  // the link drops its connection
      reached_ = false;
      if (ep && stream_ && sameEndpoint(*ep, *stream_)) {
        // The same again: a connection that may have died silently (a new
        // route, a sleep) is replaced by a new one; queued frames stay.
      } else {
        const bool fromUdp = !stream_;
        stream_ = ep;
        streaming_.store(ep.has_value(), std::memory_order_release);
        clearQueuesLocked();
        if (open_ && fromUdp && ep) {
          // Wakes the receiving thread out of the UDP sockets; it opens them again.
          reopenUdp_ = true;
          udp_->close();
        }
      }
    }
    inCv_.notify_all();
    wakeLink();
  }

  std::optional<Endpoint> streamEndpoint() const override {
    std::lock_guard lk(mu_);
    return stream_;
  }

  bool streamReached() const override {
    std::lock_guard lk(mu_);
    return reached_;
  }

 private:
  void log(const std::string& m) {
    if (log_) log_(m);
  }

  void wakeLink() { waker_.wake(); }

  void reopenUdpLocked() {
    reopenUdp_ = false;
    auto bound = udp_->open(port_);
    if (!bound) bound = udp_->open(0);  // someone took the port meanwhile
    if (!bound) {
      log("tcp fallback: reopen the UDP sockets: " + bound.error().text());
      return;
    }
    port_ = *bound;
    if (udpMark_ != 0) (void)udp_->setMark(udpMark_);
  }

  size_t takeFramesLocked(std::span<Datagram> batch) {
    size_t n = 0;
    while (n < batch.size() && inHead_ < in_.size()) {
      const size_t len = frameLength(in_.data() + inHead_);
      Datagram& d = batch[n];
      if (len > d.buf.size()) {
        inHead_ += 2 + len;  // dropped: no room for it
        continue;
      }
      d.size = 0;
      d.from = *stream_;
      d.local = {};
      // Frames of the same size that follow join it (the last may be shorter).
      size_t count = 0;
      while (count < kMaxJoined && inHead_ < in_.size()) {
        const size_t next = frameLength(in_.data() + inHead_);
        if (count > 0 && (next > len || d.size + next > d.buf.size())) break;
        std::memcpy(d.buf.data() + d.size, in_.data() + inHead_ + 2, next);
        d.size += next;
        inHead_ += 2 + next;
        ++count;
        if (next < len) break;
      }
      d.segmentSize = count > 1 ? len : 0;
      ++n;
    }
    if (inHead_ == in_.size()) {
      in_.clear();
      inHead_ = 0;
    } else if (inHead_ > kQueueCap / 2) {
      in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(inHead_));
      inHead_ = 0;
    }
    if (readPaused_) wakeLink();
    return n;
  }

  // Writes the frames at once when nothing waits before them, and queues what
  // the socket did not take (whole frames within the cap; the rest of one
  // begun always, or the stream would lose its frame boundaries). True when
  // the link must take over.
  bool sendFramesLocked(std::span<const std::span<const uint8_t>> frames) {
    size_t written = 0;
    if (outHead_ == out_.size()) {
      out_.clear();
      outHead_ = outFrame_ = 0;
    }
    if (connFd_ >= 0 && out_.empty()) {
      std::array<uint8_t, kWriteBatch * 2> lengths;
      std::array<iovec, kWriteBatch * 2> iov;
      for (size_t i = 0; i < frames.size(); ++i) {
        StreamFrames::putLength(&lengths[2 * i], frames[i].size());
        iov[2 * i] = {&lengths[2 * i], 2};
        iov[2 * i + 1] = {const_cast<uint8_t*>(frames[i].data()), frames[i].size()};
      }
      msghdr h{};
      h.msg_iov = iov.data();
      h.msg_iovlen = static_cast<decltype(h.msg_iovlen)>(2 * frames.size());
      ssize_t w;
      do {
        w = ::sendmsg(connFd_, &h, kSendNoSignal);
      } while (w < 0 && errno == EINTR);
      // A failure is the link's to see (it reads the same error or the end).
      written = w > 0 ? static_cast<size_t>(w) : 0;
    }
    const bool wasEmpty = out_.empty();
    bool queued = false;
    for (const auto& f : frames) {
      const size_t framed = 2 + f.size();
      if (written >= framed) {
        written -= framed;
        continue;
      }
      if (written == 0 && out_.size() - outFrame_ + framed > kQueueCap) continue;  // dropped, as UDP would
      if (out_.empty()) {
        // The frame begun by the write above is the first in the queue.
        outHead_ = written;
        outFrame_ = 0;
      }
      const size_t at = out_.size();
      out_.resize(at + framed);
      StreamFrames::putLength(out_.data() + at, f.size());
      std::memcpy(out_.data() + at + 2, f.data(), f.size());
      written = 0;
      queued = true;
    }
    // A queue that held frames already is the link's to write: it waits for the socket.
    return queued && wasEmpty;
  }

  // The connection in use is about to end: senders no longer write to it.
  void newGenerationLocked() {
    ++generation_;
    if (connFd_ >= 0) skipBegunFrameLocked();
    connFd_ = -1;
  }

  // Writes from the queue what the socket takes; false when the connection is over.
  bool flushQueueLocked(int fd, std::string& why) {
    while (outHead_ < out_.size()) {
      const ssize_t w = ::send(fd, out_.data() + outHead_, out_.size() - outHead_, kSendNoSignal);
      if (w < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        why = "lost: " + errnoText(errno);
        return false;
      }
      outHead_ += static_cast<size_t>(w);
    }
    // The frame the write stopped in, for a connection that ends before it is done.
    while (outFrame_ < outHead_ && outHead_ - outFrame_ >= 2 + frameLength(out_.data() + outFrame_))
      outFrame_ += 2 + frameLength(out_.data() + outFrame_);
    compactQueueLocked();
    return true;
  }

  void compactQueueLocked() {
    if (outHead_ == out_.size()) {
      out_.clear();
      outHead_ = outFrame_ = 0;
    } else if (outFrame_ > kQueueCap / 2) {
      out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(outFrame_));
      outHead_ -= outFrame_;
      outFrame_ = 0;
    }
  }

  // A new connection starts at a frame boundary: the rest of a frame begun on
  // the old one is dropped, the frames after it stay.
  void skipBegunFrameLocked() {
    if (outHead_ > outFrame_) outHead_ = outFrame_ + 2 + frameLength(out_.data() + outFrame_);
    outFrame_ = outHead_;
    compactQueueLocked();
  }

  static size_t frameLength(const uint8_t* p) { return (size_t{p[0]} << 8) | p[1]; }

  void clearQueuesLocked() {
    out_.clear();
    outHead_ = outFrame_ = 0;
    in_.clear();
    inHead_ = 0;
  }

  // The link's connection, touched by the link thread only.
  struct Conn {
    int fd = -1;
    bool connecting = false;
    Clock::time_point deadline;
    StreamFrames frames;
    Endpoint to;
  };

  // With mu_ held: senders stop writing to the connection before it closes.
  // Returns whether there was one.
  bool dropLocked(Conn& c) {
    const bool had = c.fd >= 0;
    if (had) {
      if (connFd_ == c.fd) {
        skipBegunFrameLocked();
        connFd_ = -1;
      }
      ::close(c.fd);
    }
    c.fd = -1;
    c.connecting = false;
    c.frames.reset();
    return had;
  }

  void drop(Conn& c, const std::string& why) {
    bool had;
    {
      std::lock_guard lk(mu_);
      had = dropLocked(c);
    }
    if (had && !why.empty()) log("tcp fallback: connection to " + c.to.toString() + " " + why);
  }

  void startConnect(Conn& c, const Endpoint& to, uint32_t mark, unsigned ifindex) {
    c.to = to;
    sockaddr_storage ss;
    const socklen_t sl = toSockaddr(to, ss);
    const int family = to.addr.family == 4 ? AF_INET : AF_INET6;
    const int fd = socketCloexec(family, SOCK_STREAM, 0, true);
    if (fd < 0) {
      log("tcp fallback: socket: " + errnoText(errno));
      return;
    }
    const int one = 1;
    int err = 0;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) err = errno;
    if (err == 0 && !noSigPipe(fd)) err = errno;
    if (err == 0) err = guardSocket(fd, family, mark, ifindex);
    if (err == 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&ss), sl) != 0 && errno != EINPROGRESS)
      err = errno;
    if (err != 0) {
      ::close(fd);
      log("tcp fallback: connect to " + to.toString() + ": " + errnoText(err));
      return;
    }
    c.fd = fd;
    c.connecting = true;
    c.deadline = Clock::now() + kConnectTimeout;
  }

  // Reads what is there into the receive queue; false when the connection is over.
  bool readFrames(Conn& c, std::vector<uint8_t>& chunk, std::string& why) {
    const ssize_t r = ::recv(c.fd, chunk.data(), chunk.size(), 0);
    if (r == 0) {
      why = "closed by the peer";
      return false;
    }
    if (r < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
      why = "lost: " + errnoText(errno);
      return false;
    }
    bool any = false;
    bool ok;
    {
      std::lock_guard lk(mu_);
      ok = c.frames.feed(std::span<const uint8_t>(chunk.data(), static_cast<size_t>(r)),
                         [&](std::span<const uint8_t> f) {
                           const size_t at = in_.size();
                           in_.resize(at + 2 + f.size());
                           StreamFrames::putLength(in_.data() + at, f.size());
                           std::memcpy(in_.data() + at + 2, f.data(), f.size());
                           any = true;
                         });
    }
    if (any) inCv_.notify_all();
    if (!ok) why = "closed: a frame of impossible length";
    return ok;
  }

  void linkLoop() {
    Conn c;
    std::vector<uint8_t> chunk(kReadChunk);
    uint64_t gen = 0;
    Clock::time_point nextAttempt{};
    for (;;) {
      bool wantConnect = false, pendingOut = false, readRoom = false;
      Endpoint target;
      uint32_t mark = 0;
      unsigned ifindex = 0;
      {
        std::lock_guard lk(mu_);
        if (stop_) break;
        if (gen != generation_) {
          dropLocked(c);
          gen = generation_;
          nextAttempt = {};
        }
        pendingOut = outHead_ < out_.size();
        wantConnect = open_ && stream_ && c.fd < 0 && pendingOut;
        if (stream_) target = *stream_;
        // Room for a whole read's frames; otherwise the peer waits (TCP's own flow control).
        readRoom = in_.size() + kReadChunk + kMaxStreamFrame + 2 <= kQueueCap;
        readPaused_ = !readRoom;
        mark = mark_;
        ifindex = ifindex_;
      }
      auto now = Clock::now();
      if (wantConnect && now >= nextAttempt) {
        nextAttempt = now + kConnectInterval;
        startConnect(c, target, mark, ifindex);
      }
      pollfd fds[2] = {{waker_.fd(), POLLIN, 0}, {c.fd, 0, 0}};
      int timeout = -1;
      if (c.fd >= 0 && c.connecting) {
        fds[1].events = POLLOUT;
        timeout = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count());
      } else if (c.fd >= 0) {
        fds[1].events = static_cast<short>((readRoom ? POLLIN : 0) | (pendingOut ? POLLOUT : 0));
      } else if (wantConnect) {
        timeout = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(nextAttempt - now).count()) + 1;
      }
      if (timeout != -1 && timeout < 0) timeout = 0;
      const int pr = ::poll(fds, c.fd >= 0 ? 2 : 1, timeout);
      if (pr < 0 && errno != EINTR) {
        log("tcp fallback: poll: " + errnoText(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (fds[0].revents & POLLIN) waker_.drain();
      if (c.fd < 0) continue;
      std::string why;
      if (c.connecting) {
        if (fds[1].revents == 0) {
          if (Clock::now() >= c.deadline) {
            log("tcp fallback: connect to " + c.to.toString() + ": timed out");
            drop(c, "");
          }
          continue;
        }
        int err = 0;
        socklen_t el = sizeof err;
        if (::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0) err = errno;
        if (err != 0) {
          log("tcp fallback: connect to " + c.to.toString() + ": " + errnoText(err));
          drop(c, "");
          continue;
        }
        c.connecting = false;
        {
          std::lock_guard lk(mu_);
          connFd_ = c.fd;
          reached_ = true;
        }
        log("tcp fallback: connected to " + c.to.toString());
        continue;  // writes the queued frames on the next round
      }
      bool ok = true;
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        if (readRoom) {
          ok = readFrames(c, chunk, why);
        } else if (fds[1].revents & (POLLHUP | POLLERR)) {
          ok = false;  // nothing more can be read into a full queue anyway
          why = "lost";
        }
      }
      if (ok && (fds[1].revents & POLLOUT)) {
        std::lock_guard lk(mu_);
        // Not once the connection is on its way out: the queue is the next one's.
        if (connFd_ == c.fd) ok = flushQueueLocked(c.fd, why);
      }
      if (!ok) drop(c, why);
    }
    drop(c, "");
  }

  std::unique_ptr<Bind> udp_;
  std::function<void(std::string_view)> log_;
  const Waker waker_;

  mutable std::mutex mu_;
  std::condition_variable inCv_;
  bool stop_ = false;
  bool open_ = false;
  bool reopenUdp_ = false;  // the UDP binding was closed to hand the receiver over to the stream
  uint16_t port_ = 0;
  uint32_t mark_ = 0;
  uint32_t udpMark_ = 0;
  unsigned ifindex_ = 0;
  std::optional<Endpoint> stream_;
  bool reached_ = false;  // a connection to stream_ was made since it was set
  std::atomic<bool> streaming_{false};
  uint64_t generation_ = 0;  // a change makes the link drop its connection
  int connFd_ = -1;           // the link's connection once it is established, for send() to write to
  std::vector<uint8_t> out_;  // frames waiting to be written: out_[outHead_..) is not yet
  size_t outHead_ = 0;
  size_t outFrame_ = 0;       // where the frame holding outHead_ starts
  std::vector<uint8_t> in_;   // checked frames waiting for receive()
  size_t inHead_ = 0;
  bool readPaused_ = false;

  std::thread link_;  // last: started once everything above exists
};

}  // namespace

std::unique_ptr<TcpFallbackBind> makeTcpFallbackBind(std::unique_ptr<Bind> udp,
                                                     std::function<void(std::string_view)> log) {
  return std::make_unique<TcpFallbackBindImpl>(std::move(udp), std::move(log));
}

}  // namespace halvex::wg
