#pragma once
// The WireGuard tunnel as the agent sees it: Up builds it (engine, address,
// routes, DNS/IPv6 override), Stats reads its counters, Down undoes it all.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "keys/keys.h"
#include "tunnel/path_mtu.h"

namespace halvex::tunnel {

struct TunnelConfig {
  keys::Key PrivateKey;
  keys::Key PeerPublicKey;
  std::string Endpoint;  // "host:port", an IPv6 host in brackets
  std::string TcpEndpoint;  // the gateway's TCP relay, likewise; empty: none
  std::string Address;   // normally "a.b.c.d/32"
  std::vector<std::string> DNS;
  std::vector<std::string> AllowedIPs;
  int MTU = 0;
  std::string BackupPath;
};

struct TunnelStats {
  std::optional<std::chrono::system_clock::time_point> LastHandshake;
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;
  // Grows with every arrival of authenticated data or keepalives: unlike
  // RxBytes, proof that the gateway hears us and answers.
  uint64_t AuthenticatedRx = 0;
};

class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Never fails: an unreadable engine reports no handshake and zero counters.
  virtual TunnelStats Stats() = 0;
  // Restores network settings, removes the gateway route and closes the device.
  virtual void Down() = 0;
  virtual std::string Name() const = 0;
  // Self-healing: resolves the gateway's name again (moving its host route when
  // the address changed) and makes the engine start a fresh handshake at once.
  // Over the transport in use (UDP, or TCP after UseTcp).
  virtual Status Rehandshake() { return fail("not supported by this tunnel"); }
  // Whether the gateway has a TCP endpoint to fall back to.
  virtual bool CanUseTcp() const { return false; }
  // Carries the tunnel over TCP to the gateway's relay from now on and starts
  // a fresh handshake there. For networks that block UDP.
  virtual Status UseTcp() { return fail("not supported by this tunnel"); }
  // Back to UDP to the gateway, with a fresh handshake there; the relay's own
  // host route goes. A tunnel on UDP just starts a fresh handshake.
  virtual Status UseUdp() { return fail("not supported by this tunnel"); }
  virtual bool OverTcp() const { return false; }
  // Over TCP: whether the relay took the connection (the network lets us
  // reach the gateway, whatever its WireGuard answers).
  virtual bool RelayReached() { return false; }
  // While over TCP, whether UDP passes again, keeping the session:
  // StartUdpTrial carries the datagrams (a handshake first) to the gateway's
  // UDP endpoint instead of the relay; EndUdpTrial(true), once a newer
  // handshake proves the answer, stays there and lets the relay go;
  // EndUdpTrial(false) goes back to the relay. What is sent meanwhile goes to
  // the gateway or is lost, never around the tunnel.
  virtual Status StartUdpTrial() { return fail("not supported by this tunnel"); }
  virtual Status EndUdpTrial(bool answered) {
    (void)answered;
    return fail("not supported by this tunnel");
  }
  // How many changes of the physical default route the tunnel has followed.
  virtual uint64_t RouteChanges() const { return 0; }
  // Asks the gateway for a new handshake while the session goes on; it must
  // answer, so a newer LastHandshake proves the path both ways.
  virtual void Probe() {}
  // Repair without a gap: takes the control plane's new answer in place, the
  // interface, routes and DNS staying as they are, and the transport too while
  // the new peer has a relay. Fails, changing nothing, when the answer needs a
  // new interface (address, DNS or MTU differ).
  virtual Status Swap(const TunnelConfig& next) {
    (void)next;
    return fail("not supported by this tunnel");
  }
  // The physical interface the tunnel's datagrams leave by now (empty: none,
  // or not known), for the agent's own sockets that must go around the tunnel.
  virtual std::string PhysicalInterface() const { return {}; }
  // The interface's MTU in use (0: not known), and why it is below the
  // control plane's (empty: it is not).
  virtual int Mtu() const { return 0; }
  virtual std::string MtuNote() const { return {}; }
  // A prober of the path under the tunnel, on sockets of its own that outlive
  // nothing of the tunnel's; none: this path cannot be probed.
  virtual std::unique_ptr<PathProber> PathProbe() { return nullptr; }
  // Fits the tunnel to what the path carries (mtuFor); kUnknown changes nothing.
  virtual Status FitPath(const PathFit& fit) {
    (void)fit;
    return fail("not supported by this tunnel");
  }
  // Back to the control plane's MTU, TCP unclamped (a new network: measured anew).
  virtual Status ResetMtu() { return fail("not supported by this tunnel"); }
  // Local network sharing: on, the local ranges (lan.h) are routed by the
  // physical link, after keepInside (and the tunnel's own DNS servers) have
  // routes into the tunnel that those ranges cannot override; off, the local
  // ranges follow the tunnel's routes again. Removed with the tunnel.
  virtual Status ShareLan(bool on, const std::vector<std::string>& keepInside) {
    (void)on, (void)keepInside;
    return fail("not supported by this tunnel");
  }
};

// On failure everything Up created has been removed again.
Expected<std::unique_ptr<Tunnel>> Up(const TunnelConfig& cfg);

}  // namespace halvex::tunnel
