// Default UDP binding on Linux: one IPv4 and one IPv6-only socket on the same
// port, batched with recvmmsg/sendmmsg. Both sockets are watched by one epoll
// and served in turn, so a busy family never starves the other. Each
// datagram's local address is reported (IP_PKTINFO / IPV6_RECVPKTINFO) and
// used as the source of the answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/fd.h"
#include "halvex/wg/bind.h"
#include "halvex/wg/bind_tcp.h"
#include "halvex/wg/device.h"
#include "linux_bind.h"
#include "offload_linux.h"
#include "sockaddr.h"

namespace halvex::wg {
namespace {

constexpr int kSocketBuffer = 7 << 20;
constexpr size_t kMaxBatch = 128;

void setBuffers(int fd) {
  // Root may exceed the system ceiling; others get what the ceiling allows.
  for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    if (::setsockopt(fd, SOL_SOCKET, force, &kSocketBuffer, sizeof kSocketBuffer) < 0) {
      ::setsockopt(fd, SOL_SOCKET, plain, &kSocketBuffer, sizeof kSocketBuffer);
    }
  }
}

// Room for one packet-information message of either family and a segment size.
constexpr size_t kControlSize = (CMSG_SPACE(sizeof(in6_pktinfo)) > CMSG_SPACE(sizeof(in_pktinfo))
                                     ? CMSG_SPACE(sizeof(in6_pktinfo))
                                     : CMSG_SPACE(sizeof(in_pktinfo))) +
                                CMSG_SPACE(sizeof(int));
// Segmentation offload: at most this many datagrams, and bytes, per message.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxGsoBytes = 65000;
struct alignas(cmsghdr) Control {
  uint8_t bytes[kControlSize];
};

// The local address of a received datagram, and the segment size when the
// kernel joined several (0 otherwise).
LocalAddr localOf(msghdr& h, size_t& segment) {
  LocalAddr local;
  segment = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      if (size > 0) segment = static_cast<size_t>(size);
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      local.addr.family = 4;
      // The address the kernel would answer from: the one the datagram was
      // sent to, unless that was a broadcast.
      std::memcpy(local.addr.bytes.data(), &info.ipi_spec_dst, 4);
      local.ifindex = static_cast<uint32_t>(info.ipi_ifindex);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      local.addr.family = 6;
      std::memcpy(local.addr.bytes.data(), &info.ipi6_addr, 16);
      local.ifindex = info.ipi6_ifindex;
    }
  }
  return local;
}

// Asks for `local` as the source of the datagrams h describes (family is the
// socket's) and, with segment > 0, for the kernel to cut the message into
// datagrams of that size.
void setControl(msghdr& h, Control& control, const LocalAddr& local, uint8_t family, size_t segment) {
  const bool source = local.valid() && local.addr.family == family;
  if (!source && segment == 0) return;
  std::memset(&control, 0, sizeof control);
  h.msg_control = control.bytes;
  h.msg_controllen = sizeof control.bytes;
  cmsghdr* c = CMSG_FIRSTHDR(&h);
  size_t len = 0;
  if (segment > 0) {
    const uint16_t size = static_cast<uint16_t>(segment);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof size);
    std::memcpy(CMSG_DATA(c), &size, sizeof size);
    len += CMSG_SPACE(sizeof size);
    c = CMSG_NXTHDR(&h, c);
  }
  if (!source) {
    h.msg_controllen = len;
    return;
  }
  if (family == 4) {
    in_pktinfo info{};
    std::memcpy(&info.ipi_spec_dst, local.addr.bytes.data(), 4);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    h.msg_controllen = len + CMSG_SPACE(sizeof info);
  } else {
    in6_pktinfo info{};
    std::memcpy(&info.ipi6_addr, local.addr.bytes.data(), 16);
    info.ipi6_ifindex = local.ifindex;
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    h.msg_controllen = len + CMSG_SPACE(sizeof info);
  }
}

// Destinations whose path is narrower than the datagrams: a segmented send
// to them fails whole (EMSGSIZE) where single datagrams are fragmented by the
// kernel, so they are sent one datagram each for a while, then tried again
// (routes change). A few entries, the oldest replaced: there are few such
// paths at a time, and forgetting one costs one refused call.
class NarrowPaths {
 public:
  bool contains(const IpAddr& to, std::chrono::steady_clock::time_point now) {
    if (count_.load(std::memory_order_relaxed) == 0) return false;
    std::lock_guard lock(mu_);
    for (const auto& e : entries_) {
      if (e.until > now && e.addr == to) return true;
    }
    return false;
  }

