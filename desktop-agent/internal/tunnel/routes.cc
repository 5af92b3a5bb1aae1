// Address and route changes through the system's own tools: route/ifconfig on
// macOS, ip on Linux. The kernel drops the tunnel's address and routes with the
// interface, so only the gateway's host route is ever deleted by hand.
#include <sstream>

#include "base/log.h"
#include "tunnel/backend.h"
#include "tunnel/exec.h"
#include "tunnel/parse.h"

namespace halvex::tunnel {
namespace {

// Keeps only the error of a run, for commands whose printed output nobody needs.
Status ran(const RunResult& r) { return r.err; }

std::string withoutHostSuffix(const std::string& address) {
  const std::string suffix = "/32";
  if (address.size() >= suffix.size() && address.compare(address.size() - suffix.size(), suffix.size(), suffix) == 0)
    return address.substr(0, address.size() - suffix.size());
  return address;
}

class DarwinRoutes final : public RouteOps {
 public:
  defaultRoute readDefaultRoute() override {
    return parseDefaultRoute(must(run("route", {"-n", "get", "default"})));
  }
  Status setAddress(const std::string& name, const std::string& address) override {
    if (address.find(':') != std::string::npos) {
      // BSD ifconfig takes an IPv6 prefix length as its own argument.
      const auto slash = address.find('/');
      // "fd00::2/64" is split into "fd00::2" and "64". Without a slash the length is 128, and
      // substr(0, npos) below passes the whole address.
      const std::string bits = slash == std::string::npos ? "128" : address.substr(slash + 1);
      return ran(run("ifconfig", {name, "inet6", address.substr(0, slash), "prefixlen", bits, "alias"}));
    }
    // The second address is the far end of a point-to-point link; the tunnel names its own address
    // there, without the suffix.
    return ran(run("ifconfig", {name, "inet", address, withoutHostSuffix(address), "alias"}));
  }
  Status linkUp(const std::string& name) override { return ran(run("ifconfig", {name, "up"})); }
  // The result is dropped because a missing route is an ordinary case: upWith deletes before it
  // adds.
  void deleteHostRoute(const std::string& ip) override { (void)run("route", {"-q", "-n", "delete", "-inet", ip}); }
  Status addHostRoute(const std::string& ip, const defaultRoute& via) override {
    // A gateway such as "link#12" names a link, not an address to route through, so it takes the
    // -interface form below, as an empty gateway does.
    if (!via.Gateway.empty() && via.Gateway.rfind("link#", 0) != 0)
      return ran(run("route", {"-q", "-n", "add", "-inet", ip, via.Gateway}));
    return ran(run("route", {"-q", "-n", "add", "-inet", ip, "-interface", via.Interface}));
  }
  Status addRoute4(const std::string& prefix, const std::string& name) override {
    return ran(run("route", {"-q", "-n", "add", "-inet", prefix, "-interface", name}));
  }
  Status addRoute6(const std::string& prefix, const std::string& name) override {
    return ran(run("route", {"-q", "-n", "add", "-inet6", prefix, "-interface", name}));
  }
};

// "default via 192.0.2.1 dev eth0 proto static" → gateway and device of the
// first default route.
defaultRoute parseIpDefaultRoute(const std::string& out) {
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string w, first;
    words >> first;
    if (first != "default") continue;
    defaultRoute r;
    // Words other than "via" and "dev" are skipped one at a time, so "proto static" passes without
    // effect.
    while (words >> w) {
      if (w == "via") words >> r.Gateway;
      else if (w == "dev") words >> r.Interface;
    }
    // A default line that names no device is passed over and the search goes on with the next
    // line.
    if (!r.Interface.empty()) return r;
  }
  // The empty Interface is what upWith and followDefaultRoute take as having no default route.
  return {};
}

class LinuxRoutes final : public RouteOps {
 public:
  defaultRoute readDefaultRoute() override { return parseIpDefaultRoute(must(run("ip", {"-4", "route", "show", "default"}))); }
  Status setAddress(const std::string& name, const std::string& address) override {
    bool v6 = address.find(':') != std::string::npos;
    std::string a = address.find('/') == std::string::npos ? address + (v6 ? "/128" : "/32") : address;
    return ran(run("ip", {v6 ? "-6" : "-4", "address", "add", a, "dev", name}));
  }
  Status linkUp(const std::string& name) override { return ran(run("ip", {"link", "set", "dev", name, "up"})); }
  void deleteHostRoute(const std::string& ip) override { (void)run("ip", {"-4", "route", "del", ip + "/32"}); }
  Status addHostRoute(const std::string& ip, const defaultRoute& via) override {
    // Without a gateway the destination is reached directly on the link, so only the device is
    // named.
    if (!via.Gateway.empty()) return ran(run("ip", {"-4", "route", "add", ip + "/32", "via", via.Gateway, "dev", via.Interface}));
    return ran(run("ip", {"-4", "route", "add", ip + "/32", "dev", via.Interface}));
  }
  Status addRoute4(const std::string& prefix, const std::string& name) override {
    return ran(run("ip", {"-4", "route", "add", prefix, "dev", name}));
  }
  Status addRoute6(const std::string& prefix, const std::string& name) override {
    return ran(run("ip", {"-6", "route", "add", prefix, "dev", name}));
  }
};

}  // namespace

std::unique_ptr<RouteOps> darwinRouteOps() { return std::make_unique<DarwinRoutes>(); }
std::unique_ptr<RouteOps> linuxRouteOps() { return std::make_unique<LinuxRoutes>(); }

}  // namespace halvex::tunnel
