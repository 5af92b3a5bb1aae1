#pragma once
// What the path under the tunnel carries. Hotel, mobile and PPPoE paths often
// have a narrower link on the way and drop the ICMP that would tell a sender:
// packets of the tunnel's full size vanish while small ones pass, and TCP
// stalls for good. Echo requests of several sizes, don't-fragment set, sent
// through the tunnel to an address on the gateway's side show the largest
// packet that makes the round trip; the tunnel is then fitted to it
// (Tunnel::FitPath): its interface's MTU lowered, never below what IPv6 needs,
// and TCP's segments clamped to what passes.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace halvex::tunnel {

// IPv6 inside the tunnel needs at least this.
inline constexpr int kMinTunnelMtu = 1280;

class PathProber {
 public:
  virtual ~PathProber() = default;
  // Sends one echo request of each size (whole IP packets inside the tunnel)
  // at once and returns the sizes whose answers came back, at most `wait`
  // later (sooner once the answers stop coming).
  virtual std::vector<int> echo(const std::vector<int>& sizes, std::chrono::milliseconds wait) = 0;
};

struct PathFit {
  // kUnknown: not even a small echo came back (the gateway's side does not
  // answer, or the path is down): nothing to go by.
  enum Kind { kUnknown, kClean, kNarrow } kind = kUnknown;
  // The largest packet inside the tunnel that passes (kClean: the ceiling).
  int carries = 0;
  bool operator==(const PathFit&) const = default;
};

// Probes up to `ceiling` (the tunnel's MTU now); a size counts as lost only
// when it stays unanswered twice while small ones come back.
PathFit fitPath(PathProber& p, int ceiling, std::chrono::milliseconds wait = std::chrono::milliseconds(1500));

struct MtuChoice {
  int mtu = 0;           // the interface's
  int mss4 = 0, mss6 = 0;  // TCP's largest segment over IPv4 and IPv6; 0: no clamp
  bool operator==(const MtuChoice&) const = default;
};

// What the tunnel becomes for a fit, given the control plane's MTU: a path
// that carries less than that narrows it (kClean of a lowered tunnel too, so a
// check of one that already fits keeps it); kUnknown is no reason for any
// change, and the caller keeps what is.
MtuChoice mtuFor(const PathFit& fit, int configured);

// Sets an interface's MTU.
Status setInterfaceMtu(const std::string& ifname, int mtu);

// Echoes over the interface `ifname` to the IPv4 address `target` (raw ICMP:
// root only); nullptr when no socket could be made.
std::unique_ptr<PathProber> icmpProber(const std::string& ifname, const std::string& target);

}  // namespace halvex::tunnel
