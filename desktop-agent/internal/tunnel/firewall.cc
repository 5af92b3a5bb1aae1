// Lock-down rule sets and their life on the host: nft on Linux, pfctl with an
// anchor of ours on macOS. The record names what is in place.
//
// Record ("lockdown.json", 0600): {"controlPlanePort":"443","controlPlaneIPs":[…],
//   "endpointIP":"…","endpointName":"…","endpointPort":"…","pfToken":"…","tunnelIf":"…"}
#include "tunnel/firewall.h"

#include <arpa/inet.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "base/files.h"
#include "base/log.h"
#include "json/json.h"
#include "tunnel/exec.h"
#include "tunnel/lan.h"
#include "tunnel/network_common.h"
#include "tunnel/route_guard.h"

namespace halvex::tunnel {
namespace {

constexpr const char* kNftTable = "halvex_lockdown";
// Evaluated by the system's main rule set, which loads "com.apple/*".
constexpr const char* kPfAnchor = "com.apple/halvex.lockdown";
// A resolver file names at most three; a few more for a record of another run.
constexpr size_t kMaxNameServers = 8;
// More networks than a host is attached to, or a tunnel keeps inside, are not ours.
constexpr size_t kMaxNetworks = 32;

// inet_pton takes nothing but a complete address, so text that passes can be put into a rule as it
// stands.
bool isIPv4(const std::string& s) {
  in_addr a{};
  return ::inet_pton(AF_INET, s.c_str(), &a) == 1;
}
bool isIPv6(const std::string& s) {
  in6_addr a{};
  return ::inet_pton(AF_INET6, s.c_str(), &a) == 1;
}
bool isPort(const std::string& s) {
  // At most five digits keep stoi from overflowing; 70000 passes here and is refused by the range
  // check. Signs and spaces fail the digit test.
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  int n = std::stoi(s);
  return n >= 1 && n <= 65535;
}
bool isIfName(const std::string& s) {
  // Linux allows 15 characters for an interface name. Letters and digits alone are taken because
  // the name goes into the pf rules without quotes.
  if (s.empty() || s.size() > 15) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

struct record {
  LockdownRules rules;
  std::string pfToken;
};

std::string encodeRecord(const record& r) {
  json::Writer w;
  w.beginObject()
      .key("controlPlaneIPs").stringList(r.rules.controlPlaneIPs)
      .key("controlPlanePort").string(r.rules.controlPlanePort)
      .key("endpointIP").string(r.rules.endpointIP)
      .key("endpointName").string(r.rules.endpointName)
      .key("endpointPort").string(r.rules.endpointPort);
  // Written only when set: a record without local network sharing reads as before.
  if (!r.rules.keepInside.empty()) w.key("keepInside").stringList(r.rules.keepInside);
  if (r.rules.lan) w.key("lan").boolean(true);
  if (!r.rules.lanNetworks.empty()) w.key("lanNetworks").stringList(r.rules.lanNetworks);
  w.key("nameServers").stringList(r.rules.nameServers)
      .key("pfToken").string(r.pfToken)
      .key("tcpEndpointIP").string(r.rules.tcpEndpointIP)
      .key("tcpEndpointPort").string(r.rules.tcpEndpointPort)
      .key("tunnelIf").string(r.rules.tunnelIf)
      .endObject();
  return w.take();
}

Expected<record> decodeRecord(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  record r;
  auto st = json::decodeObject(*v, {json::field("controlPlaneIPs", r.rules.controlPlaneIPs),
                                    json::field("controlPlanePort", r.rules.controlPlanePort),
                                    json::field("endpointIP", r.rules.endpointIP),
                                    json::field("endpointName", r.rules.endpointName),
                                    json::field("endpointPort", r.rules.endpointPort),
                                    json::field("keepInside", r.rules.keepInside),
                                    json::field("lan", r.rules.lan),
                                    json::field("lanNetworks", r.rules.lanNetworks),
                                    json::field("nameServers", r.rules.nameServers),
                                    json::field("pfToken", r.pfToken),
                                    json::field("tcpEndpointIP", r.rules.tcpEndpointIP),
                                    json::field("tcpEndpointPort", r.rules.tcpEndpointPort),
                                    json::field("tunnelIf", r.rules.tunnelIf)});
  if (!st) return std::unexpected(st.error());
  // A record from disk passes the same checks as rules handed to apply, since recorded() gives
  // them out again.
  if (auto ok = validLockdownRules(r.rules); !ok) return std::unexpected(ok.error());
  // The token later becomes an argument of pfctl, so it must be digits; an empty one passes and
  // means that no reference is held.
  for (char c : r.pfToken)
    if (!std::isdigit(static_cast<unsigned char>(c))) return fail("lockdown record: invalid pf token");
  return r;
}

// Common life of both: the record first, the rules, the record updated.
class LockdownBase : public Lockdown {
 public:
  explicit LockdownBase(std::string dir)
      : recordPath_(joinPath(dir, "lockdown.json")), rulesPath_(joinPath(dir, "lockdown.rules")) {
    if (auto text = readFile(recordPath_)) {
      if (auto r = decodeRecord(*text)) rec_ = std::move(*r);
      else logLine("lockdown: " + recordPath_ + ": " + r.error().text() + " (rules will be replaced)");
      // Set for an unreadable record too: rules may be in place, and remove must then still unload
      // them. rec_ stays empty in that case.
      active_ = true;
    }
  }

  Status apply(const LockdownRules& rules) override {
    if (auto ok = validLockdownRules(rules); !ok) return ok;
    // Starting from rec_ carries the pf token over, so a second apply on macOS does not take a
    // second reference.
    record next = rec_;
    next.rules = rules;
    // Recorded before the rules go in, so a crash in between still finds them.
    if (auto st = detail::writeBackup(recordPath_, encodeRecord(next)); !st) return st;
    // From here rules may be in place, so remove has to work even if load fails halfway.
    active_ = true;
    // When load fails, the record on disk goes back to the earlier rules while active_ stays true;
    // the caller gets load's error, not that of the write.
    if (auto st = load(next); !st) {
      (void)detail::writeBackup(recordPath_, encodeRecord(rec_));
      return st;
    }
    // Written a second time because load may have filled in the pf token, which remove needs after
    // a restart.
    rec_ = std::move(next);
    return detail::writeBackup(recordPath_, encodeRecord(rec_));
  }

  LockdownRules recorded() const override { return rec_.rules; }

  Status remove() override {
    if (!active_) return {};
    // If unloading fails, the record and active_ stay as they are, so remove can be called again.
    // The record goes after the rules for the same reason; a record already missing is no error.
    if (auto st = unload(rec_); !st) return st;
    ::unlink(rulesPath_.c_str());
    if (auto st = detail::removeBackup(recordPath_); !st && !isNotExist(st.error())) return st;
    rec_ = {};
    active_ = false;
    return {};
  }

  bool active() const override { return active_; }

 protected:
  virtual Status load(record& r) = 0;  // may set r.pfToken
  virtual Status unload(const record& r) = 0;
  const std::string recordPath_, rulesPath_;

 private:
  record rec_;
  bool active_ = false;
};

class LinuxLockdown final : public LockdownBase {
 public:
  using LockdownBase::LockdownBase;

 protected:
  Status load(record& r) override {
    // nft reads the rules from this file and applies them together or not at all, so a failed load
    // leaves the earlier table in place.
    if (auto st = writeFileDurable(rulesPath_, nftRuleset(r.rules), 0600); !st) return st;
    return run("nft", {"-f", rulesPath_}).err;
  }
  Status unload(const record&) override {
    RunResult r = run("nft", {"delete", "table", "inet", kNftTable});
    // Already gone (a reboot, someone else): nothing to remove.
    if (!r.ok() && r.output.find("No such file or directory") == std::string::npos) return r.err;
    return {};
  }
};

class DarwinLockdown final : public LockdownBase {
 public:
  using LockdownBase::LockdownBase;

 protected:
  Status load(record& r) override {
    if (auto st = writeFileDurable(rulesPath_, pfRuleset(r.rules), 0600); !st) return st;
    // The anchor is filled before pf is enabled, so the rules are there when it starts to filter.
    // A reload finds the token set and returns before taking another reference.
    if (auto st = run("pfctl", {"-a", kPfAnchor, "-f", rulesPath_}).err; !st) return st;
    if (!r.pfToken.empty()) return {};
    // pf may be off; enabling takes a reference of ours, released on remove.
    auto token = detail::pfEnableReference();
    if (!token) return std::unexpected(token.error());
    r.pfToken = *token;
    return {};
  }
  Status unload(const record& r) override {
    if (auto st = run("pfctl", {"-a", kPfAnchor, "-F", "all"}).err; !st) return st;
    // Gives back our reference; pf stays on while others hold one. The result is ignored, as the
    // anchor is already empty.
    if (!r.pfToken.empty()) (void)run("pfctl", {"-X", r.pfToken});
    return {};
  }
};

}  // namespace

Status validLockdownRules(const LockdownRules& r) {
  // An empty address means that the rule is left out, and its port is then not checked. Everything
  // else must pass here before it reaches nftRuleset or pfRuleset, which paste the values into
  // their text unchecked.
  if (!r.endpointIP.empty() && !isIPv4(r.endpointIP) && !isIPv6(r.endpointIP)) return fail("lockdown: invalid gateway address");
  if (!r.endpointIP.empty() && !isPort(r.endpointPort)) return fail("lockdown: invalid gateway port");
  if (!r.tcpEndpointIP.empty() && !isIPv4(r.tcpEndpointIP) && !isIPv6(r.tcpEndpointIP))
    return fail("lockdown: invalid gateway TCP address");
  if (!r.tcpEndpointIP.empty() && !isPort(r.tcpEndpointPort)) return fail("lockdown: invalid gateway TCP port");
  for (const auto& ip : r.controlPlaneIPs)
    if (!isIPv4(ip) && !isIPv6(ip)) return fail("lockdown: invalid control plane address");
  if (r.nameServers.size() > kMaxNameServers) return fail("lockdown: too many name servers");
  for (const auto& ip : r.nameServers)
    if (!isIPv4(ip) && !isIPv6(ip)) return fail("lockdown: invalid name server address");
  if (!r.controlPlaneIPs.empty() && !isPort(r.controlPlanePort)) return fail("lockdown: invalid control plane port");
  if (!r.tunnelIf.empty() && !isIfName(r.tunnelIf)) return fail("lockdown: invalid tunnel interface");
  if (r.lanNetworks.size() > kMaxNetworks || r.keepInside.size() > kMaxNetworks)
    return fail("lockdown: too many networks");
  for (const auto* list : {&r.lanNetworks, &r.keepInside})
    for (const auto& n : *list) {
      // A network must already be written the way canonicalPrefix returns it, which lets the
      // duplicate checks compare plain strings.
      auto c = canonicalPrefix(n);
      if (!c || *c != n) return fail("lockdown: invalid network");
    }
  if (r.endpointName.size() > 300 || !std::all_of(r.endpointName.begin(), r.endpointName.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
      }))
    return fail("lockdown: invalid gateway name");
  return {};
}

namespace {

// What is not IPv4 is taken for IPv6, so ip must have been validated before.
const char* family(const std::string& ip, const char* v4, const char* v6) { return isIPv4(ip) ? v4 : v6; }

}  // namespace

namespace {

// The local networks, IPv4 and IPv6, fixed ranges first.
std::vector<std::string> lanNetworksOf(const LockdownRules& r) {
  std::vector<std::string> all(kLanRanges4.begin(), kLanRanges4.end());
  all.insert(all.end(), kLanRanges6.begin(), kLanRanges6.end());
  for (const auto& n : r.lanNetworks)
    if (std::find(all.begin(), all.end(), n) == all.end()) all.push_back(n);
  return all;
}

// What never leaves the tunnel: the tunnel's own addresses and the control plane.
std::vector<std::string> keptInsideOf(const LockdownRules& r) {
  std::vector<std::string> all = r.keepInside;
  for (const auto& ip : r.controlPlaneIPs)
    if (auto p = canonicalPrefix(ip); p && std::find(all.begin(), all.end(), *p) == all.end()) all.push_back(*p);
  return all;
}

// One rule per network: nft refuses overlapping intervals in one set, and the
// host's own network usually lies inside a private range.
std::string lanRules(const LockdownRules& r, const char* dir, const char* state) {
  std::string s;
  for (const auto& n : keptInsideOf(r))
    s += std::string("    ") + (isIPv6Prefix(n) ? "ip6 " : "ip ") + dir + " " + n + state + " counter drop\n";
  for (const auto& n : lanNetworksOf(r))
    s += std::string("    ") + (isIPv6Prefix(n) ? "ip6 " : "ip ") + dir + " " + n + state + " accept\n";
  return s;
}

}  // namespace

std::string nftRuleset(const LockdownRules& r) {
  // The agent's own sockets: the route guard's mark (the engine's datagrams,
  // its relay connection, its name lookups), or root's (its requests to the
  // control plane, which go through the tunnel while it is up).
  const std::string mark = "meta mark " + std::to_string(kGuardMark) + " ";
  const std::string agent = "meta skuid 0 ";
  std::string s;
  // Creating, deleting and filling the table in one transaction replaces it atomically.
  s += "table inet " + std::string(kNftTable) + "\n";
  // Deleting a missing table would fail the whole file; the declaration before this line makes
  // sure that there is one, also on the first load.
  s += "delete table inet " + std::string(kNftTable) + "\n";
  s += "table inet " + std::string(kNftTable) + " {\n";
  s += "  chain output {\n";
  s += "    type filter hook output priority filter; policy drop;\n";
  s += "    oifname \"lo\" accept\n";
  s += "    oifname \"utun*\" accept\n";
  if (!r.endpointIP.empty())
    s += "    " + mark + family(r.endpointIP, "ip", "ip6") + " daddr " + r.endpointIP + " udp dport " + r.endpointPort +
         " accept\n";
  if (!r.tcpEndpointIP.empty())
    s += "    " + mark + family(r.tcpEndpointIP, "ip", "ip6") + " daddr " + r.tcpEndpointIP + " tcp dport " +
         r.tcpEndpointPort + " accept\n";
  // Two rules for each address, one by mark and one by user, because conditions in one rule must
  // all hold and either kind of socket should pass.
  for (const auto& ip : r.controlPlaneIPs)
    for (const std::string& who : {mark, agent})
      s += "    " + who + family(ip, "ip", "ip6") + " daddr " + ip + " tcp dport " + r.controlPlanePort + " accept\n";
  for (const auto& ip : r.nameServers)
    s += "    " + mark + family(ip, "ip", "ip6") + " daddr " + ip + " udp dport 53 accept\n";
  // DHCP and DHCPv6 clients are programs of their own, without our mark, and need these ports to
  // keep the host's addresses alive.
  s += "    udp sport 68 udp dport 67 accept\n";
  s += "    udp sport 546 udp dport 547 accept\n";
  // IPv6 finds its routers and neighbours through ICMPv6, so without these even the permitted IPv6
  // traffic would stop.
  s += "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept\n";
  // Placed after the agent's own accepts: lanRules drops the control plane addresses, and earlier
  // it would cut the agent off from them.
  if (r.lan) s += lanRules(r, "daddr", "");
  s += "    counter drop\n";
  s += "  }\n";
  // Containers and virtual machines routed through this host: out through the
  // tunnel only, and back only in answer.
  s += "  chain forward {\n";
  s += "    type filter hook forward priority filter; policy drop;\n";
  s += "    oifname \"utun*\" accept\n";
  s += "    iifname \"utun*\" ct state established,related accept\n";
  if (r.lan) {
    s += lanRules(r, "daddr", "");
    // Answers from the local networks come back with the networks as source, so they need a second
    // set of rules; limited to known connections, it lets nothing new in.
    s += lanRules(r, "saddr", " ct state established,related");
  }
  s += "    counter drop\n";
  s += "  }\n";
  s += "}\n";
  return s;
}

std::string pfRuleset(const LockdownRules& r) {
  // "user root" matches the agent's own sockets, never a forwarded packet:
  // the final block drops those on every interface but the tunnel's.
  std::string s;
  s += "pass out quick on lo0 all\n";
  // Without a known tunnel interface no rule is written for it, and the final block then holds
  // there too.
  if (!r.tunnelIf.empty()) s += "pass out quick on " + r.tunnelIf + " all\n";
  if (!r.endpointIP.empty())
    s += std::string("pass out quick ") + family(r.endpointIP, "inet", "inet6") + " proto udp to " + r.endpointIP +
         " port " + r.endpointPort + " user root\n";
  if (!r.tcpEndpointIP.empty())
    s += std::string("pass out quick ") + family(r.tcpEndpointIP, "inet", "inet6") + " proto tcp to " +
         r.tcpEndpointIP + " port " + r.tcpEndpointPort + " user root\n";
  for (const auto& ip : r.controlPlaneIPs)
    s += std::string("pass out quick ") + family(ip, "inet", "inet6") + " proto tcp to " + ip + " port " +
         r.controlPlanePort + " user root\n";
  for (const auto& ip : r.nameServers)
    s += std::string("pass out quick ") + family(ip, "inet", "inet6") + " proto udp to " + ip + " port 53 user root\n";
  s += "pass out quick inet proto udp from any port 68 to any port 67\n";
  s += "pass out quick inet6 proto udp from any port 546 to any port 547\n";
  s += "pass out quick inet6 proto icmp6 icmp6-type { routersol, neighbrsol, neighbradv }\n";
  if (r.lan) {
    // The blocks precede the passes so that networks kept inside win over a wider local range. The
    // tunnel's own pass stands above both, so the same addresses stay reachable through it.
    for (const auto& n : keptInsideOf(r))
      s += std::string("block drop out quick ") + (isIPv6Prefix(n) ? "inet6" : "inet") + " to " + n + "\n";
    for (const auto& n : lanNetworksOf(r))
      s += std::string("pass out quick ") + (isIPv6Prefix(n) ? "inet6" : "inet") + " to " + n + "\n";
  }
  s += "block drop out quick all\n";
  return s;
}

Expected<std::pair<std::string, std::string>> urlHostPort(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return fail("lockdown: control plane address without a scheme");
  std::string proto = url.substr(0, scheme);
  std::string rest = url.substr(scheme + 3);
  // A rest of cp.test:8443/x becomes cp.test:8443 here, and the split at the last colon gives
  // cp.test and 8443. With no delimiter, substr keeps the whole text.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  std::string host = rest, port;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) return fail("lockdown: invalid control plane address");
    // Brackets are stripped, so [fd00::1]:8443 gives fd00::1 and 8443; without them the colons of
    // the address could not be told from the port's.
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else if (auto colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  // A colon with nothing after it counts as no port. The scheme is compared as written, and
  // whatever is not https gets 80.
  if (port.empty()) port = proto == "https" ? "443" : "80";
  if (host.empty() || !isPort(port)) return fail("lockdown: invalid control plane address");
  return std::pair{host, port};
}

std::unique_ptr<Lockdown> linuxLockdown(std::string dir) { return std::make_unique<LinuxLockdown>(std::move(dir)); }
std::unique_ptr<Lockdown> darwinLockdown(std::string dir) { return std::make_unique<DarwinLockdown>(std::move(dir)); }

}  // namespace halvex::tunnel
