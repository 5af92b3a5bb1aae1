// Linux route guard: a firewall mark on the engine's sockets, two policy rules
// per family and a table of our own, all through the ip tool.
//
// Record ("route-guard.json", mode 0600, written before the first change and
// again before each further host route; "hostRoutes" only when there are any):
//   {"endpoint":"203.0.113.2","hostRoutes":["198.51.100.4"],"mark":18520,"priority":18520,"table":18520}
#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "json/json.h"
#include "tunnel/exec.h"
#include "tunnel/lan.h"
#include "tunnel/network_common.h"
#include "tunnel/route_guard.h"

namespace halvex::tunnel {
namespace {

// More host routes than a tunnel ever keeps (relay, control plane) are not ours.
constexpr size_t kMaxHostRoutes = 16;

struct guardRecord {
  std::string endpoint;
  std::vector<std::string> hostRoutes;
  uint64_t mark = 0;
  uint64_t priority = 0;
  uint64_t table = 0;
  bool lan = false;  // the local networks' rules may be in place
};

std::string encodeRecord(const guardRecord& r) {
  json::Writer w;
  w.beginObject().key("endpoint").string(r.endpoint);
  if (!r.hostRoutes.empty()) w.key("hostRoutes").stringList(r.hostRoutes);
  if (r.lan) w.key("lan").boolean(true);
  w.key("mark").number(r.mark).key("priority").number(r.priority).key("table").number(r.table).endObject();
  return w.take();
}

bool ipv4Literal(const std::string& s) {
  in_addr a{};
  return ::inet_pton(AF_INET, s.c_str(), &a) == 1;
}

Expected<guardRecord> decodeRecord(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  guardRecord r;
  auto st = json::decodeObject(*v, {json::field("endpoint", r.endpoint), json::field("hostRoutes", r.hostRoutes),
                                    json::field("lan", r.lan),
                                    json::field("mark", r.mark),
                                    json::field("priority", r.priority), json::field("table", r.table)});
  if (!st) return std::unexpected(st.error());
  // The values go into ip's arguments: only what we could have written.
  if (r.mark == 0 || r.mark > 0xffffffffu) return fail("route guard record: invalid mark");
  // 253-255 are the kernel's default, main and local tables.
  if (r.table == 0 || r.table > 0xffffffffu || (r.table >= 253 && r.table <= 255))
    return fail("route guard record: invalid table");
  if (r.priority == 0 || r.priority + 3 >= 32766) return fail("route guard record: invalid priority");
  if (!r.endpoint.empty() && !ipv4Literal(r.endpoint)) return fail("route guard record: invalid endpoint");
  if (r.hostRoutes.size() > kMaxHostRoutes) return fail("route guard record: too many host routes");
  for (const auto& ip : r.hostRoutes)
    if (!ipv4Literal(ip)) return fail("route guard record: invalid host route");
  return r;
}

std::string hex(uint64_t n) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(n));
  return buf;
}

// "ip -4 rule … pref P fwmark M lookup main suppress_prefixlength 1" and
// "… pref P+1 fwmark M lookup T", for add or del.
std::vector<std::vector<std::string>> ruleArgs(const char* family, const char* verb, const guardRecord& r) {
  return {{family, "rule", verb, "pref", std::to_string(r.priority), "fwmark", hex(r.mark), "lookup", "main",
           "suppress_prefixlength", "1"},
          {family, "rule", verb, "pref", std::to_string(r.priority + 1), "fwmark", hex(r.mark), "lookup",
           std::to_string(r.table)}};
}

// The local ranges by destination: the main table without its shortest
// routes (the tunnel's halves), then, for IPv4, the physical default route of
// our table. IPv6 has no copy of it there: what the host's own networks do
// not reach goes into the tunnel.
std::vector<std::vector<std::string>> lanRuleArgs(const char* verb, const guardRecord& r) {
  std::vector<std::vector<std::string>> out;
  for (const char* range : kLanRanges4) {
    out.push_back({"-4", "rule", verb, "pref", std::to_string(r.priority + 2), "to", range, "lookup", "main",
                   "suppress_prefixlength", "1"});
    out.push_back({"-4", "rule", verb, "pref", std::to_string(r.priority + 3), "to", range, "lookup",
                   std::to_string(r.table)});
  }
  for (const char* range : kLanRanges6)
    out.push_back({"-6", "rule", verb, "pref", std::to_string(r.priority + 2), "to", range, "lookup", "main",
                   "suppress_prefixlength", "1"});
  return out;
}

// Absent ones are no error.
void removeLanRules(const guardRecord& r) {
  if (!r.lan) return;
  for (const auto& args : lanRuleArgs("del", r)) (void)run("ip", args);
}

const char* kUnreachableMetric = "4294967295";
const char* kCopyMetric = "1";

// Removes whatever of the record is on the host; absent parts are no error.
void removeGuard(const guardRecord& r) {
  removeLanRules(r);
  const std::string table = std::to_string(r.table);
  for (const char* family : {"-4", "-6"}) {
    for (const auto& args : ruleArgs(family, "del", r)) (void)run("ip", args);
    // A flush leaves IPv6 unreachable routes alone: that one goes by name.
    (void)run("ip", {family, "route", "del", "unreachable", "default", "metric", kUnreachableMetric, "table", table});
    (void)run("ip", {family, "route", "flush", "table", table});
  }
}

