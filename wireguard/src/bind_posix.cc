// Portable UDP binding: one IPv4 and one IPv6-only socket on the same port,
// one recvmsg/sendto per datagram. The default on macOS, which has no batched
// socket calls; it builds on Linux too, where tests run it over loopback. The
// same code path (fcntl for the descriptor flags) runs on both systems, so
// what is tested here is what ships there.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/fd.h"
#include "base/socket.h"
#include "halvex/wg/bind.h"
#include "halvex/wg/device.h"
#include "posix_bind.h"
#include "sockaddr.h"

namespace halvex::wg {
namespace {

constexpr int kMaxSendWaits = 10;

bool setFlags(int fd) {
  const int fdFlags = ::fcntl(fd, F_GETFD);
  const int flFlags = ::fcntl(fd, F_GETFL);
  return fdFlags >= 0 && flFlags >= 0 && ::fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC) == 0 &&
         ::fcntl(fd, F_SETFL, flFlags | O_NONBLOCK) == 0;
}

int udpSocket(int family) {
  const int fd = ::socket(family, SOCK_DGRAM, 0);
  if (fd >= 0 && !setFlags(fd)) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

void setBuffers(int fd) {
  // The largest the system allows of a few sizes; the defaults on macOS are small.
  for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
    for (int size : {7 << 20, 4 << 20, 1 << 20}) {
      if (::setsockopt(fd, SOL_SOCKET, opt, &size, sizeof size) == 0) break;
    }
  }
}

// Errors that report an ICMP message about an earlier send, not a broken socket.
bool isIcmpReport(int err) {
  return err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH || err == EHOSTDOWN || err == ENETDOWN;
}

class PosixBind final : public Bind {
 public:
  ~PosixBind() override { close(); }

  Expected<uint16_t> open(uint16_t port) override {
    if (!waker_) return fail(Error::fromErrno("wake-up pipe", waker_.error()));
    close();
    std::unique_lock lock(mu_);
    waker_.drain();
    auto bound = openBothFamilies(port, [this](uint16_t p) { return openPair(p); });
    if (bound) closed_ = false;
    return bound;
  }

