/*
 * Checks from the host itself that traffic, DNS and IPv6 stay in the tunnel, and reports each
 * check as a CheckResult with its evidence. runDoctor asks the agent for its status first: a
 * connected agent leads to the host checks, any other state lists them as skipped, and without a
 * status they are left out. The tunnel interface is found in the main routing table and handed to
 * the checks that need it, which compare it with the device the kernel picks for an address. The
 * functions ahead of the host checks work on text and values alone, so they need neither agent nor
 * network.
 */
#include "cli_doctor.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <sstream>
#include <thread>

#include "base/fd.h"
#include "base/files.h"
#include "cli_client.h"
#include "cli_format.h"
#include "controlplane/client.h"
#include "json/json.h"
#include "tunnel/dns_query.h"
#include "tunnel/exec.h"
#include "tunnel/network.h"
#include "tunnel/parse.h"
#include "tunnel/resolved.h"

namespace halvex::cli {

// ---- pure parts ------------------------------------------------------------

std::vector<RouteLine> parseRoutes(std::string_view text) {
  static const char* const kTypes[] = {"unicast", "local",     "broadcast", "multicast", "blackhole",
                                       "unreachable", "prohibit", "throw",   "nat",       "anycast"};
  std::vector<RouteLine> out;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == ' ' || line[0] == '\t') continue;  // continuation ("cache ...")
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (w.empty()) continue;
    RouteLine r;
    r.text = line;
    while (!r.text.empty() && r.text.back() == ' ') r.text.pop_back();
    size_t i = 0;
    for (const char* t : kTypes)
      if (w[0] == t) {
        r.type = t;
        i = 1;
      }
    // A line with nothing after its type has no destination and is dropped.
    if (i >= w.size()) continue;
    r.dest = w[i++];
    for (; i + 1 < w.size(); ++i) {
      const std::string& k = w[i];
      std::string* slot = k == "via" ? &r.via : k == "dev" ? &r.dev : k == "proto" ? &r.proto : k == "scope" ? &r.scope : nullptr;
      if (!slot) continue;
      // "via inet6 fe80::1" names the family first.
      if (k == "via" && (w[i + 1] == "inet" || w[i + 1] == "inet6") && i + 2 < w.size()) ++i;
      *slot = w[++i];
    }
    out.push_back(std::move(r));
  }
  return out;
}

namespace {

// "a.b.c.d" or "a.b.c.d/n" -> address and prefix length.
std::optional<std::pair<uint32_t, int>> prefix4(std::string_view dest) {
  std::string addr(dest.substr(0, dest.find('/')));
  int len = 32;
  if (auto slash = dest.find('/'); slash != std::string_view::npos) {
    std::string n(dest.substr(slash + 1));
    // At most two digits reach stoi, so it can neither throw nor overflow; 33 to 99 are turned
    // down after it.
    if (n.empty() || n.size() > 2 || n.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    len = std::stoi(n);
    if (len > 32) return std::nullopt;
  }
  in_addr a{};
  if (::inet_pton(AF_INET, addr.c_str(), &a) != 1) return std::nullopt;
  return std::make_pair(ntohl(a.s_addr), len);
}

bool within(const std::pair<uint32_t, int>& p, uint32_t net, int netLen) {
  if (p.second < netLen) return false;
  // Shifting a 32-bit value by 32 is undefined, hence the separate case for length 0.
  uint32_t mask = netLen == 0 ? 0 : ~uint32_t{0} << (32 - netLen);
  return (p.first & mask) == (net & mask);
}

std::string joined(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : sep) + i;
  return out;
}

}  // namespace

std::string tunnelInterface(const std::vector<RouteLine>& routes) {
  for (const auto& r : routes)
    if (r.type == "unicast" && r.dest == "0.0.0.0/1" && r.via.empty()) return r.dev;
  return "";
}

