// Kernel TUN interface on macOS: a utun kernel control socket. Connecting to
// the utun control creates the interface; closing the socket destroys it.
// Every packet on the socket starts with its address family, 4 bytes in
// network byte order. Scatter/gather calls keep those 4 bytes apart from the
// caller's packet buffers, so packets are never copied.
#if defined(__APPLE__)

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/kern_control.h>
#include <sys/socket.h>
#include <sys/sockio.h>
#include <sys/sys_domain.h>
#include <sys/uio.h>
#include <unistd.h>
#if __has_include(<net/if_utun.h>)
#include <net/if_utun.h>
#endif

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/fd.h"
#include "halvex/wg/device.h"
#include "halvex/wg/tun.h"

namespace halvex::wg {
namespace {

// The values of <net/if_utun.h>, which not every SDK ships.
constexpr char kUtunControl[] = "com.apple.net.utun_control";
constexpr int kUtunOptIfname = 2;
constexpr int kUtunOptMaxPendingPackets = 16;
#if defined(UTUN_CONTROL_NAME) && defined(UTUN_OPT_IFNAME)
static_assert(std::string_view(UTUN_CONTROL_NAME) == kUtunControl);
static_assert(UTUN_OPT_IFNAME == kUtunOptIfname);
#endif
#if defined(UTUN_OPT_MAX_PENDING_PACKETS)
static_assert(UTUN_OPT_MAX_PENDING_PACKETS == kUtunOptMaxPendingPackets);
#endif
// Packets the interface may queue on the socket before it stops sending to
// us. The kernel's default is 1, which leaves a batch read nothing to batch.
constexpr uint32_t kMaxPendingPackets = 64;
static_assert(sizeof kUtunControl <= sizeof(ctl_info::ctl_name));

bool setFlag(int fd, int getCmd, int setCmd, int flag) {
  const int flags = ::fcntl(fd, getCmd);
  return flags >= 0 && ::fcntl(fd, setCmd, flags | flag) == 0;
}

class DarwinTun final : public Tun {
 public:
  DarwinTun(int fd, Waker waker, std::string name, int mtu)
      : fd_(fd), waker_(std::move(waker)), name_(std::move(name)), mtu_(mtu) {}
  ~DarwinTun() override {
    close();
    ::close(fd_);  // destroys the interface
  }

  std::string name() const override { return name_; }
  int mtu() const override {
    // Asked each time (a few times a second): the user may change it.
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s >= 0) {
      ifreq ifr{};
      std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
      if (::ioctl(s, SIOCGIFMTU, &ifr) == 0 && ifr.ifr_mtu > 0) mtu_ = ifr.ifr_mtu;
      ::close(s);
    }
    return mtu_;
  }

  Expected<size_t> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) override {
    for (;;) {
      if (closed_) return 0;
      size_t n = 0;
      while (n < bufs.size()) {
        uint32_t family;
        iovec iov[2] = {{&family, sizeof family}, {bufs[n].data(), bufs[n].size()}};
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = 2;
        const ssize_t r = ::recvmsg(fd_, &msg, 0);
        if (r < 0) {
          const int err = errno;
          if (err == EINTR) continue;
          if (err == EAGAIN || n > 0) break;
          if (closed_) return 0;
          return fail(Error::fromErrno("read " + name_, err));
        }
        // End of stream: the kernel dropped the interface, which ends the device like close().
        if (r == 0) return n;
        // A bare header or a packet cut short by the buffer: nothing to pass on.
        if (static_cast<size_t>(r) <= sizeof family || (msg.msg_flags & MSG_TRUNC)) continue;
        sizes[n++] = static_cast<size_t>(r) - sizeof family;
      }
      if (n > 0) return n;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {waker_.fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        const int err = errno;
        if (err != EINTR) return fail(Error::fromErrno("poll " + name_, err));
      }
    }
  }

  Status write(std::span<const std::span<const uint8_t>> packets) override {
    Status result;
    for (const auto& p : packets) {
      const int version = p.empty() ? 0 : p[0] >> 4;
      if (version != 4 && version != 6) {
        if (result) result = fail(Error::withErrno("write " + name_ + ": not an IP packet", EAFNOSUPPORT));
        continue;
      }
      uint32_t family = htonl(static_cast<uint32_t>(version == 4 ? AF_INET : AF_INET6));
      iovec iov[2] = {{&family, sizeof family}, {const_cast<uint8_t*>(p.data()), p.size()}};
      ssize_t r;
      int err = 0;
      do {
        r = ::writev(fd_, iov, 2);
        err = r < 0 ? errno : 0;
      } while (err == EINTR);
      // A full queue drops the packet, as the kernel would for a busy link.
      if (r < 0 && err != EAGAIN && err != ENOBUFS && result) result = fail(Error::fromErrno("write " + name_, err));
    }
    return result;
  }