  void add(const IpAddr& to, std::chrono::steady_clock::time_point until) {
    std::lock_guard lock(mu_);
    Entry* slot = &entries_[0];
    for (auto& e : entries_) {
      if (e.addr == to) {
        slot = &e;
        break;
      }
      if (e.until < slot->until) slot = &e;
    }
    slot->addr = to;
    slot->until = until;
    count_.store(1, std::memory_order_relaxed);
  }

 private:
  struct Entry {
    IpAddr addr;
    std::chrono::steady_clock::time_point until{};
  };
  std::mutex mu_;
  std::array<Entry, 16> entries_{};
  std::atomic<int> count_{0};  // 0 until the first entry: no lock on the common path
};

class LinuxBind final : public Bind {
 public:
  LinuxBind() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (waker_ && epoll_ >= 0) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = waker_.fd();
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, waker_.fd(), &ev);
    }
  }
  ~LinuxBind() override {
    close();
    if (epoll_ >= 0) ::close(epoll_);
  }

  Expected<uint16_t> open(uint16_t port) override {
    if (!waker_ || epoll_ < 0) return fail(Error::fromErrno("wake-up pipe/epoll", waker_ ? EMFILE : waker_.error()));
    close();
    std::unique_lock lock(mu_);
    waker_.drain();
    auto bound = openBothFamilies(port, [this](uint16_t p) { return openPair(p); });
    if (bound) {
      for (int fd : {fd4_, fd6_}) {
        if (fd < 0) continue;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
      }
      closed_ = false;
    }
    return bound;
  }

  void close() override {
    closed_ = true;
    waker_.wake();
    std::unique_lock lock(mu_);
    for (int* fd : {&fd4_, &fd6_}) {
      if (*fd >= 0) ::close(*fd);  // closing also takes it out of the epoll set
      *fd = -1;
    }
  }

  Expected<size_t> receive(std::span<Datagram> batch) override {
    std::shared_lock lock(mu_);
    const size_t max = std::min(batch.size(), kMaxBatch);
    for (;;) {
      if (closed_ || (fd4_ < 0 && fd6_ < 0)) return 0;
      // The socket that went second last time goes first now: when one
      // family fills every batch, the other still gets every other call.
      const bool sixFirst = sixFirst_.exchange(!sixFirst_.load(std::memory_order_relaxed), std::memory_order_relaxed);
      size_t n = 0;
      for (int fd : sixFirst ? std::array{fd6_, fd4_} : std::array{fd4_, fd6_}) {
        if (fd < 0 || n == max) continue;
        auto got = recvBatch(fd, batch.subspan(n, max - n));
        if (!got) return fail(got.error());
        n += *got;
      }
      if (n > 0) return n;
      epoll_event events[3];
      if (::epoll_wait(epoll_, events, 3, -1) < 0 && errno != EINTR) return fail(Error::fromErrno("epoll_wait", errno));
    }
  }

  Status send(std::span<const OutDatagram> batch) override {
    std::shared_lock lock(mu_);
    Status result;
    std::array<mmsghdr, kMaxBatch> msgs;
    std::array<iovec, kMaxBatch> iovs;
    std::array<sockaddr_storage, kMaxBatch> addrs;
    std::array<Control, kMaxBatch> controls;
    std::array<size_t, kMaxBatch> firsts;  // the first datagram of each message
    std::array<bool, kMaxBatch> withSource;  // the message asks for a source address
    size_t i = 0;
    while (i < batch.size()) {
      // A run of datagrams for the same socket goes out in one call; a mapped
      // IPv4 destination belongs to the IPv4 socket. With segmentation
      // offload, a run of same-sized datagrams to one peer (the last may be
      // shorter) is one message the kernel cuts up.
      const uint8_t family = unmapped(batch[i].to).addr.family;
      const int fd = family == 4 ? fd4_ : family == 6 ? fd6_ : -1;
      const bool gso = gsoOn();
      const auto now = std::chrono::steady_clock::now();
      size_t n = 0, used = 0;
      while (i + used < batch.size() && n < kMaxBatch && used < kMaxBatch) {
        const auto& d = batch[i + used];
        const Endpoint to = unmapped(d.to);
        if (to.addr.family != family) break;
        size_t count = 1, bytes = d.data.size();
        const bool segment = gso && i + used + 1 < batch.size() && !narrow_.contains(to.addr, now);
        while (segment && i + used + count < batch.size() && used + count < kMaxBatch && count < kMaxSegments) {
          const auto& e = batch[i + used + count];
          if (e.data.size() > d.data.size() || bytes + e.data.size() > kMaxGsoBytes || e.to != d.to ||
              e.local != d.local || batch[i + used + count - 1].data.size() != d.data.size()) {
            break;
          }
          bytes += e.data.size();
          ++count;
        }
        for (size_t k = 0; k < count; ++k) {
          const auto& e = batch[i + used + k];
          iovs[used + k] = {const_cast<uint8_t*>(e.data.data()), e.data.size()};
        }
        std::memset(&msgs[n], 0, sizeof msgs[n]);
        msghdr& h = msgs[n].msg_hdr;
        h.msg_name = &addrs[n];
        h.msg_namelen = toSockaddr(to, addrs[n]);
        h.msg_iov = &iovs[used];
        h.msg_iovlen = count;
        setControl(h, controls[n], d.local, family, count > 1 ? d.data.size() : 0);
        withSource[n] = d.local.valid() && d.local.addr.family == family;
        firsts[n] = used;
        used += count;
        ++n;
      }
      if (fd < 0) {
        if (result) {
          const Endpoint& to = batch[i].to;
          result = fail(Error::withErrno("no socket to send to " + (to.valid() ? to.toString() : "an unset endpoint"),
                                         EAFNOSUPPORT));
        }
        i += used;
        continue;
      }
      size_t sent = 0;
      int waits = 0;
      bool retry = false;
      while (sent < n) {
        int r = ::sendmmsg(fd, msgs.data() + sent, static_cast<unsigned>(n - sent), 0);
        if (r > 0) {
          sent += static_cast<size_t>(r);
          continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == ENOBUFS) && waits++ < 10) {
          pollfd p{fd, POLLOUT, 0};
          ::poll(&p, 1, 10);
          continue;
        }
        msghdr& h = msgs[sent].msg_hdr;
        // The address the peer wrote to is gone, never was ours to use, or
        // no longer routes (the host moved to another link): the kernel's
        // choice of source is better than nothing. The next datagram from
        // the peer teaches the new address. Tried before blaming the
        // segmentation offload, which the same EINVAL could be taken for.
        if (r < 0 && withSource[sent] &&
            (errno == EINVAL || errno == EADDRNOTAVAIL || errno == ENETUNREACH || errno == EHOSTUNREACH)) {
          withSource[sent] = false;
          h.msg_control = nullptr;
          h.msg_controllen = 0;
          setControl(h, controls[sent], LocalAddr{}, family, h.msg_iovlen > 1 ? h.msg_iov[0].iov_len : 0);
          continue;
        }
        // A path narrower than one segment refuses the message whole, where
        // it would fragment single datagrams: the same datagrams again, one
        // each, and so for this destination for a while.
        if (r < 0 && h.msg_iovlen > 1 && errno == EMSGSIZE) {
          narrow_.add(unmapped(batch[i + firsts[sent]].to).addr, std::chrono::steady_clock::now() + kGsoPause);
          retry = true;
          break;
        }
        // A kernel or route that refuses segmentation offload: without it
        // for a while (routes change), starting again with this message's
        // datagrams.
        if (r < 0 && h.msg_iovlen > 1 && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
          gsoPausedUntil_ = std::chrono::steady_clock::now() + kGsoPause;
          retry = true;
          break;
        }
        // This datagram cannot go (unreachable, refused by a firewall): skip it.
        if (result) result = fail(Error::fromErrno("send to " + batch[i + firsts[sent]].to.toString(), errno));
        ++sent;
      }
      i += retry ? firsts[sent] : used;
    }
    return result;
  }

  // IP_UNICAST_IF / IPV6_UNICAST_IF (the index in network byte order): the
  // kernel then takes no route through another interface, one into a tunnel
  // of ours included. Kept for sockets opened later.
  Status setInterface(unsigned ifindex) override {
    std::shared_lock lock(mu_);
    if (auto st = pinBoth(fd4_, fd6_, ifindex); !st) return st;
    ifindex_ = ifindex;
    return {};
  }

  Status setMark(uint32_t mark) override {
    std::shared_lock lock(mu_);
    for (int fd : {fd4_, fd6_}) {
      if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) < 0) {
        return fail(Error::fromErrno("set fwmark", errno));
      }
    }
    return {};
  }

 private:
  Expected<uint16_t> openPair(uint16_t port) {
    int fd4 = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd4 < 0) return fail(Error::fromErrno("socket", errno));
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_port = htons(port);
    socklen_t len = sizeof a4;
    if (::bind(fd4, reinterpret_cast<sockaddr*>(&a4), sizeof a4) < 0 ||
        ::getsockname(fd4, reinterpret_cast<sockaddr*>(&a4), &len) < 0) {
      const int err = errno;
      ::close(fd4);
      return fail(Error::fromErrno("bind UDP port " + std::to_string(port), err));
    }
    const uint16_t bound = ntohs(a4.sin_port);
    int fd6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd6 >= 0) {
      int one = 1;
      ::setsockopt(fd6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      sockaddr_in6 a6{};
      a6.sin6_family = AF_INET6;
      a6.sin6_port = htons(bound);
      a6.sin6_addr = in6addr_any;
      if (::bind(fd6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) < 0) {
        const int err = errno;
        ::close(fd6);
        fd6 = -1;
        // A host without IPv6 still works over IPv4.
        if (err != EAFNOSUPPORT && err != EADDRNOTAVAIL) {
          ::close(fd4);
          return fail(Error::fromErrno("bind UDP port " + std::to_string(bound) + " (IPv6)", err));
        }
      }
    }
    setBuffers(fd4);
    int one = 1;
    ::setsockopt(fd4, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    if (fd6 >= 0) {
      setBuffers(fd6);
      ::setsockopt(fd6, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
    }
    // Offloads where the kernel has them; a refusal leaves the plain path.
    gsoAllowed_ = !offload::disabled("udp-gso");
    if (!offload::disabled("udp-gro")) {
      for (int fd : {fd4, fd6}) {
        if (fd >= 0) ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
      }
    }
    if (const unsigned pin = ifindex_; pin != 0) (void)pinBoth(fd4, fd6, pin);
    fd4_ = fd4;
    fd6_ = fd6;
    return bound;
  }

  static Status pinBoth(int fd4, int fd6, unsigned ifindex) {
    const uint32_t be = htonl(ifindex);
    if (fd4 >= 0 && ::setsockopt(fd4, IPPROTO_IP, IP_UNICAST_IF, &be, sizeof be) < 0)
      return fail(Error::fromErrno("bind to interface " + std::to_string(ifindex), errno));
    if (fd6 >= 0 && ::setsockopt(fd6, IPPROTO_IPV6, IPV6_UNICAST_IF, &be, sizeof be) < 0)
      return fail(Error::fromErrno("bind to interface " + std::to_string(ifindex), errno));
    return {};
  }

  Expected<size_t> recvBatch(int fd, std::span<Datagram> batch) {
    std::array<mmsghdr, kMaxBatch> msgs;
    std::array<iovec, kMaxBatch> iovs;
    std::array<sockaddr_storage, kMaxBatch> addrs;
    std::array<Control, kMaxBatch> controls;
    const size_t n = batch.size();
    for (size_t i = 0; i < n; ++i) {
      iovs[i] = {batch[i].buf.data(), batch[i].buf.size()};
      std::memset(&msgs[i], 0, sizeof msgs[i]);
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = controls[i].bytes;
      msgs[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
    }
    int r;
    do {
      r = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      // ICMP errors surface here as ECONNREFUSED and the like; they are not fatal.
      if (errno == EAGAIN || errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) return 0;
      return fail(Error::fromErrno("recvmmsg", errno));
    }
    for (int i = 0; i < r; ++i) {
      // A datagram cut short by a small buffer is dropped, not delivered in part.
      batch[i].size = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) ? 0 : msgs[i].msg_len;
      batch[i].from = fromSockaddr(addrs[i]);
      batch[i].local = localOf(msgs[i].msg_hdr, batch[i].segmentSize);
      if (batch[i].segmentSize >= batch[i].size) batch[i].segmentSize = 0;
    }
    return static_cast<size_t>(r);
  }

  std::shared_mutex mu_;
  int fd4_ = -1;
  int fd6_ = -1;
  std::atomic<unsigned> ifindex_{0};
  const Waker waker_;
  const int epoll_;
  std::atomic<bool> closed_{true};
  std::atomic<bool> sixFirst_{false};
  bool gsoOn() {
    if (!gsoAllowed_) return false;
    const auto until = gsoPausedUntil_.load(std::memory_order_relaxed);
    if (until == std::chrono::steady_clock::time_point{}) return true;
    if (std::chrono::steady_clock::now() < until) return false;
    gsoPausedUntil_.store({}, std::memory_order_relaxed);
    return true;
  }

  // After a refusal, one attempt in this long costs a failed call at most.
  static constexpr std::chrono::seconds kGsoPause{30};
  std::atomic<bool> gsoAllowed_{false};
  NarrowPaths narrow_;
  std::atomic<std::chrono::steady_clock::time_point> gsoPausedUntil_{};
};

}  // namespace

std::unique_ptr<Bind> makeDefaultBind() { return std::make_unique<LinuxBind>(); }

std::unique_ptr<TcpFallbackBind> makeDefaultTcpFallbackBind(std::function<void(std::string_view)> log) {
  return makeTcpFallbackBind(makeDefaultBind(), std::move(log));
}

Expected<std::unique_ptr<Device>> Device::create(std::unique_ptr<Tun> tun, ErrorLogger log) {
  return create(std::move(tun), makeDefaultBind(), std::move(log));
}

}  // namespace halvex::wg