CheckResult checkIPv4Routes(const std::vector<RouteLine>& routes) {
  CheckResult c{"ipv4-routes", "IPv4 goes only into the tunnel", false, ""};
  std::string tun = tunnelInterface(routes);
  if (tun.empty()) {
    c.evidence = "no route 0.0.0.0/1 into a tunnel interface";
    return c;
  }
  bool upperHalf = false;
  // These point into routes, which must stay unchanged while they are in use.
  std::vector<const RouteLine*> around, hosts;
  for (const auto& r : routes) {
    if (r.dev == tun) {
      if (r.dest == "128.0.0.0/1") upperHalf = true;
      continue;
    }
    // Blackhole, unreachable and prohibit routes send nothing anywhere.
    if (r.type != "unicast") continue;
    // The default route stays in place under the two more specific halves.
    if (r.dest == "default" || r.dest == "0.0.0.0/0") continue;
    // Subnets of the host's own addresses, which the kernel adds itself.
    if (r.proto == "kernel" && r.via.empty()) continue;
    auto p = prefix4(r.dest);
    // A destination that cannot be read as IPv4 cannot be excused either, so it counts against the
    // check.
    if (!p) {
      around.push_back(&r);
      continue;
    }
    // Link-local and multicast never leave the local link.
    if (within(*p, 0xA9FE0000u, 16) || within(*p, 0xE0000000u, 4)) continue;
    if (p->second == 32) hosts.push_back(&r);
    else around.push_back(&r);
  }
  if (!upperHalf) {
    c.evidence = "0.0.0.0/1 leads into " + tun + " but 128.0.0.0/1 does not";
    return c;
  }
  // One host route outside the tunnel is the gateway's; with more, which one
  // is cannot be told, so all of them are suspect.
  if (hosts.size() > 1) around.insert(around.end(), hosts.begin(), hosts.end());
  if (!around.empty()) {
    std::vector<std::string> texts;
    for (const auto* r : around) texts.push_back(r->text);
    c.evidence = joined(texts, "; ") + (around.size() == 1 ? " leads" : " lead") + " around the tunnel";
    if (hosts.size() > 1) c.evidence += " (only the gateway's host route may)";
    return c;
  }
  c.pass = true;
  // hosts holds at most one route by now, since two or more were moved into around and failed
  // above.
  c.evidence = "0.0.0.0/1 and 128.0.0.0/1 lead into " + tun + "; outside it only " +
               (hosts.empty() ? std::string("the subnets of the host's addresses")
                              : "the gateway's host route " + hosts[0]->text);
  return c;
}

std::string routeDevice(std::string_view out) {
  std::istringstream lines{std::string(out)};
  std::string first;
  std::getline(lines, first);
  std::istringstream words(first);
  std::vector<std::string> w;
  for (std::string x; words >> x;) w.push_back(x);
  if (w.empty() || w[0] == "unreachable" || w[0] == "blackhole" || w[0] == "prohibit" || w[0] == "RTNETLINK")
    return "";
  for (size_t i = 0; i + 1 < w.size(); ++i)
    if (w[i] == "dev") return w[i + 1];
  return "";
}

std::string rcodeName(int rcode) {
  switch (rcode) {
    case 0: return "NOERROR";
    case 1: return "FORMERR";
    case 2: return "SERVFAIL";
    case 3: return "NXDOMAIN";
    case 4: return "NOTIMP";
    case 5: return "REFUSED";
    default: return "rcode " + std::to_string(rcode);
  }
}

std::string urlHost(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest[0] == '[') return std::string(rest.substr(1, rest.find(']') - 1));
  return std::string(rest.substr(0, rest.find(':')));
}

// inet_pton wants all four decimal parts, so a short form such as 10.1 is no literal here.
bool isIPv4Literal(std::string_view text) {
  in_addr a{};
  return ::inet_pton(AF_INET, std::string(text).c_str(), &a) == 1;
}

// skipped is looked at before pass, because runDoctor gives a skipped check pass = false and it
// would otherwise print as FAIL.
std::string doctorLines(const std::vector<CheckResult>& results) {
  std::string out;
  for (const auto& r : results)
    out += std::string(r.skipped ? "SKIP" : r.pass ? "PASS" : "FAIL") + "  " + r.title + ": " + printable(r.evidence) + "\n";
  return out;
}

