// Default UDP binding on Linux: one IPv4 and one IPv6-only socket on the same
// port, batched with recvmmsg/sendmmsg.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "halvex/wg/bind.h"
#include "halvex/wg/device.h"
#include "linux_bind.h"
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

class LinuxBind final : public Bind {
 public:
  LinuxBind() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~LinuxBind() override {
    close();
    ::close(wake_);
  }

  Expected<uint16_t> open(uint16_t port) override {
    if (wake_ < 0) return fail(Error::fromErrno("eventfd", EMFILE));
    close();
    std::unique_lock lock(mu_);
    uint64_t drained;
    while (::read(wake_, &drained, sizeof drained) > 0) {
    }
    auto bound = openBothFamilies(port, [this](uint16_t p) { return openPair(p); });
    if (bound) closed_ = false;
    return bound;
  }

  void close() override {
    closed_ = true;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_, &one, sizeof one);
    std::unique_lock lock(mu_);
    for (int* fd : {&fd4_, &fd6_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  Expected<size_t> receive(std::span<Datagram> batch) override {
    std::shared_lock lock(mu_);
    const size_t max = std::min(batch.size(), kMaxBatch);
    for (;;) {
      if (closed_ || (fd4_ < 0 && fd6_ < 0)) return 0;
      size_t n = 0;
      for (int fd : {fd4_, fd6_}) {
        if (fd < 0 || n == max) continue;
        auto got = recvBatch(fd, batch.subspan(n, max - n));
        if (!got) return fail(got.error());
        n += *got;
      }
      if (n > 0) return n;
      pollfd fds[3] = {{fd4_, POLLIN, 0}, {fd6_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0 && errno != EINTR) return fail(Error::fromErrno("poll", errno));
    }
  }

  Status send(std::span<const OutDatagram> batch) override {
    std::shared_lock lock(mu_);
    Status result;
    std::array<mmsghdr, kMaxBatch> msgs;
    std::array<iovec, kMaxBatch> iovs;
    std::array<sockaddr_storage, kMaxBatch> addrs;
    size_t i = 0;
    while (i < batch.size()) {
      // A run of datagrams for the same socket goes out in one call; a mapped
      // IPv4 destination belongs to the IPv4 socket.
      const uint8_t family = unmapped(batch[i].to).addr.family;
      const int fd = family == 4 ? fd4_ : family == 6 ? fd6_ : -1;
      size_t n = 0;
      while (i + n < batch.size() && n < kMaxBatch) {
        const auto& d = batch[i + n];
        const Endpoint to = unmapped(d.to);
        if (to.addr.family != family) break;
        iovs[n] = {const_cast<uint8_t*>(d.data.data()), d.data.size()};
        std::memset(&msgs[n], 0, sizeof msgs[n]);
        msgs[n].msg_hdr.msg_name = &addrs[n];
        msgs[n].msg_hdr.msg_namelen = toSockaddr(to, addrs[n]);
        msgs[n].msg_hdr.msg_iov = &iovs[n];
        msgs[n].msg_hdr.msg_iovlen = 1;
        ++n;
      }
      if (fd < 0) {
        if (result) {
          const Endpoint& to = batch[i].to;
          result = fail(Error::withErrno("no socket to send to " + (to.valid() ? to.toString() : "an unset endpoint"),
                                         EAFNOSUPPORT));
        }
        i += n;
        continue;
      }
      size_t sent = 0;
      int waits = 0;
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
        // This datagram cannot go (unreachable, refused by a firewall): skip it.
        if (result) result = fail(Error::fromErrno("send to " + batch[i + sent].to.toString(), errno));
        ++sent;
      }
      i += n;
    }
    return result;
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
    if (fd6 >= 0) setBuffers(fd6);
    fd4_ = fd4;
    fd6_ = fd6;
    return bound;
  }

  Expected<size_t> recvBatch(int fd, std::span<Datagram> batch) {
    std::array<mmsghdr, kMaxBatch> msgs;
    std::array<iovec, kMaxBatch> iovs;
    std::array<sockaddr_storage, kMaxBatch> addrs;
    const size_t n = batch.size();
    for (size_t i = 0; i < n; ++i) {
      iovs[i] = {batch[i].buf.data(), batch[i].buf.size()};
      std::memset(&msgs[i], 0, sizeof msgs[i]);
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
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
      batch[i].size = msgs[i].msg_len;
      batch[i].from = fromSockaddr(addrs[i]);
    }
    return static_cast<size_t>(r);
  }

  std::shared_mutex mu_;
  int fd4_ = -1;
  int fd6_ = -1;
  const int wake_;
  std::atomic<bool> closed_{true};
};

}  // namespace

std::unique_ptr<Bind> makeDefaultBind() { return std::make_unique<LinuxBind>(); }

Expected<std::unique_ptr<Device>> Device::create(std::unique_ptr<Tun> tun, ErrorLogger log) {
  return create(std::move(tun), makeDefaultBind(), std::move(log));
}

}  // namespace halvex::wg
