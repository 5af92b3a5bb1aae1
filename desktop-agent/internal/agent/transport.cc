// UDP first, TCP when the network lets no UDP through: the first handshake of
// a connect and the watchdog's repairs fall back to the gateway's TCP relay
// when UDP stays silent. Every connect starts over UDP again, and so does a
// repair of a tunnel on TCP (watchdog.h says when a repair moves to TCP).
#include <thread>

#include "agent/agent.h"
#include "agent/server.h"
#include "base/log.h"

namespace halvex::agent {

RepairTransport::RepairTransport(std::chrono::milliseconds udpWait, std::chrono::milliseconds tcpWait, bool canTcp,
                                 bool wasTcp, Clock::time_point now)
    : udpWait_(udpWait), tcpWait_(tcpWait), canTcp_(canTcp) {
  if (wasTcp) udpOwed_ = now;
}

void RepairTransport::freshPeer(Clock::time_point now, bool canTcp) {
  canTcp_ = canTcp;
  // Later peers while UDP or the relay is still on trial leave its clock alone.
  if (!udpOwed_ && !tcpSince_) udpOwed_ = now;
}

RepairTransport::Use RepairTransport::at(Clock::time_point now) {
  if (tcpSince_) {
    if (canTcp_ && now - *tcpSince_ < tcpWait_) return kTcp;
    tcpSince_.reset(), udpOwed_.reset();
    return kUdp;
  }
  if (udpOwed_ && canTcp_ && now - *udpOwed_ >= udpWait_) {
    tcpSince_ = now;
    return kTcp;
  }
  return kUdp;
}

bool Agent::handshakeBy(tunnel::Tunnel* t, std::chrono::steady_clock::time_point until) {
  for (;;) {
    if (t->Stats().LastHandshake) return true;
    if (std::chrono::steady_clock::now() >= until || abandoned()) return false;
    std::this_thread::sleep_for(opts_.handshakePoll);
  }
}

Status Agent::awaitFirstHandshake(tunnel::Tunnel* t, const std::string& gatewayId) {
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + opts_.handshakeWait;
  const bool canTcp = t->CanUseTcp();
  if (handshakeBy(t, canTcp ? std::min(until, start + opts_.udpWait) : until)) {
    logLine("connected to " + gatewayId + " via " + t->Name());
    return {};
  }
  if (abandoned()) return fail(kCanceledByDisconnect);
  if (canTcp && switchToTcp(t) && handshakeBy(t, until)) {
    logLine("connected to " + gatewayId + " via " + t->Name() + " over TCP");
    return {};
  }
  if (abandoned()) return fail(kCanceledByDisconnect);
  // The relay took our connection and still no answer: the network reaches
  // the gateway, whose WireGuard is silent. Without a relay, or with none
  // reached, a network that blocks UDP and a gateway that is gone look alike.
  if (canTcp && t->RelayReached())
    return fail(std::string("no handshake with the gateway: ") + kGatewayStoppedAnswering +
                " (its TCP relay took the connection)");
  return fail("no handshake with the gateway (UDP 51820 blocked on this network?)");
}

bool Agent::switchToTcp(tunnel::Tunnel* t) {
  logLine("no answer over UDP: trying the gateway over TCP");
  if (Status st = t->UseTcp(); !st) {
    logLine("TCP: " + st.error().text());
    return false;
  }
  return true;
}

}  // namespace halvex::agent
