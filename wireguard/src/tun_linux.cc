// Kernel TUN interface on Linux (/dev/net/tun, no packet information header).
// Where the kernel allows, the TUN carries a virtio-net header and offloads:
// reads may be TCP/UDP super-packets, which are cut into MTU-sized packets
// here; writes join packets of one flow into super-packets (offload_linux.h).
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "halvex/wg/device.h"
#include "halvex/wg/tun.h"
#include "offload_linux.h"

// Newer than some distributions' headers.
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#define TUN_F_USO6 0x40
#endif

namespace halvex::wg {
namespace {

// What the TUN was opened with.
struct Offloads {
  bool vnet = false;    // virtio-net header on every read and write
  bool tso = false;     // reads may be TCP super-packets; writes may join TCP
  bool uso = false;     // the same for UDP
  bool gro = false;     // join on writes
};

class LinuxTun final : public Tun {
 public:
  LinuxTun(int fd, Waker waker, std::string name, int mtu, Offloads off)
      : fd_(fd),
        waker_(std::move(waker)),
        name_(std::move(name)),
        ctl_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)),
        mtu_(mtu),
        off_(off),
        coalescer_(off.uso) {
    if (off_.vnet) super_.resize(offload::kVnetHdrSize + 65535);
  }
  ~LinuxTun() override {
    close();
    ::close(fd_);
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
    if (off_.vnet) return readVnet(bufs, sizes);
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
      pollfd fds[2] = {{fd_, POLLIN, 0}, {waker_.fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return fail(Error::fromErrno("poll " + name_, errno));
    }
  }

  Status write(std::span<const std::span<const uint8_t>> packets) override {
    if (off_.vnet) return writeVnet(packets);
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
    waker_.wake();
  }

 private:
  // Packets left of a super-packet come first; then reads until the batch is
  // full or nothing is left to read.
  Expected<size_t> readVnet(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) {
    const size_t hdr = offload::kVnetHdrSize;
    for (;;) {
      if (closed_) return 0;
      size_t n = 0;
      while (n < bufs.size()) {
        if (splitter_.remaining() > 0) {
          if (bufs[n].size() < splitter_.maxSize()) {
            splitter_ = {};  // cannot happen with the device's buffers; drop rather than overflow
            continue;
          }
          sizes[n] = splitter_.next(bufs[n].data());
          ++n;
          continue;
        }
        ssize_t r = ::read(fd_, super_.data(), super_.size());
        if (r < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN) break;
          if (n > 0) break;
          if (closed_ || errno == EBADFD) return 0;
          return fail(Error::fromErrno("read " + name_, errno));
        }
        if (static_cast<size_t>(r) <= hdr) continue;
        const auto h = offload::VnetHdr::read(super_.data());
        uint8_t* p = super_.data() + hdr;
        const size_t len = static_cast<size_t>(r) - hdr;
        if ((h.gsoType & ~offload::kGsoEcn) != offload::kGsoNone) {
          if (!splitter_.start(h, p, len)) splitter_ = {};  // not a shape we can cut: dropped
          continue;
        }
        if (len > bufs[n].size() || !offload::completeChecksum(h, p, len)) continue;
        std::memcpy(bufs[n].data(), p, len);
        sizes[n++] = len;
      }
      if (n > 0) return n;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {waker_.fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return fail(Error::fromErrno("poll " + name_, errno));
    }
  }

  // One writev per run of joined packets (or per packet), virtio-net header first.
  Status writeVnet(std::span<const std::span<const uint8_t>> packets) {
    Status result;
    if (off_.gro) {
      coalescer_.build(packets);
      for (size_t i = 0; i < coalescer_.units(); ++i) writeOne(coalescer_.iov(i), result);
      return result;
    }
    std::array<uint8_t, offload::kVnetHdrSize> none{};
    for (const auto& p : packets) {
      const iovec iov[2] = {{none.data(), none.size()}, {const_cast<uint8_t*>(p.data()), p.size()}};
      writeOne(iov, result);
    }
    return result;
  }

  void writeOne(std::span<const iovec> iov, Status& result) {
    ssize_t r;
    do {
      r = ::writev(fd_, iov.data(), static_cast<int>(iov.size()));
    } while (r < 0 && errno == EINTR);
    if (r < 0 && errno != EAGAIN && result) result = fail(Error::fromErrno("write " + name_, errno));
  }

  const int fd_;
  const Waker waker_;
  const std::string name_;
  const int ctl_;  // for asking the interface's MTU
  mutable std::atomic<int> mtu_;  // the last one seen
  const Offloads off_;
  std::vector<uint8_t> super_;  // the last read, virtio-net header first
  offload::Splitter splitter_;
  offload::Coalescer coalescer_;
  std::atomic<bool> closed_{false};
};

// Asks for the virtio-net header and as many offloads as the kernel grants;
// any refusal only takes that offload away.
Offloads enableOffloads(int fd) {
  Offloads off;
  if (offload::disabled("tun")) return off;
  off.vnet = true;
  const bool noUso = offload::disabled("tun-uso");
  for (unsigned long flags : {0ul + (TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_USO4 | TUN_F_USO6),
                              0ul + (TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6), 0ul + TUN_F_CSUM, 0ul}) {
    if (noUso && (flags & TUN_F_USO4)) continue;
    if (::ioctl(fd, TUNSETOFFLOAD, flags) == 0) {
      off.tso = flags & TUN_F_TSO4;
      off.uso = flags & TUN_F_USO4;
      break;
    }
  }
  off.gro = off.tso && !offload::disabled("tun-gro");
  return off;
}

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
  const bool vnet = !offload::disabled("tun");
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0);
  std::strncpy(ifr.ifr_name, pattern.c_str(), IFNAMSIZ - 1);
  int rc = ::ioctl(fd, TUNSETIFF, &ifr);
  if (rc < 0 && vnet && errno == EINVAL) {
    // A kernel without virtio-net headers on TUN: the plain path.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    rc = ::ioctl(fd, TUNSETIFF, &ifr);
  }
  if (rc < 0) {
    const int err = errno;
    ::close(fd);
    return fail(Error::fromErrno("create interface " + pattern, err));
  }
  Offloads off;
  if (ifr.ifr_flags & IFF_VNET_HDR) {
    int size = static_cast<int>(offload::kVnetHdrSize);
    if (::ioctl(fd, TUNSETVNETHDRSZ, &size) == 0) off = enableOffloads(fd);
  }
  std::string name(ifr.ifr_name);
  if (auto s = setMtu(name, mtu); !s) {
    ::close(fd);  // closing a non-persistent TUN removes the interface
    return fail(s.error());
  }
  Waker waker;
  if (!waker) {
    ::close(fd);
    return fail(Error::fromErrno("wake-up pipe", waker.error()));
  }
  return std::unique_ptr<Tun>(std::make_unique<LinuxTun>(fd, std::move(waker), std::move(name), mtu, off));
}

}  // namespace halvex::wg