std::string doctorJson(const std::vector<CheckResult>& results) {
  json::Writer w;
  // An empty list is not a pass. Skipped checks do not spoil the verdict, yet each still shows its
  // own pass as false, so a script has to look at skipped before it counts a check as failed.
  bool all = !results.empty();
  for (const auto& r : results) all = all && (r.pass || r.skipped);
  w.beginObject().key("pass").boolean(all).key("checks").beginArray();
  for (const auto& r : results) {
    w.beginObject().key("id").string(r.id).key("title").string(r.title).key("pass").boolean(r.pass);
    if (r.skipped) w.key("skipped").boolean(true);
    w.key("evidence").string(r.evidence).endObject();
  }
  w.endArray().endObject();
  return w.take();
}

// ---- checks on the host ----------------------------------------------------

namespace {

using namespace std::chrono_literals;

// Some systems keep ip outside an ordinary user's PATH.
std::string ipTool() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip"})
    if (::access(p, X_OK) == 0) return p;
  return "ip";
}

tunnel::RunResult ip(const std::vector<std::string>& args) { return tunnel::run(ipTool(), args); }

bool isIPv6(const std::string& addr) { return addr.find(':') != std::string::npos; }

// The device a destination leaves through; "" when there is no route.
std::string deviceFor(const std::string& addr) {
  // A scope suffix is cut off before the query: fe80::1%eth0 is asked as fe80::1. Only the output
  // is read, not how the command ended, so text without a device counts as no route.
  return routeDevice(ip({isIPv6(addr) ? "-6" : "-4", "route", "get", addr.substr(0, addr.find('%'))}).output);
}

std::string via(const std::string& dev) { return dev.empty() ? "no route" : "via " + dev; }

// An outside IPv6 destination from the documentation range: nothing on the
// internet answers it, so a probe sent there harms no one.
constexpr const char* kOutside6 = "2001:db8:ffff::1";