  void close() override {
    if (closed_.exchange(true)) return;
    waker_.wake();
  }

 private:
  const int fd_;
  const Waker waker_;
  const std::string name_;
  mutable std::atomic<int> mtu_;  // the last one seen
  std::atomic<bool> closed_{false};
};

// Control unit for a requested name: "utun" lets the kernel pick (0), "utunN"
// asks for interface N, which is control unit N + 1.
std::optional<uint32_t> controlUnit(const std::string& name) {
  if (name == "utun") return 0;
  constexpr std::string_view prefix = "utun";
  if (!name.starts_with(prefix) || name.size() == prefix.size() || name.size() >= IFNAMSIZ) return std::nullopt;
  if (name[prefix.size()] == '0' && name.size() > prefix.size() + 1) return std::nullopt;  // "utun07"
  uint32_t n = 0;
  const char* last = name.data() + name.size();
  const auto [end, ec] = std::from_chars(name.data() + prefix.size(), last, n);
  if (ec != std::errc() || end != last || n == UINT32_MAX) return std::nullopt;
  return n + 1;
}

Status setMtu(const std::string& name, int mtu) {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return fail(Error::fromErrno("socket", errno));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_mtu = mtu;
  const int rc = ::ioctl(s, SIOCSIFMTU, &ifr);
  const int err = errno;
  ::close(s);
  if (rc < 0) return fail(Error::fromErrno("set MTU " + std::to_string(mtu) + " on " + name, err));
  return {};
}

}  // namespace

Expected<std::unique_ptr<Tun>> createTun(const std::string& requestedName, int mtu) {
  const auto unit = controlUnit(requestedName);
  if (!unit) {
    return fail(Error::withErrno("invalid interface name \"" + requestedName + "\" (macOS names it utun or utun<N>)",
                                 EINVAL));
  }
  if (mtu < 576 || mtu > 65535) return fail(Error::withErrno("invalid MTU " + std::to_string(mtu), EINVAL));

  const int fd = ::socket(PF_SYSTEM, SOCK_DGRAM, SYSPROTO_CONTROL);
  if (fd < 0) return fail(Error::fromErrno("open the utun control socket", errno));
  // From here on, closing fd undoes everything, the interface included.
  auto abandon = [fd](std::string_view what, int err) {
    ::close(fd);
    return fail(Error::fromErrno(what, err));
  };
  if (!setFlag(fd, F_GETFD, F_SETFD, FD_CLOEXEC)) return abandon("set close-on-exec", errno);

  ctl_info info{};
  std::memcpy(info.ctl_name, kUtunControl, sizeof kUtunControl);
  if (::ioctl(fd, CTLIOCGINFO, &info) < 0) return abandon("look up the utun control", errno);

  sockaddr_ctl addr{};
  addr.sc_len = static_cast<u_char>(sizeof addr);  // the kernel refuses any other length
  addr.sc_family = static_cast<u_char>(AF_SYSTEM);
  addr.ss_sysaddr = static_cast<uint16_t>(AF_SYS_CONTROL);
  addr.sc_id = info.ctl_id;
  addr.sc_unit = *unit;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
    const int err = errno;  // EBUSY: the unit is taken; EPERM: not root
    return abandon("create interface " + requestedName, err);
  }

  char name[IFNAMSIZ] = {};
  socklen_t len = sizeof name;
  if (::getsockopt(fd, SYSPROTO_CONTROL, kUtunOptIfname, name, &len) < 0) {
    return abandon("read the utun interface name", errno);
  }
  name[IFNAMSIZ - 1] = '\0';
  std::string ifname(name);
  // Best effort: systems without the option still work, one packet at a time.
  ::setsockopt(fd, SYSPROTO_CONTROL, kUtunOptMaxPendingPackets, &kMaxPendingPackets, sizeof kMaxPendingPackets);
  if (auto s = setMtu(ifname, mtu); !s) {
    ::close(fd);
    return fail(s.error());
  }
  // Non-blocking only now: connecting completes in the kernel at once, and
  // reads then take whatever is queued and wait in poll().
  if (!setFlag(fd, F_GETFL, F_SETFL, O_NONBLOCK)) return abandon("set non-blocking", errno);

  Waker waker;
  if (!waker) return abandon("pipe", waker.error());
  return std::unique_ptr<Tun>(std::make_unique<DarwinTun>(fd, std::move(waker), std::move(ifname), mtu));
}

}  // namespace halvex::wg

#endif  // __APPLE__
