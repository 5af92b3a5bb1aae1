#include "tunnel/path_mtu.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#if defined(__APPLE__)
#include <sys/sockio.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>

#include "base/fd.h"
#include "base/log.h"

namespace halvex::tunnel {
namespace {

// Enough to tell "the path is there" from "big ones get lost".
constexpr int kSmall = 96;
// IPv4's least reassembly size: below it no path is narrower.
constexpr int kLeast = 576;
// IPv4 + ICMP echo headers.
constexpr int kEchoHeaders = 28;

// WireGuard pads what it carries to a multiple of 16, so sizes in steps of 16
// are the ones whose padded length differs; coarser below IPv6's minimum,
// where only the clamp can help.
std::vector<int> ladder(int ceiling) {
  std::vector<int> s{kSmall};
  for (int n : {kLeast, 1024, 1088, 1152, 1184, 1216})
    if (n < ceiling) s.push_back(n);
  for (int n = 1232; n < ceiling; n += 16) s.push_back(n);
  s.push_back(ceiling);
  return s;
}

}  // namespace

PathFit fitPath(PathProber& p, int ceiling, std::chrono::milliseconds wait) {
  if (ceiling <= kSmall) return {};
  const std::vector<int> sizes = ladder(ceiling);
  std::set<int> got;
  for (int n : p.echo(sizes, wait)) got.insert(n);
  if (!got.contains(ceiling)) {
    // A second chance for the small one and for every size above the best
    // answered: a lost echo must not narrow the tunnel.
    const int best = got.empty() ? 0 : *got.rbegin();
    std::vector<int> again;
    for (int n : sizes)
      if ((n == kSmall && !got.contains(n)) || n > best) again.push_back(n);
    for (int n : p.echo(again, wait)) got.insert(n);
  }
  if (got.empty()) return {};
  if (got.contains(ceiling)) return {PathFit::kClean, ceiling};
  return {PathFit::kNarrow, std::max(*got.rbegin(), kLeast)};
}

MtuChoice mtuFor(const PathFit& fit, int configured) {
  if (fit.kind == PathFit::kUnknown || fit.carries >= configured) return {configured, 0, 0};
  MtuChoice c;
  c.mtu = std::min(configured, std::max(kMinTunnelMtu, fit.carries));
  // IPv4 + TCP headers; IPv6 + TCP headers.
  c.mss4 = fit.carries - 40;
  c.mss6 = fit.carries - 60;
  return c;
}

Status setInterfaceMtu(const std::string& ifname, int mtu) {
  if (ifname.empty() || ifname.size() >= IFNAMSIZ) return fail("set MTU: invalid interface name");
  const int s = socketCloexec(AF_INET, SOCK_DGRAM);
  if (s < 0) return fail(Error::fromErrno("set MTU: socket", errno));
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, ifname.data(), ifname.size());
  ifr.ifr_mtu = mtu;
  const int rc = ::ioctl(s, SIOCSIFMTU, &ifr);
  const int err = errno;
  ::close(s);
  if (rc < 0) return fail(Error::fromErrno("set MTU " + std::to_string(mtu) + " on " + ifname, err));
  return {};
}

