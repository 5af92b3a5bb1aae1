// Kernel TUN interface on Linux (/dev/net/tun, no packet information header).
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "halvex/wg/device.h"
#include "halvex/wg/tun.h"

namespace halvex::wg {
namespace {

class LinuxTun final : public Tun {
 public:
  LinuxTun(int fd, int wake, std::string name, int mtu)
      : fd_(fd), wake_(wake), name_(std::move(name)), ctl_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), mtu_(mtu) {}
  ~LinuxTun() override {
    close();
    ::close(fd_);
    ::close(wake_);
    if (ctl_ >= 0) ::close(ctl_);
  }

  std::string name() const override { return name_; }
  int mtu() const override {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    if (::ioctl(ctl_, SIOCGIFMTU, &ifr) == 0 && ifr.ifr_mtu > 0) mtu_ = ifr.ifr_mtu;
    return mtu_;
  }

  Expected<size_t> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) override {
    for (;;) {
      if (closed_) return 0;
      size_t n = 0;
      while (n < bufs.size()) {
        ssize_t r = ::read(fd_, bufs[n].data(), bufs[n].size());
        if (r < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN) break;
          if (n > 0) break;
          // EBADFD: the interface was deleted under us, which ends the device like close().
          if (closed_ || errno == EBADFD) return 0;
          return fail(Error::fromErrno("read " + name_, errno));
        }
        sizes[n++] = static_cast<size_t>(r);
      }
      if (n > 0) return n;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return fail(Error::fromErrno("poll " + name_, errno));
    }
  }

  Status write(std::span<const std::span<const uint8_t>> packets) override {
    Status result;
    for (const auto& p : packets) {
      ssize_t r;
      do {
        r = ::write(fd_, p.data(), p.size());
      } while (r < 0 && errno == EINTR);
      // A full queue drops the packet, as the kernel would for a busy link.
      if (r < 0 && errno != EAGAIN && result) result = fail(Error::fromErrno("write " + name_, errno));
    }
    return result;
  }

  void close() override {
    if (closed_.exchange(true)) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_, &one, sizeof one);
  }

 private:
  const int fd_;
  const int wake_;
  const std::string name_;
  const int ctl_;  // for asking the interface's MTU
  mutable std::atomic<int> mtu_;  // the last one seen
  std::atomic<bool> closed_{false};
};

Status setMtu(const std::string& name, int mtu) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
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
  // "utun" alone asks the kernel for the next free unit, as on macOS.
  const std::string pattern = requestedName == "utun" ? "utun%d" : requestedName;
  if (pattern.empty() || pattern.size() >= IFNAMSIZ) return fail("invalid interface name \"" + requestedName + "\"");
  if (mtu < 576 || mtu > 65535) return fail("invalid MTU " + std::to_string(mtu));
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(Error::fromErrno("open /dev/net/tun", errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, pattern.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    const int err = errno;
    ::close(fd);
    return fail(Error::fromErrno("create interface " + pattern, err));
  }
  std::string name(ifr.ifr_name);
  if (auto s = setMtu(name, mtu); !s) {
    ::close(fd);  // closing a non-persistent TUN removes the interface
    return fail(s.error());
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return fail(Error::fromErrno("eventfd", err));
  }
  return std::unique_ptr<Tun>(std::make_unique<LinuxTun>(fd, wake, std::move(name), mtu));
}

}  // namespace halvex::wg