// Whether IPv6 can leave through one interface that keeps IPv6 switched on:
// bound to it, a datagram towards an outside address either finds no route,
// is refused by a firewall (the kernel answers EPERM), or goes out.
std::string probeIPv6(const std::string& ifname, bool* leaks) {
  *leaks = false;
  int s = socketCloexec(AF_INET6, SOCK_DGRAM);
  if (s < 0) return ifname + ": no IPv6 socket (" + std::strerror(errno) + ")";
  UniqueFd closer(s);
  // Bound to the device, the datagram can leave through this interface only. Unbound it would
  // follow the preferred route, which may be the tunnel's, and say nothing about this one.
  if (::setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(), static_cast<socklen_t>(ifname.size())) != 0) {
    *leaks = true;  // cannot prove otherwise
    return ifname + ": IPv6 is on and cannot be probed (" + std::strerror(errno) + ")";
  }
  sockaddr_in6 dst{};
  dst.sin6_family = AF_INET6;
  dst.sin6_port = htons(9);  // discard
  ::inet_pton(AF_INET6, kOutside6, &dst.sin6_addr);
  // On a datagram socket connect sends nothing; it makes the kernel look up a route, so an error
  // here is reported as having none.
  if (::connect(s, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0)
    return ifname + ": IPv6 is on but has no route out (" + std::strerror(errno) + ")";
  if (::send(s, "\0", 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
    // Saved at once, since building the text below may change errno.
    int err = errno;
    if (err == EPERM || err == EACCES) return ifname + ": IPv6 blocked by a firewall (" + std::strerror(err) + ")";
    return ifname + ": IPv6 cannot leave (" + std::strerror(err) + ")";
  }
  *leaks = true;
  return ifname + ": IPv6 is on and a datagram to " + kOutside6 + " left through it";
}

// Looks at IPv6 from two sides: the route the kernel picks for an outside address, then each
// interface on its own, because a program bound to one does not follow the preferred route.
// Loopback, the tunnel and the entries all and default are left out. One bad finding fails the
// check, and the evidence then lists the bad ones only.
CheckResult checkIPv6(const std::string& tun) {
  CheckResult c{"ipv6", "IPv6 cannot leave outside the tunnel", false, ""};
  const std::string conf = "/proc/sys/net/ipv6/conf";
  DIR* dir = ::opendir(conf.c_str());
  if (!dir) {
    // Without the directory there is no IPv6 that could leave. Any other error leaves the question
    // open, so the check fails.
    c.pass = errno == ENOENT;
    c.evidence = c.pass ? "this kernel has no IPv6" : "cannot read " + conf + ": " + std::strerror(errno);
    return c;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (n == "." || n == ".." || n == "all" || n == "default" || n == "lo" || n == tun) continue;
    names.push_back(n);
  }
  ::closedir(dir);
  // readdir promises no order; sorting keeps the evidence in the same order from run to run.
  std::sort(names.begin(), names.end());

  std::vector<std::string> good, bad;
  std::string dev = deviceFor(kOutside6);
  std::string route = std::string(kOutside6) + " " + via(dev);
  (dev.empty() || dev == tun ? good : bad).push_back(route);
  for (const auto& n : names) {
    auto v = readFile(joinPath(joinPath(conf, n), "disable_ipv6"));
    if (!v) continue;  // gone while we looked
    if (v->starts_with("1")) {
      good.push_back(n + ": disable_ipv6=1");
      continue;
    }
    bool leaks = false;
    std::string e = probeIPv6(n, &leaks);
    (leaks ? bad : good).push_back(e);
  }
  c.pass = bad.empty();
  c.evidence = joined(c.pass ? good : bad, "; ");
  return c;
}

// What systemd-resolved holds for the tunnel's link, when the resolver file
// sends names to resolved's stub (and resolved decides where they go);
// nothing when the file names its servers itself.
std::optional<Expected<tunnel::resolvedLinkDNS>> resolvedLink(const Settings& s, const std::string& tun) {
  // The result has three forms: nullopt when the file does not use the stub, an error when it does
  // but resolved cannot tell, else the link's settings. checkResolver reports the error as a
  // failed check, while checkLookup then falls back to the servers in the file.
  if (!tunnel::resolverFileUsesStub(s.resolvConf)) return std::nullopt;
  auto r = tunnel::connectResolved();
  if (!r) return fail(Error::wrap("systemd-resolved", r.error()));
  if (!(*r)->running()) return fail("systemd-resolved does not run, so nothing answers its stub");
  // if_nametoindex gives 0 for an unknown name, so 0 covers both an empty tun and an interface
  // that has gone.
  unsigned ifindex = tun.empty() ? 0 : ::if_nametoindex(tun.c_str());
  if (ifindex == 0) return fail("no tunnel interface to look up in systemd-resolved");
  return (*r)->readLink(static_cast<int>(ifindex));
}

// Passes when the tunnel's link has servers, takes every name, and has each server reached through
// tun. The conditions are tested in that order and the first that fails is the one reported.
CheckResult checkResolved(const Expected<tunnel::resolvedLinkDNS>& link, const Settings& s, const std::string& tun) {
  CheckResult c{"resolver", "the resolver uses only the tunnel's DNS", false, ""};
  const std::string prefix = s.resolvConf + " sends names to systemd-resolved: ";
  if (!link) {
    c.evidence = prefix + link.error().text();
    return c;
  }
  if (link->servers.empty()) {
    c.evidence = prefix + "it has no DNS servers for " + tun + ", so names go to other links' servers, outside the tunnel";
    return c;
  }
  // "~." is a routing-only domain for the root: it directs lookups of all names to this link. The
  // default route flag must be set as well.
  if (std::find(link->domains.begin(), link->domains.end(), "~.") == link->domains.end() || !link->defaultRoute) {
    c.evidence = prefix + "it does not send every name to " + tun + " (domains: " +
                 (link->domains.empty() ? "none" : joined(link->domains, " ")) + ", default route: " +
                 (link->defaultRoute ? "yes" : "no") + "), so other links' servers are asked too";
    return c;
  }
  std::vector<std::string> seen, outside;
  for (const auto& ns : link->servers) {
    std::string dev = deviceFor(ns);
    seen.push_back(ns + " (" + via(dev) + ")");
    if (dev != tun) outside.push_back("server " + ns + " of " + tun + " is reached " + via(dev) + ", outside the tunnel");
  }
  if (!outside.empty()) {
    c.evidence = prefix + joined(outside, "; ");
    return c;
  }
  c.pass = true;
  c.evidence = prefix + "every name (~.) goes to " + joined(seen, ", ");
  return c;
}

// With the stub in use, the file does not show where names go, so checkResolved decides. Otherwise
// the file is judged: it must name a server, start with the agent's marker and have each server
// reached through tun. Last, if resolved runs too, it has to send every name to the tunnel.
CheckResult checkResolver(const Settings& s, const std::string& tun) {
  if (auto link = resolvedLink(s, tun)) return checkResolved(*link, s, tun);
  CheckResult c{"resolver", "the resolver uses only the tunnel's DNS", false, ""};
  auto content = readFile(s.resolvConf);
  if (!content) {
    c.evidence = "cannot read " + s.resolvConf + ": " + content.error().text();
    return c;
  }
  auto servers = tunnel::nameServerEntries(*content);
  if (servers.empty()) {
    c.evidence = s.resolvConf + " names no nameserver";
    return c;
  }
  std::vector<std::string> seen, outside;
  for (const auto& ns : servers) {
    std::string dev = deviceFor(ns);
    seen.push_back("nameserver " + ns + " (" + via(dev) + ")");
    if (dev != tun) outside.push_back("nameserver " + ns + " is reached " + via(dev) + ", outside the tunnel");
  }
  // The agent marks the file it writes; another program's rewrite drops the mark.
  if (!content->starts_with(tunnel::kResolvConfMarker)) {
    // A missing marker is reported ahead of a server outside the tunnel; seen already shows the
    // device for each server.
    c.evidence = s.resolvConf + " was rewritten by another program: " + joined(seen, ", ");
    return c;
  }
  if (!outside.empty()) {
    c.evidence = joined(outside, "; ");
    return c;
  }
  // Programs that ask resolved itself (nss-resolve, its API) bypass the file.
  if (auto r = tunnel::connectResolved(); r && (*r)->running()) {
    unsigned ifindex = ::if_nametoindex(tun.c_str());
    auto link = (*r)->readLink(static_cast<int>(ifindex));
    if (ifindex == 0 || !link || link->servers.empty() ||
        std::find(link->domains.begin(), link->domains.end(), "~.") == link->domains.end()) {
      c.evidence = s.resolvConf + " names the tunnel's DNS, but systemd-resolved runs and does not send every name to " +
                   tun + ": programs that ask it use other links' servers";
      return c;
    }
  }
  c.pass = true;
  c.evidence = joined(seen, ", ") + " in " + s.resolvConf + ", as Halvex VPN wrote it";
  return c;
}

// Picks a name from the configured URLs, the echo service's before the website's. Address literals
// are passed over because they need no lookup. urlHost has taken the brackets off an IPv6 literal,
// so a colon is what gives it away.
std::string lookupName(const Settings& s) {
  for (const auto* url : {&s.publicIPURL, &s.websiteURL}) {
    std::string host = urlHost(*url);
    if (!host.empty() && !isIPv4Literal(host) && host.find(':') == std::string::npos) return host;
  }
  return "halvex.com";
}

// Sends a real query, where checkResolver inspects the settings. The link's servers replace those
// from the file when resolved's stub is in use, because the stub is a local address whose route
// would say nothing about the tunnel.
CheckResult checkLookup(const Settings& s, const std::string& tun) {
  CheckResult c{"dns-lookup", "a name lookup goes through the tunnel", false, ""};
  auto content = readFile(s.resolvConf);
  auto servers = content ? tunnel::nameServerEntries(*content) : std::vector<std::string>{};
  // Behind resolved's stub: the tunnel link's servers, which resolved asks.
  if (auto link = resolvedLink(s, tun); link && *link) servers = (*link)->servers;
  if (servers.empty()) {
    c.evidence = "no nameserver to ask in " + s.resolvConf;
    return c;
  }
  // The first server is the one the system's resolver asks first.
  const std::string& server = servers.front();
  // Checked before the query, so nothing is asked of a server that is reached outside the tunnel.
  std::string dev = deviceFor(server);
  if (dev != tun) {
    c.evidence = "the route to nameserver " + server + " leads " + via(dev) + ", not into " + tun;
    return c;
  }
  std::string name = lookupName(s);
  // Twice, two seconds each: one lost datagram is no verdict.
  auto a = tunnel::askServer(name, server, 0, 2s, 2);
  if (!a) {
    // The 4 s are the two tries of two seconds passed to askServer; change them together.
    const std::string why = a.error().text() == tunnel::kNoAnswer ? "no answer within 4 s" : a.error().text();
    c.evidence = name + " asked of " + server + " via " + dev + ": " + why;
    return c;
  }
  // NXDOMAIN (3) passes like NOERROR (0): what counts is that the server answered through the
  // tunnel, not that the name exists. SERVFAIL or REFUSED fails.
  c.pass = a->rcode == 0 || a->rcode == 3;
  c.evidence = name + " answered by " + server + " via " + dev + ": " +
               (a->addresses.empty() ? rcodeName(a->rcode) : joined(a->addresses, ", "));
  return c;
}

Expected<std::string> fetchPublicIP(const std::string& url) {
  auto ctx = controlplane::Context::WithTimeout(8s);
  // An address is short; a long answer is not one.
  ctx.maxBody = 256;
  controlplane::HttpRequest request;
  request.url = url;
  auto a = controlplane::Fetch(ctx, request);
  if (!a) return fail(a.error().error);
  if (a->cut) return fail("an answer longer than an address");
  // An error page may be short enough to fit the limit, so only status 200 is taken as an address.
  if (a->status != 200) return fail("HTTP status " + std::to_string(a->status));
  return tunnel::trimSpace(a->body);
}

// status is a copy because the loop replaces it with newer answers; the caller's response stays as
// it was.
CheckResult checkPublicIP(const Settings& s, protocol::Response status) {
  CheckResult c{"public-address", "the public address matches STATUS", false, ""};
  if (s.publicIPURL.empty()) {
    c.evidence = "no echo service is configured";
    return c;
  }
  // The agent asks the echo service right after connecting; give it a moment.
  for (int i = 0; i < 40 && !status.publicIp && status.state == protocol::states::kConnected; ++i) {
    // Up to 40 rounds of 200 ms make 8 s of sleep, plus the time the requests take. The wait ends
    // early once an address is there or the agent is no longer connected; a failed request keeps
    // the last status and the next round tries again.
    std::this_thread::sleep_for(200ms);
    auto a = ask(s.socketPath, {"GET_STATUS", ""}, 5s);
    if (a.ok() && a.response.type == "STATUS") status = a.response;
  }
  auto seen = fetchPublicIP(s.publicIPURL);
  if (!seen) {
    c.evidence = s.publicIPURL + ": " + seen.error().text();
    return c;
  }
  if (!status.publicIp) {
    c.evidence = *seen + " seen by " + s.publicIPURL + ", but STATUS reports no public address";
    return c;
  }
  // Compared as text, so both sides must write the address the same way.
  c.pass = *seen == *status.publicIp;
  c.evidence = *seen + " seen by " + s.publicIPURL + (c.pass ? ", as STATUS reports" : ", STATUS reports " + *status.publicIp);
  return c;
}

// The MTU the agent says the tunnel has, as the interface has it, and why.
CheckResult checkMtu(const std::string& tun, const protocol::Response& st) {
  CheckResult c{"mtu", "the tunnel's MTU fits the path", false, ""};
  if (tun.empty()) {
    c.evidence = "no tunnel interface carries the default routes";
    return c;
  }
  auto text = readFile("/sys/class/net/" + tun + "/mtu");
  if (!text) {
    c.evidence = "cannot read the MTU of " + tun + ": " + text.error().text();
    return c;
  }
  const std::string mtu = tunnel::trimSpace(*text);
  // 0 means that the agent named no MTU. There is nothing to compare, so the interface's value is
  // reported as a pass.
  if (st.mtu == 0) {
    c.pass = true;
    c.evidence = "MTU " + mtu + " on " + tun + " (the agent does not say which it uses)";
    return c;
  }
  // Text against text: sysfs ends the number with a newline, which trimSpace has removed, so
  // "1420" matches an st.mtu of 1420.
  c.pass = mtu == std::to_string(st.mtu);
  c.evidence = "MTU " + mtu + " on " + tun +
               (c.pass ? "" : ", STATUS says " + std::to_string(st.mtu)) +
               (st.mtuReason.empty() ? ", the control plane's" : " (" + st.mtuReason + ")");
  return c;
}

}  // namespace