namespace {

uint16_t checksum(const unsigned char* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

std::atomic<uint16_t> nextId{static_cast<uint16_t>(::getpid())};

class IcmpProber final : public PathProber {
 public:
  IcmpProber(int fd, in_addr target) : fd_(fd), target_(target), id_(nextId.fetch_add(1)) {}
  ~IcmpProber() override { ::close(fd_); }

  std::vector<int> echo(const std::vector<int>& sizes, std::chrono::milliseconds wait) override {
    using Clock = std::chrono::steady_clock;
    const uint16_t base = seq_;
    seq_ = static_cast<uint16_t>(seq_ + sizes.size());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = target_;
    std::vector<unsigned char> buf;
    for (size_t i = 0; i < sizes.size(); ++i) {
      const size_t len = static_cast<size_t>(std::max(sizes[i], kEchoHeaders + 8) - 20);
      buf.assign(len, 0);
      const uint16_t seq = static_cast<uint16_t>(base + i);
      buf[0] = 8;  // echo request
      buf[4] = static_cast<unsigned char>(id_ >> 8), buf[5] = static_cast<unsigned char>(id_);
      buf[6] = static_cast<unsigned char>(seq >> 8), buf[7] = static_cast<unsigned char>(seq);
      for (size_t k = 8; k < len; ++k) buf[k] = static_cast<unsigned char>(k);
      const uint16_t sum = checksum(buf.data(), len);
      buf[2] = static_cast<unsigned char>(sum >> 8), buf[3] = static_cast<unsigned char>(sum);
      // Too big for the interface now (EMSGSIZE) counts as lost.
      (void)::sendto(fd_, buf.data(), len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    const auto start = Clock::now();
    auto until = start + wait;
    bool heard = false;
    std::vector<bool> got(sizes.size());
    size_t count = 0;
    unsigned char in[2048];
    while (count < sizes.size()) {
      const auto now = Clock::now();
      if (now >= until) break;
      pollfd pfd{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
      if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
      for (;;) {
        const ssize_t n = ::recv(fd_, in, sizeof in, MSG_DONTWAIT);
        if (n <= 0) break;
        const size_t ihl = static_cast<size_t>(in[0] & 0x0f) * 4;
        if (ihl < 20 || static_cast<size_t>(n) < ihl + 8) continue;
        // Only the probed address answers for the path.
        if (std::memcmp(in + 12, &target_, 4) != 0) continue;
        const unsigned char* icmp = in + ihl;
        const uint16_t id = static_cast<uint16_t>(icmp[4] << 8 | icmp[5]);
        const uint16_t seq = static_cast<uint16_t>(icmp[6] << 8 | icmp[7]);
        const size_t i = static_cast<uint16_t>(seq - base);
        if (icmp[0] != 0 || id != id_ || i >= sizes.size() || got[i]) continue;
        got[i] = true;
        ++count;
        if (!heard) {
          // The rest come about as fast or not at all.
          heard = true;
          const auto rtt = Clock::now() - start;
          until = std::min(until, Clock::now() + std::max<Clock::duration>(3 * rtt, std::chrono::milliseconds(300)));
        }
      }
    }
    std::vector<int> answered;
    for (size_t i = 0; i < sizes.size(); ++i)
      if (got[i]) answered.push_back(sizes[i]);
    return answered;
  }

 private:
  const int fd_;
  const in_addr target_;
  const uint16_t id_;
  uint16_t seq_ = 0;
};

}  // namespace

std::unique_ptr<PathProber> icmpProber(const std::string& ifname, const std::string& target) {
  in_addr addr{};
  if (::inet_pton(AF_INET, target.c_str(), &addr) != 1) return nullptr;
  const unsigned index = ::if_nametoindex(ifname.c_str());
  if (index == 0) return nullptr;
  const int fd = socketCloexec(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (fd < 0) {
    logLine("path MTU probe: raw ICMP socket: " + std::string(std::strerror(errno)));
    return nullptr;
  }
  // Into the tunnel whatever the routes say, with don't-fragment set and the
  // kernel's idea of the path's MTU ignored: the probe is what finds it.
#if defined(__APPLE__)
  const int on = 1;
  const int idx = static_cast<int>(index);
  const bool ok = ::setsockopt(fd, IPPROTO_IP, IP_BOUND_IF, &idx, sizeof idx) == 0 &&
                  ::setsockopt(fd, IPPROTO_IP, IP_DONTFRAG, &on, sizeof on) == 0;
#else
  const int probe = IP_PMTUDISC_PROBE;
  const bool ok = ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(),
                               static_cast<socklen_t>(ifname.size())) == 0 &&
                  ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe) == 0;
#endif
  if (!ok) {
    logLine("path MTU probe: socket options: " + std::string(std::strerror(errno)));
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<IcmpProber>(fd, addr);
}

}  // namespace halvex::tunnel