class LinuxRouteGuard final : public RouteGuard {
 public:
  LinuxRouteGuard(std::string recordPath, std::string endpointIP, std::function<unsigned(const std::string&)> indexOf)
      : path_(std::move(recordPath)), indexOf_(std::move(indexOf)) {
    if (!indexOf_) indexOf_ = [](const std::string& name) { return ::if_nametoindex(name.c_str()); };
    rec_.endpoint = std::move(endpointIP);
    rec_.mark = kGuardMark;
    rec_.priority = kGuardPriority;
    rec_.table = kGuardTable;
  }

  Status install(EngineDevice& dev, const defaultRoute& physical) override {
    if (auto st = detail::writeBackup(path_, encodeRecord(rec_)); !st) return st;
    recorded_ = true;
    // What an earlier run may have left behind under the same numbers.
    removeGuard(rec_);
    if (auto st = dev.set("fwmark=" + std::to_string(rec_.mark) + "\n"); !st) return fail(Error::wrap("set fwmark", st.error()));
    const std::string table = std::to_string(rec_.table);
    for (const char* family : {"-4", "-6"}) {
      // The floor of our table first, then the rules that lead to it.
      Status st = run("ip", {family, "route", "add", "unreachable", "default", "metric", kUnreachableMetric, "table", table}).err;
      for (const auto& args : ruleArgs(family, "add", rec_)) {
        if (!st) break;
        st = run("ip", args).err;
      }
      if (st) continue;
      // A host without IPv6 has nothing to guard there.
      if (std::string(family) == "-6") {
        logLine("route guard for ipv6 not installed: " + st.error().text());
        continue;
      }
      return st;
    }
    follow(dev, physical);
    return {};
  }

  void follow(EngineDevice& dev, const defaultRoute& physical) override {
    const std::string table = std::to_string(rec_.table);
    // Pinned to the physical link, the engine's sockets cannot take a route
    // into the tunnel, however specific (one covering the gateway included).
    if (!physical.Interface.empty()) {
      if (unsigned index = indexOf_(physical.Interface); index != 0)
        if (auto st = dev.bindToInterface(index); !st) logLine("route guard: " + st.error().text());
    }
    if (physical.Interface.empty()) {
      // Only the unreachable floor is left: the engine's datagrams are dropped.
      (void)run("ip", {"-4", "route", "del", "default", "metric", kCopyMetric, "table", table});
      return;
    }
    std::vector<std::string> args{"-4", "route", "replace", "default"};
    if (!physical.Gateway.empty()) args.insert(args.end(), {"via", physical.Gateway});
    args.insert(args.end(), {"dev", physical.Interface, "metric", kCopyMetric, "table", table});
    if (RunResult r = run("ip", args); !r.ok()) logLine("route guard: " + r.err.error().text());
  }

  Status recordHostRoutes(const std::string& endpointIP, const std::vector<std::string>& others) override {
    std::vector<std::string> routes;
    for (const auto& ip : others)
      if (ipv4Literal(ip) && ip != endpointIP && std::find(routes.begin(), routes.end(), ip) == routes.end() &&
          routes.size() < kMaxHostRoutes)
        routes.push_back(ip);
    if (endpointIP == rec_.endpoint && routes == rec_.hostRoutes) return {};
    rec_.endpoint = endpointIP;
    rec_.hostRoutes = std::move(routes);
    // Before install nothing is on the host yet: install writes it all.
    if (!recorded_) return {};
    return detail::writeBackup(path_, encodeRecord(rec_));
  }

  Status shareLan(bool on) override {
    // Nothing is on the host before install, nor after remove.
    if (!recorded_) return fail("route guard not installed");
    // Out first (a switch on again finds none twice), recorded before any goes in.
    removeLanRules(rec_);
    rec_.lan = on;
    if (auto st = detail::writeBackup(path_, encodeRecord(rec_)); !st) return st;
    if (!on) return {};
    for (const auto& args : lanRuleArgs("add", rec_)) {
      RunResult r = run("ip", args);
      if (r.ok()) continue;
      // A host without IPv6 has no IPv6 local network to reach.
      if (args[0] == "-6") continue;
      removeLanRules(rec_);
      rec_.lan = false;
      (void)detail::writeBackup(path_, encodeRecord(rec_));
      return r.err;
    }
    return {};
  }

  void remove() override {
    if (!recorded_) return;
    removeGuard(rec_);
    if (auto st = detail::removeBackup(path_); !st) logLine("route guard: " + st.error().text());
    recorded_ = false;
  }

 private:
  const std::string path_;
  std::function<unsigned(const std::string&)> indexOf_;
  guardRecord rec_;
  bool recorded_ = false;
};

}  // namespace

std::unique_ptr<RouteGuard> linuxRouteGuard(std::string recordPath, std::string endpointIP,
                                           std::function<unsigned(const std::string&)> indexOf) {
  return std::make_unique<LinuxRouteGuard>(std::move(recordPath), std::move(endpointIP), std::move(indexOf));
}

std::string routeGuardRecordPath(const std::string& backupPath) {
  return detail::besideBackup(backupPath, "route-guard.json");
}

Status RestoreRouteGuard(const std::string& backupPath) {
  const std::string path = routeGuardRecordPath(backupPath);
  auto text = detail::readRecord(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return {};
  auto rec = decodeRecord(**text);
  if (!rec) return fail(Error::wrap(path, rec.error()));
  removeGuard(*rec);
  if (!rec->endpoint.empty()) (void)run("ip", {"-4", "route", "del", rec->endpoint + "/32"});
  for (const auto& ip : rec->hostRoutes) (void)run("ip", {"-4", "route", "del", ip + "/32"});
  return detail::removeBackup(path);
}

}  // namespace halvex::tunnel