// Puts the agent's own check first and builds the rest on its answer. Returns 3 when the agent is
// not running, 4 when it refuses the account, 1 when a check failed without being skipped, else 0.
// An agent that fails to answer in some other way leaves just its own failed check, hence 1.
int runDoctor(const Settings& s, bool json) {
  std::vector<CheckResult> results;
  CheckResult agent{"agent", "the agent answers", false, ""};
  auto a = ask(s.socketPath, {"GET_STATUS", ""}, 10s);
  bool notRunning = a.outcome == Answer::Outcome::NotRunning;
  bool noPermission = a.outcome == Answer::Outcome::NoPermission;
  if (notRunning) agent.evidence = kNotRunning;
  else if (noPermission) agent.evidence = kNoPermission;
  else if (!a.ok()) agent.evidence = a.problem;
  else if (a.response.type != "STATUS") agent.evidence = "unexpected answer: " + a.response.type + " " + a.response.error;
  else {
    agent.pass = true;
    agent.evidence = "halvex-vpn " + a.response.version + " is " + stateWord(a.response.state) + " (" +
                     placeText(a.response) + ")";
  }
  results.push_back(agent);

  if (agent.pass) {
    const protocol::Response& st = a.response;
    if (st.state != protocol::states::kConnected) {
      std::string why = "needs a connected tunnel; the agent is " + stateWord(st.state);
      // These ids and titles repeat those in the check functions, so that the report has the same
      // entries with or without a tunnel. Change them in both places.
      for (auto [id, title] : {std::pair{"ipv4-routes", "IPv4 goes only into the tunnel"},
                               {"ipv6", "IPv6 cannot leave outside the tunnel"},
                               {"resolver", "the resolver uses only the tunnel's DNS"},
                               {"dns-lookup", "a name lookup goes through the tunnel"},
                               {"public-address", "the public address matches STATUS"},
                               {"mtu", "the tunnel's MTU fits the path"}})
        results.push_back({id, title, false, why, true});
      // The resolver can be judged without a tunnel when the agent says it
      // could not put it back.
      if (st.error.starts_with(protocol::kRestoreFailed))
        for (auto& r : results)
          if (r.id == "resolver") r = {r.id, r.title, false, st.error, false};
    } else {
      // Read once, so that the tunnel's name and the route check rest on the same state of the
      // table.
      auto routes = parseRoutes(ip({"-4", "route", "show", "table", "main"}).output);
      std::string tun = tunnelInterface(routes);
      results.push_back(checkIPv4Routes(routes));
      results.push_back(checkIPv6(tun));
      results.push_back(checkResolver(s, tun));
      results.push_back(checkLookup(s, tun));
      results.push_back(checkPublicIP(s, st));
      results.push_back(checkMtu(tun, st));
    }
  }

  // Without an agent to ask there is one thing to say, once: on stderr, and
  // in the JSON document for scripts.
  if (notRunning || noPermission) {
    if (json) std::fputs((doctorJson(results) + "\n").c_str(), stdout);
    else std::fprintf(stderr, "%s\n", notRunning ? kNotRunning : kNoPermission);
    std::fflush(stdout);
    return notRunning ? kExitNotRunning : kExitNoPermission;
  }
  // The temporary strings live until the end of the full expression, so c_str() stays valid while
  // fputs runs.
  std::fputs(json ? (doctorJson(results) + "\n").c_str() : doctorLines(results).c_str(), stdout);
  std::fflush(stdout);
  // The same rule as the top-level pass in doctorJson, so exit status and JSON agree.
  for (const auto& r : results)
    if (!r.pass && !r.skipped) return kExitFailed;
  return kExitOK;
}

}  // namespace halvex::cli