  void close() override {
    closed_ = true;
    waker_.wake();
    // Waits for a blocked receive() to see the wake-up and let go.
    std::unique_lock lock(mu_);
    for (int* fd : {&fd4_, &fd6_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  Expected<size_t> receive(std::span<Datagram> batch) override {
    std::shared_lock lock(mu_);
    for (;;) {
      if (closed_ || (fd4_ < 0 && fd6_ < 0)) return 0;
      // Alternating which socket is read first keeps a busy one from starving the other.
      const bool v6First = (turn_.fetch_add(1, std::memory_order_relaxed) & 1) != 0;
      const std::array<int, 2> order = v6First ? std::array{fd6_, fd4_} : std::array{fd4_, fd6_};
      size_t n = 0;
      for (int fd : order) {
        if (fd < 0 || n == batch.size()) continue;
        auto got = receiveQueued(fd, batch.subspan(n));
        if (!got) {
          if (n > 0) return n;  // the error comes back on the next call
          return fail(got.error());
        }
        n += *got;
      }
      if (n > 0 || batch.empty()) return n;
      pollfd fds[3] = {{fd4_, POLLIN, 0}, {fd6_, POLLIN, 0}, {waker_.fd(), POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0 && errno != EINTR) return fail(Error::fromErrno("poll", errno));
    }
  }

  Status send(std::span<const OutDatagram> batch) override {
    std::shared_lock lock(mu_);
    Status result;
    auto note = [&result](Error e) {
      if (result) result = fail(std::move(e));
    };
    int waits = 0;
    for (const OutDatagram& d : batch) {
      const Endpoint to = unmapped(d.to);
      const int fd = to.addr.family == 4 ? fd4_ : to.addr.family == 6 ? fd6_ : -1;
      if (fd < 0) {
        note(Error::withErrno("no socket to send to " + (to.valid() ? to.toString() : "an unset endpoint"),
                              EAFNOSUPPORT));
        continue;
      }
      sockaddr_storage ss;
      const socklen_t len = toSockaddr(to, ss);
      for (;;) {
        if (::sendto(fd, d.data.data(), d.data.size(), 0, reinterpret_cast<const sockaddr*>(&ss), len) >= 0) break;
        const int err = errno;
        if (err == EINTR) continue;
        // Socket buffer or interface queue full: wait for room, a bounded number of times per batch.
        if ((err == EAGAIN || err == ENOBUFS) && waits < kMaxSendWaits) {
          ++waits;
          pollfd p{fd, POLLOUT, 0};
          ::poll(&p, 1, 10);
          continue;
        }
        // This datagram cannot go (unreachable, refused by a firewall): skip it.
        note(Error::fromErrno("send to " + to.toString(), err));
        break;
      }
    }
    return result;
  }

  Status setInterface(unsigned ifindex) override {
    std::shared_lock lock(mu_);
    const int fds[2] = {fd4_, fd6_};
    const int families[2] = {AF_INET, AF_INET6};
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0 && pinToInterface(fds[i], families[i], ifindex) < 0) {
        const int err = errno;
        // All or nothing: the sockets keep the pin they had.
        if (i == 1 && fd4_ >= 0) pinToInterface(fd4_, AF_INET, ifindex_);
        return fail(Error::fromErrno("bind to interface " + std::to_string(ifindex), err));
      }
    }
    ifindex_ = ifindex;
    return {};
  }

  // Sockets here carry no firewall mark (macOS has none). 0 means "no mark"
  // and is accepted; any other value is refused rather than silently dropped,
  // so `wg set fwmark N` tells the user it does nothing here.
  Status setMark(uint32_t mark) override {
    if (mark == 0) return {};
    return fail(Error::withErrno("fwmark is not supported on this system", EOPNOTSUPP));
  }

 private:
  Expected<uint16_t> openPair(uint16_t port) {
    const int fd4 = udpSocket(AF_INET);
    if (fd4 < 0) return fail(Error::fromErrno("socket", errno));
    sockaddr_storage a4;
    socklen_t len = anyAddress(4, port, a4);
    if (::bind(fd4, reinterpret_cast<sockaddr*>(&a4), len) < 0 ||
        ::getsockname(fd4, reinterpret_cast<sockaddr*>(&a4), &len) < 0) {
      const int err = errno;
      ::close(fd4);
      return fail(Error::fromErrno("bind UDP port " + std::to_string(port), err));
    }
    const uint16_t bound = fromSockaddr(a4).port;
    int fd6 = udpSocket(AF_INET6);
    int err6 = fd6 < 0 ? errno : 0;
    if (fd6 >= 0) {
      const int one = 1;
      sockaddr_storage a6;
      const socklen_t len6 = anyAddress(6, bound, a6);
      if (::setsockopt(fd6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) < 0 ||
          ::bind(fd6, reinterpret_cast<sockaddr*>(&a6), len6) < 0) {
        err6 = errno;
        ::close(fd6);
        fd6 = -1;
      }
    }
    // A host without IPv6 still works over IPv4.
    if (fd6 < 0 && err6 != EAFNOSUPPORT && err6 != EADDRNOTAVAIL) {
      ::close(fd4);
      return fail(Error::fromErrno("bind UDP port " + std::to_string(bound) + " (IPv6)", err6));
    }
    setBuffers(fd4);
    if (fd6 >= 0) setBuffers(fd6);
    if (const unsigned pin = ifindex_; pin != 0) {
      // The pinned interface may be gone by now; sends then fail, which is
      // what the pin is for.
      pinToInterface(fd4, AF_INET, pin);
      if (fd6 >= 0) pinToInterface(fd6, AF_INET6, pin);
    }
    fd4_ = fd4;
    fd6_ = fd6;
    return bound;
  }

  // Reads what is queued on fd without waiting, up to batch.size() datagrams.
  static Expected<size_t> receiveQueued(int fd, std::span<Datagram> batch) {
    size_t n = 0;
    // Every pass takes one datagram or error off the queue (or is an EINTR);
    // the bound keeps a flood of dropped datagrams from holding the caller.
    for (size_t pass = 0; n < batch.size() && pass < 2 * batch.size(); ++pass) {
      sockaddr_storage from{};
      iovec iov{batch[n].buf.data(), batch[n].buf.size()};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      const ssize_t r = ::recvmsg(fd, &msg, MSG_DONTWAIT);
      if (r < 0) {
        const int err = errno;
        if (err == EINTR || isIcmpReport(err)) continue;
        if (err == EAGAIN || n > 0) break;
        return fail(Error::fromErrno("receive", err));
      }
      // Larger than any buffer we give: not a datagram of ours.
      if (msg.msg_flags & MSG_TRUNC) continue;
      batch[n].size = static_cast<size_t>(r);
      batch[n].from = fromSockaddr(from);
      ++n;
    }
    return n;
  }

  std::shared_mutex mu_;
  int fd4_ = -1;
  int fd6_ = -1;
  const Waker waker_;
  std::atomic<bool> closed_{true};
  std::atomic<unsigned> turn_{0};
  std::atomic<unsigned> ifindex_{0};
};

}  // namespace

std::unique_ptr<Bind> makePosixBind() { return std::make_unique<PosixBind>(); }


}  // namespace halvex::wg
