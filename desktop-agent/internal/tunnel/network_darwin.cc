// macOS backend: every enabled network service gets the tunnel's DNS servers and
// IPv6 off through networksetup; the previous values go to the backup file
// ("dns-backup.json") first.
#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>

#include "base/files.h"
#include "base/log.h"
#include "json/json.h"
#include "tunnel/exec.h"
#include "tunnel/network.h"
#include "tunnel/network_common.h"

namespace halvex::tunnel {
namespace {

constexpr const char* kTool = "networksetup";

Status decodeIPv6Setting(const json::Value& v, ipv6Setting& out) {
  return json::decodeObject(v, {json::field("mode", out.Mode), json::field("address", out.Address),
                                json::field("router", out.Router), json::field("prefix", out.Prefix)});
}

Status decodeIPv6Map(const json::Value& v, std::map<std::string, ipv6Setting>& out) {
  if (v.kind != json::Value::Kind::Object)
    return fail("json: cannot decode " + std::string(json::kindName(v.kind)) + " into \"ipv6\" of type object");
  std::map<std::string, ipv6Setting> m;
  for (const auto& [service, item] : v.members) {
    ipv6Setting s;
    if (auto st = decodeIPv6Setting(item, s); !st) return st;
    m[service] = std::move(s);  // the last of repeated names counts
  }
  out = std::move(m);
  return {};
}

}  // namespace

// Format of dns-backup.json, e.g. for S1 (no servers, IPv6 automatic) and S2:
//   {"dns":{"S1":null,"S2":["D"]},"ipv6":{"S1":{"mode":"Automatic"},
//    "S2":{"mode":"Manual","address":"A","router":"R","prefix":"64"}}}
// std::map orders names by unsigned byte value, which is the order written.
std::string encodeBackup(const networkBackup& b) {
  json::Writer w;
  w.beginObject().key("dns").beginObject();
  for (const auto& [service, servers] : b.DNS) {
    w.key(service);
    if (servers.empty()) w.null();
    else w.stringList(servers);
  }
  w.endObject().key("ipv6").beginObject();
  for (const auto& [service, s] : b.IPv6) {
    w.key(service).beginObject().key("mode").string(s.Mode);
    if (!s.Address.empty()) w.key("address").string(s.Address);
    if (!s.Router.empty()) w.key("router").string(s.Router);
    if (!s.Prefix.empty()) w.key("prefix").string(s.Prefix);
    w.endObject();
  }
  w.endObject().endObject();
  return w.take();
}

// Any key order; unknown keys ignored; a missing "dns" or "ipv6" restores nothing of that kind.
Expected<networkBackup> decodeBackup(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  if (v->kind != json::Value::Kind::Object)
    return fail("json: cannot decode " + std::string(json::kindName(v->kind)) + " into a network backup");
  networkBackup b;
  auto st = json::decodeObject(*v, {json::field("dns", b.DNS), json::recordField("ipv6", b.IPv6, &decodeIPv6Map)});
  if (!st) return std::unexpected(st.error());
  return b;
}

namespace {

Expected<std::optional<networkBackup>> loadDarwinBackup(const std::string& backupPath) {
  auto text = detail::readRecord(backupPath);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<networkBackup>();
  auto backup = decodeBackup(**text);
  if (!backup) return fail(Error::wrap(backupPath, backup.error()));
  return std::optional<networkBackup>(std::move(*backup));
}

}  // namespace

Status darwinApplyNetwork(const std::vector<std::string>& dns, const std::string& backupPath) {
  RunResult list = run(kTool, {"-listallnetworkservices"});
  if (!list.ok()) return list.err;
  std::vector<std::string> services = parseNetworkServices(list.output);

  // A backup left by a restore that did not finish holds the real originals:
  // put them back first; whatever still cannot be put back stays the original.
  networkBackup earlier;
  if (auto old = loadDarwinBackup(backupPath); !old || *old) {
    (void)darwinRestoreNetwork(backupPath);
    if (auto left = loadDarwinBackup(backupPath); left && *left) earlier = std::move(**left);
  }

  networkBackup backup = earlier;
  for (const auto& service : services) {
    if (!backup.DNS.contains(service)) {
      if (RunResult r = run(kTool, {"-getdnsservers", service}); r.ok()) {
        auto servers = parseDNSServers(r.output);
        // Exactly the tunnel's servers: our own override, left by a run whose
        // backup was lost. Its original is unknown; "Empty" (the network's own
        // servers) is what comes back.
        if (!dns.empty() && servers == dns) {
          logLine("dns on " + detail::quoteName(service) + " already holds the tunnel's servers; saved as empty");
          servers.clear();
        }
        backup.DNS[service] = std::move(servers);
      }
    }
    if (!backup.IPv6.contains(service)) {
      if (RunResult r = run(kTool, {"-getinfo", service}); r.ok()) backup.IPv6[service] = parseIPv6Info(r.output);
    }
  }

  // Nothing has been changed yet; after this the backup is on stable storage.
  if (auto st = detail::writeBackup(backupPath, encodeBackup(backup)); !st) return st;

  for (const auto& service : services) {
    std::vector<std::string> args{"-setdnsservers", service};
    args.insert(args.end(), dns.begin(), dns.end());
    if (RunResult r = run(kTool, args); !r.ok())
      logLine("set dns on " + detail::quoteName(service) + ": " + r.err.error().text());

    // A service whose IPv6 could not be read is left alone: it could not be put back.
    auto saved = backup.IPv6.find(service);
    if (saved == backup.IPv6.end() || saved->second.Mode == "Off") continue;
    if (RunResult r = run(kTool, {"-setv6off", service}); !r.ok())
      logLine("disable ipv6 on " + detail::quoteName(service) + ": " + r.err.error().text());
  }
  return {};
}

Status darwinRestoreNetwork(const std::string& backupPath) {
  auto loaded = loadDarwinBackup(backupPath);
  if (!loaded) {
    if (loaded.error().sysErrno() != 0) return std::unexpected(loaded.error());  // not read: nothing changed
    // Unparsable: nothing in it can be trusted, and it stays for a look by hand
    // until the next connection replaces it; that one takes services holding
    // the tunnel's servers for ours (see apply).
    logLine("network backup " + backupPath + " is unreadable (" + loaded.error().text() +
            "); original DNS and IPv6 settings are unknown and left as they are");
    return std::unexpected(loaded.error());
  }
  if (!*loaded) return {};
  const networkBackup& backup = **loaded;

  // What could not be put back yet, kept for the next attempt.
  networkBackup pending;
  for (const auto& [service, servers] : backup.DNS) {
    std::vector<std::string> args{"-setdnsservers", service};
    if (servers.empty()) args.push_back("Empty");  // clears the manually set servers
    else args.insert(args.end(), servers.begin(), servers.end());
    if (RunResult r = run(kTool, args); !r.ok()) {
      logLine("restore dns on " + detail::quoteName(service) + ": " + r.err.error().text());
      pending.DNS[service] = servers;
    }
  }
  for (const auto& [service, setting] : backup.IPv6) {
    auto args = setting.restoreArgs(service);
    if (!args) continue;
    if (RunResult r = run(kTool, *args); !r.ok()) {
      logLine("restore ipv6 on " + detail::quoteName(service) + ": " + r.err.error().text());
      pending.IPv6[service] = setting;
    }
  }
  if (pending.DNS.empty() && pending.IPv6.empty()) return detail::removeBackup(backupPath);
  if (auto st = detail::writeBackup(backupPath, encodeBackup(pending)); !st)
    logLine("keep network backup: " + st.error().text());
  return fail("network settings not fully restored; " + backupPath + " is kept for the next attempt");
}

Expected<bool> darwinReassertNetwork(const std::vector<std::string>& dns) {
  RunResult list = run(kTool, {"-listallnetworkservices"});
  if (!list.ok()) return std::unexpected(list.err.error());
  bool fixed = false;
  for (const auto& service : parseNetworkServices(list.output)) {
    RunResult r = run(kTool, {"-getdnsservers", service});
    if (!r.ok() || parseDNSServers(r.output) == dns) continue;
    std::vector<std::string> args{"-setdnsservers", service};
    args.insert(args.end(), dns.begin(), dns.end());
    if (RunResult set = run(kTool, args); !set.ok()) {
      logLine("set dns on " + detail::quoteName(service) + ": " + set.err.error().text());
      continue;
    }
    logLine("dns on " + detail::quoteName(service) + " was changed while connected; the tunnel's servers are back");
    fixed = true;
  }
  return fixed;
}

}  // namespace halvex::tunnel
