#pragma once
// Lock-down in the agent's life: with the setting on, engaged when a
// connection is wanted (before the control plane is asked), widened to the
// gateway and the tunnel as they become known, kept through repairs, failures,
// crashes and stops, and released only by the user's DISCONNECT or by
// switching the setting off. The setting may change at any time: switched on
// while the tunnel is wanted the block is in place at once, switched off it
// goes at once; the tunnel itself is not touched either way.
//
// Its one lock serialises the rules and the setting: held across a firewall
// change, never across a lookup. It is taken after the agent's operation lock
// and before its state lock (agent.h).
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "tunnel/firewall.h"

namespace halvex::agent {

class LockdownPolicy {
 public:
  // What lock-down needs to know of the agent it guards.
  struct AgentView {
    // Whether the user wants the tunnel now (takes the agent's state lock).
    std::function<bool()> tunnelWanted;
    // Where the control plane was found at the last connect.
    std::function<std::string()> controlPlaneIP;
  };
  using Resolve = std::function<Expected<std::string>(const std::string& hostPort)>;
  using Networks = std::function<std::vector<std::string>()>;

  // firewall: none where the platform has no lock-down. resolve: none for the
  // host's name servers with the engine's mark, or the system's resolver.
  // lan: local network sharing; attached: the networks the host is attached
  // to now (none: the host's interfaces).
  LockdownPolicy(std::unique_ptr<tunnel::Lockdown> firewall, bool on, std::string controlPlaneURL, Resolve resolve,
                 AgentView agent, bool lan = false, Networks attached = {});

  // At start: whether the tunnel is wanted, from "state.json" or, for older
  // runs that kept no wish there, from the rules they left in place; the
  // block follows from it and the setting.
  bool start(std::optional<bool> wantedBefore);

  bool available() const { return firewall_ != nullptr; }
  // The setting.
  bool on() const { return on_.load(); }
  // Local network sharing.
  bool lan() const { return lan_.load(); }
  // Switched while the agent runs: rules in place follow at once; on failure
  // the setting and the rules stay as they were.
  Status shareLan(bool on);
  // What the tunnel to come keeps inside whatever the local network claims
  // (tunnel::keptInside); the control plane's addresses count anyway.
  void keepInside(std::vector<std::string> networks);
  // Our block stands (STATUS "blocking").
  bool blocking() const { return blocking_.load(); }
  // Runs f with the setting as it is, no switch of it in between.
  template <class F>
  auto withSetting(F&& f) {
    std::lock_guard ld(mu_);
    return f(on_.load());
  }

  // The host's own name servers, read at each user's connect before the
  // tunnel's DNS replaces them: asked directly while the rules drop other lookups.
  void setHostNameServers(std::vector<std::string> servers);

  Status engage();
  // The setting switched on or off while the agent runs; the rules follow at once.
  Status switchTo(bool on);
  // Whether a stop is to leave the block in place (the user still wants the tunnel).
  bool keptThroughStop() const;
  // Where the control plane is reached without a lookup; empty: by name.
  std::string controlPlanePin();
  // The control plane's address as looked up now; empty when that fails.
  std::string controlPlaneAddressNow() const;
  // The endpoint the tunnel is to use: under lock-down the address the rules
  // let through, as no name can be looked up once they are in place; around a
  // tunnel that is up (a repair) the address found at the host's own name
  // servers.
  Expected<std::string> allowGateway(const std::string& endpoint, bool aroundTunnel = false);
  // The gateway's TCP relay as the tunnel is to use it, let through like the
  // gateway; empty when there is none or the rules cannot name it.
  std::string allowRelay(const std::string& tcpEndpoint);
  // With the setting off: lock-down's rules for the time a tunnel is built
  // anew, lifted again by unhold; false when none were put in place.
  bool hold();
  void unhold();
  void tunnel(const std::string& name);
  void release();

 private:
  std::atomic<bool> blocking_{false};
  const std::unique_ptr<tunnel::Lockdown> firewall_;  // wrapped so that blocking_ follows it
  const std::string controlPlaneURL_;
  const Resolve resolve_;
  const AgentView agent_;

  mutable std::mutex mu_;
  // Puts rules in place with the local network sharing as it is now; under mu_.
  Status put(const tunnel::LockdownRules& r);
  std::atomic<bool> on_;                  // changed under mu_
  std::atomic<bool> lan_;                 // likewise
  const Networks attached_;
  std::vector<std::string> keepInside_;
  tunnel::LockdownRules rules_;           // kept up to date while the setting is off too
  std::vector<std::string> nameServers_;  // the host's own
  bool holding_ = false;                  // hold's rules are in place
  std::string holdControlPlane_;          // where they let the agent reach the control plane
  tunnel::LockdownRules holdRules_;       // those rules
};

}  // namespace halvex::agent
