// Linux backend: the tunnel's DNS servers go to systemd-resolved's settings of
// the tunnel's link where resolved runs, and into the resolver file where it
// does not (or where the file bypasses resolved); IPv6 outside the tunnel is
// blocked by a firewall table of our own.
//
// Decisions:
// - With resolved, the tunnel's link gets its servers, the routing domain "~."
//   and the DNS default route, so resolved sends every name there and none to
//   the uplink's servers (except names under a routing domain another link
//   claims, by resolved's design). The resolver file then stays resolved's:
//   rewriting it would make resolved take its servers as global ones beside the
//   uplink's. RevertLink undoes it; the link's removal does too, so after a
//   crash only a link that still exists under its recorded name is reverted.
//   A refusal by resolved fails the connection: a tunnel whose names leave
//   outside it is no tunnel.
// - The resolver file is rewritten in place (truncate and write), never renamed
//   over: inside containers and network namespaces it is a bind mount. When it
//   is a symbolic link (resolved, NetworkManager, resolvconf) the link itself is
//   replaced by a regular file, so the daemon behind it cannot overwrite the
//   tunnel's servers, and the link is put back on restore. That holds for
//   resolvconf's link too: going through resolvconf would merge the uplink's
//   servers with the tunnel's (Debian's resolvconf has no exclusive mode), and
//   the resolver falls back to them whenever the tunnel's server is slow.
// - IPv6 is blocked with the nftables table "inet halvex_ipv6": IPv6 leaving
//   (output or forward) through any interface but loopback and our tunnels
//   (utun*) is dropped. Unlike switching disable_ipv6, this keeps static
//   addresses and routes. The table is replaced and removed atomically (one nft
//   transaction each). Only without a working nft does the backend fall back to
//   disable_ipv6 per interface ("all", "default", loopback and utun* never).
// - Restore puts the resolver file back only while it still holds our override
//   (or is empty or missing, as a crash mid-write can leave it); a file another
//   program wrote since then is newer than our copy and is left alone (logged).
//   An interface that vanished before the restore is logged and skipped.
// - The backup is removed only once every step has been put back; what failed
//   stays in it for the next attempt (next disconnect or start). A resolver
//   file that already holds our override when we back it up is never taken for
//   the original; nor is one from a corrupt backup, which is moved aside.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <utility>

#include "base/files.h"
#include "tunnel/exec.h"
#include "base/log.h"
#include "json/json.h"
#include "tunnel/network.h"
#include "tunnel/lan.h"
#include "tunnel/network_common.h"
#include "tunnel/resolved.h"

namespace halvex::tunnel {
namespace {

// What the resolver path was before the override.
struct savedResolver {
  std::string state;    // "file", "link", "missing" or "override" (the original is unknown)
  std::string content;  // the bytes read (through the link for "link")
  std::string target;   // the link's target, for "link"
};

// The tunnel's link as resolved knew it, whose settings are ours.
struct resolvedLinkRecord {
  int ifindex = 0;
  std::string name;
};

struct linuxBackup {
  std::optional<savedResolver> resolver;        // absent: the resolver is not overridden
  std::map<std::string, std::string> ipv6;      // interface -> previous disable_ipv6 (fallback)
  bool ipv6Firewall = false;                    // our nftables table may be in place
  std::optional<resolvedLinkRecord> resolved;   // resolved's link settings may be ours
  bool empty() const { return !resolver && ipv6.empty() && !ipv6Firewall && !resolved; }
};

// ---- backup file format ----
//
// One compact JSON object, mode 0600, members in name order:
//   {"ipv6Firewall":true,
//    "resolvConf":{"content":"nameserver 192.168.1.1\n","state":"file"}}
// "disableIPv6": only when nft could not be used: interface name -> its
//   disable_ipv6 text before the override (every interface we may change).
// "ipv6Firewall": true while our nftables table may be in place.
// "resolvConf": absent when the resolver is left alone (no usable servers);
//   "state" is "file" (a regular file, rewritten in place), "link" (a symbolic
//   link, replaced by a file), "missing", or "override" (the file already held
//   our override, so the original is unknown); "content" holds the previous
//   bytes and "target" the link's target. Bytes that are not valid UTF-8 are
//   written as "contentHex"/"targetHex" (lowercase hex) instead, so restore is exact.
// "resolvedLink": {"ifindex":N,"name":"utun3"} while systemd-resolved may hold
//   our settings for that link.

bool validUtf8(std::string_view s) { return json::sanitizeUtf8(s) == s; }

std::string toHex(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0xF]);
  }
  return out;
}

Expected<std::string> fromHex(std::string_view name, std::string_view s) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  if (s.size() % 2 != 0) return fail("\"" + std::string(name) + "\" is not hexadecimal");
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = nibble(s[i]), lo = nibble(s[i + 1]);
    if (hi < 0 || lo < 0) return fail("\"" + std::string(name) + "\" is not hexadecimal");
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

void writeBytes(json::Writer& w, std::string_view name, std::string_view bytes) {
  if (validUtf8(bytes)) w.key(name).string(bytes);
  else w.key(std::string(name) + "Hex").string(toHex(bytes));
}

std::string encodeLinuxBackup(const linuxBackup& b) {
  json::Writer w;
  w.beginObject();
  if (!b.ipv6.empty()) {
    w.key("disableIPv6").beginObject();
    for (const auto& [ifname, value] : b.ipv6) w.key(ifname).string(value);
    w.endObject();
  }
  if (b.ipv6Firewall) w.key("ipv6Firewall").boolean(true);
  if (b.resolver) {
    w.key("resolvConf").beginObject();
    writeBytes(w, "content", b.resolver->content);
    w.key("state").string(b.resolver->state);
    if (b.resolver->state == "link") writeBytes(w, "target", b.resolver->target);
    w.endObject();
  }
  if (b.resolved) {
    w.key("resolvedLink").beginObject();
    w.key("ifindex").number(static_cast<int64_t>(b.resolved->ifindex));
    w.key("name").string(b.resolved->name);
    w.endObject();
  }
  w.endObject();
  return w.take();
}

Status decodeResolver(const json::Value& v, std::optional<savedResolver>& out) {
  savedResolver r;
  std::optional<std::string> content, contentHex, target, targetHex;
  auto st = json::decodeObject(v, {json::field("state", r.state), json::field("content", content),
                                   json::field("contentHex", contentHex), json::field("target", target),
                                   json::field("targetHex", targetHex)});
  if (!st) return st;
  auto pick = [](std::string_view name, std::optional<std::string>& plain, std::optional<std::string>& hex,
                 std::string& into) -> Status {
    if (hex) {
      auto bytes = fromHex(std::string(name) + "Hex", *hex);
      if (!bytes) return std::unexpected(bytes.error());
      into = std::move(*bytes);
    } else if (plain) {
      into = std::move(*plain);
    }
    return {};
  };
  if (auto s = pick("content", content, contentHex, r.content); !s) return s;
  if (auto s = pick("target", target, targetHex, r.target); !s) return s;
  if (r.state != "file" && r.state != "link" && r.state != "missing" && r.state != "override")
    return fail("unknown resolver state " + detail::quoteName(r.state));
  if (r.state == "link" && r.target.empty()) return fail("resolver link without a target");
  out = std::move(r);
  return {};
}

Status decodeResolvedLink(const json::Value& v, std::optional<resolvedLinkRecord>& out) {
  resolvedLinkRecord r;
  if (auto st = json::decodeObject(v, {json::field("ifindex", r.ifindex), json::field("name", r.name)}); !st) return st;
  if (r.ifindex <= 0 || r.name.empty() || r.name.size() >= IF_NAMESIZE) return fail("resolvedLink: not a link");
  out = std::move(r);
  return {};
}

Status decodeSwitches(const json::Value& v, std::map<std::string, std::string>& out) {
  if (v.kind != json::Value::Kind::Object)
    return fail("json: cannot decode " + std::string(json::kindName(v.kind)) + " into \"disableIPv6\" of type object");
  std::map<std::string, std::string> m;
  for (const auto& [ifname, item] : v.members) {
    if (item.kind != json::Value::Kind::String)
      return fail("json: cannot decode " + std::string(json::kindName(item.kind)) + " into \"disableIPv6\" value");
    m[ifname] = item.str;
  }
  out = std::move(m);
  return {};
}

Expected<linuxBackup> decodeLinuxBackup(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  if (v->kind != json::Value::Kind::Object)
    return fail("json: cannot decode " + std::string(json::kindName(v->kind)) + " into a network backup");
  linuxBackup b;
  auto st = json::decodeObject(*v, {json::recordField("disableIPv6", b.ipv6, &decodeSwitches),
                                    json::field("ipv6Firewall", b.ipv6Firewall),
                                    json::recordField("resolvConf", b.resolver, &decodeResolver),
                                    json::recordField("resolvedLink", b.resolved, &decodeResolvedLink)});
  if (!st) return std::unexpected(st.error());
  return b;
}

// ---- reading the current state ----

bool validServer(const std::string& s) {
  unsigned char buf[16];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) return true;
  // IPv6, possibly with a zone ("fe80::1%eth0"), which the resolver accepts.
  std::string addr = s.substr(0, s.find('%'));
  if (addr.size() < s.size()) {
    for (char c : s.substr(addr.size() + 1))
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
    if (addr.size() + 1 == s.size()) return false;
  }
  return ::inet_pton(AF_INET6, addr.c_str(), buf) == 1;
}

Expected<savedResolver> readResolver(const std::string& path) {
  savedResolver r;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(Error::fromErrno("stat " + path, errno));
    r.state = "missing";
    return r;
  }
  if (S_ISLNK(st.st_mode)) {
    std::string target(4096, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return fail(Error::fromErrno("readlink " + path, errno));
    target.resize(static_cast<size_t>(n));
    r.state = "link";
    r.target = std::move(target);
    if (auto content = readFile(path)) r.content = std::move(*content);  // a dangling link reads nothing
    return r;
  }
  auto content = readFile(path);
  if (!content) return std::unexpected(content.error());
  r.state = "file";
  r.content = std::move(*content);
  return r;
}

bool leftAlone(const std::string& ifname) {
  return ifname == "all" || ifname == "default" || ifname == "lo" || ifname.starts_with("utun");
}

std::string switchPath(const linuxNetworkPaths& paths, const std::string& ifname) {
  return joinPath(joinPath(paths.ipv6Conf, ifname), "disable_ipv6");
}

Expected<std::map<std::string, std::string>> readSwitches(const linuxNetworkPaths& paths) {
  std::map<std::string, std::string> values;
  DIR* dir = ::opendir(paths.ipv6Conf.c_str());
  if (!dir) {
    if (errno == ENOENT) return values;  // a kernel without IPv6 has nothing to switch off
    return fail(Error::fromErrno("open " + paths.ipv6Conf, errno));
  }
  while (struct dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || leftAlone(name)) continue;
    // An interface that disappears while we list is simply not there to change.
    if (auto v = readFile(switchPath(paths, name))) values[name] = trimSpace(*v);
  }
  ::closedir(dir);
  return values;
}

Status writeSwitch(const linuxNetworkPaths& paths, const std::string& ifname, const std::string& value) {
  // Never created: the switch of a vanished interface fails with ENOENT.
  std::string path = switchPath(paths, ifname);
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno("open " + path, errno));
  std::string data = value + "\n";
  ssize_t n = ::write(fd, data.data(), data.size());
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(data.size())) return fail(Error::fromErrno("write " + path, n < 0 ? err : EIO));
  return {};
}

// Rewrites the resolver file in place (it may be a bind mount); one we create is
// made world-readable whatever the agent's umask, or nothing could resolve names.
Status writeResolver(const std::string& path, const std::string& content) {
  struct stat st {};
  bool created = ::lstat(path.c_str(), &st) != 0;
  if (auto w = writeFile(path, content, 0644); !w) return w;
  if (created && ::chmod(path.c_str(), 0644) != 0) return fail(Error::fromErrno("chmod " + path, errno));
  return {};
}

bool holdsOverride(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISREG(st.st_mode)) return false;
  auto content = readFile(path);
  return content && (content->empty() || content->starts_with(kResolvConfMarker));
}

std::string overrideContent(const std::vector<std::string>& servers) {
  std::string content(kResolvConfMarker);
  for (const auto& s : servers) content += "nameserver " + s + "\n";
  return content;
}

// Replaces the path with a symbolic link without a moment in which it is missing.
Status linkInPlace(const std::string& target, const std::string& path) {
  std::string tmp = path + ".halvex-restore";
  ::unlink(tmp.c_str());
  if (::symlink(target.c_str(), tmp.c_str()) != 0) return fail(Error::fromErrno("symlink " + tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(Error::fromErrno("rename " + tmp, err));
  }
  return {};
}

// Our override is in place but what it replaced is unknown. The one safe guess
// is systemd-resolved's stub, when resolved is running: that is what the file
// links to on such systems. Otherwise the override stays and the log says so.
Status restoreUnknownResolver(const std::string& path, const linuxNetworkPaths& paths) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  auto content = readFile(path);
  if (!content || !content->starts_with(kResolvConfMarker)) return {};  // not ours (any more)
  if (!paths.resolvedStub.empty() && ::stat(paths.resolvedStub.c_str(), &st) == 0) {
    if (auto l = linkInPlace(paths.resolvedStub, path); !l) return l;
    logLine("restore dns: the resolver file's original is unknown; " + path + " now links to " + paths.resolvedStub +
            " (systemd-resolved)");
    return {};
  }
  logLine("restore dns: the resolver file's original is unknown and no systemd-resolved stub exists; " + path +
          " still names the tunnel's servers and must be fixed by hand");
  return {};
}

Status restoreResolver(const savedResolver& saved, const std::string& path, const linuxNetworkPaths& paths) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && saved.state == "link") {
    std::string target(4096, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n >= 0 && target.substr(0, static_cast<size_t>(n)) == saved.target) return {};  // already back
  }
  if (saved.state == "override") return restoreUnknownResolver(path, paths);
  if (!holdsOverride(path)) {
    logLine("restore dns: " + path + " was changed by another program since the override; left as it is");
    return {};
  }
  if (saved.state == "missing") {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::fromErrno("remove " + path, errno));
    return {};
  }
  if (saved.state == "file") return writeResolver(path, saved.content);
  // The override file took the link's place.
  return linkInPlace(saved.target, path);
}

Status overrideResolver(const savedResolver& saved, const std::string& path, const std::vector<std::string>& servers) {
  if (saved.state == "link" && ::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail(Error::fromErrno("remove " + path, errno));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(path.c_str()) != 0)
    return fail(Error::fromErrno("remove " + path, errno));  // never write through a link
  return writeResolver(path, overrideContent(servers));
}

// What the resolver path holds now, for the backup. Our own override is never
// taken for the original.
Expected<savedResolver> backupResolver(const std::string& path) {
  auto saved = readResolver(path);
  if (!saved) return saved;
  if (saved->state == "file" && saved->content.starts_with(kResolvConfMarker)) {
    logLine("dns: " + path + " already holds our override (an earlier restore did not finish); "
            "its original is unknown");
    saved->state = "override";
  }
  return saved;
}

// ---- systemd-resolved ----

// resolved on the bus, or nothing (no bus, or nobody owns resolved's name).
std::unique_ptr<Resolved> findResolved(const linuxNetworkPaths& paths) {
  auto c = connectResolved(paths.systemBus);
  if (!c || !(*c)->running()) return nullptr;
  return std::move(*c);
}

// Whether the index still names the link we configured; once the link is gone
// resolved has dropped its settings, and the index may belong to another.
bool sameLink(const resolvedLinkRecord& r) {
  char name[IF_NAMESIZE] = {};
  return ::if_indextoname(static_cast<unsigned>(r.ifindex), name) != nullptr && r.name == name;
}

Status revertResolved(const resolvedLinkRecord& r, const linuxNetworkPaths& paths) {
  if (!sameLink(r)) return {};
  auto c = connectResolved(paths.systemBus);
  if (!c) return std::unexpected(c.error());
  if (!(*c)->running()) {
    // It reads the link's settings back when it starts; the link goes with
    // the tunnel, which ends them.
    logLine("restore dns: systemd-resolved is not running; the settings of " + r.name + " go with the link");
    return {};
  }
  if (auto st = (*c)->revertLink(r.ifindex); !st) return st;
  logLine("dns: systemd-resolved's settings of " + r.name + " reverted");
  return {};
}

// ---- blocking IPv6 outside the tunnel ----

constexpr const char* kIPv6Table = "inet halvex_ipv6";

// One nft transaction each, so the table is never half there. With the local
// network shared, its IPv6 ranges pass first (one rule each: a set refuses
// overlapping intervals).
Status blockIPv6(const linuxNetworkPaths& paths, const std::vector<std::string>& lan = {}) {
  std::string drop;
  for (const auto& n : lan) drop += "ip6 daddr " + n + " accept; ";
  drop += "meta nfproto ipv6 oifname != \"lo\" oifname != \"utun*\" drop; ";
  std::string rules = std::string("add table ") + kIPv6Table + "; delete table " + kIPv6Table + "; table " + kIPv6Table +
                      " { chain output { type filter hook output priority 0; policy accept; " + drop +
                      "}; chain forward { type filter hook forward priority 0; policy accept; " + drop + "}; }";
  return run(paths.nft, {rules}).err;
}

Status unblockIPv6(const linuxNetworkPaths& paths) {
  RunResult r = run(paths.nft, {std::string("add table ") + kIPv6Table + "; delete table " + kIPv6Table});
  // Without the tool no table of ours can have been added.
  if (!r.ok() && r.err.error().sysErrno() == ENOENT) return {};
  return r.err;
}

// ---- the backup file ----

Expected<std::optional<linuxBackup>> loadBackup(const std::string& backupPath) {
  auto text = detail::readRecord(backupPath);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<linuxBackup>();
  auto backup = decodeLinuxBackup(**text);
  if (!backup) return fail(Error::wrap(backupPath, backup.error()));
  return std::optional<linuxBackup>(std::move(*backup));
}

// A backup that cannot be read as one: undo what can be known to be ours (the
// firewall table; a resolver file holding our marker) and report the parse
// error. The file stays for a look by hand until the next apply replaces it.
Status restoreWithoutBackup(const std::string& backupPath, const Error& why, const linuxNetworkPaths& paths) {
  logLine("network backup " + backupPath + " is unreadable (" + why.text() + "); restoring what is known to be ours");
  if (auto st = unblockIPv6(paths); !st) logLine("restore ipv6: " + st.error().text());
  if (auto st = restoreUnknownResolver(paths.resolvConf, paths); !st)
    logLine("restore dns in " + detail::quoteName(paths.resolvConf) + ": " + st.error().text());
  logLine("restore ipv6: per-interface disable_ipv6 values cannot be known; left as they are");
  return fail(why);
}

}  // namespace

bool resolverFileUsesStub(const std::string& path) {
  auto content = readFile(path);
  if (!content) return false;
  int stubs = 0;
  size_t pos = 0;
  while (pos < content->size()) {
    size_t end = content->find('\n', pos);
    if (end == std::string::npos) end = content->size();
    std::string line = trimSpace(std::string_view(*content).substr(pos, end - pos));
    pos = end + 1;
    if (!line.starts_with("nameserver") || line.size() == 10 || !std::isspace(static_cast<unsigned char>(line[10])))
      continue;
    std::string server = trimSpace(std::string_view(line).substr(10));
    server = server.substr(0, server.find_first_of(" \t#;"));
    if (server != "127.0.0.53" && server != "127.0.0.54") return false;
    ++stubs;
  }
  return stubs > 0;
}

Status linuxApplyNetwork(const std::vector<std::string>& dns, const std::string& backupPath,
                         const linuxNetworkPaths& paths, const std::string& link) {
  // Servers come from the control plane; anything but an address could inject
  // resolver options.
  std::vector<std::string> servers;
  for (const auto& s : dns) {
    if (validServer(s)) servers.push_back(s);
    else logLine("skip invalid dns server " + detail::quoteName(s));
  }

  // A backup left by a restore that did not finish (or by a crash) holds the
  // real originals: put them back first; whatever still cannot be put back
  // stays the original for this connection too.
  linuxBackup earlier;
  if (auto old = loadBackup(backupPath); !old || *old) {
    (void)linuxRestoreNetwork(backupPath, paths);
    if (auto left = loadBackup(backupPath); left && *left) earlier = std::move(**left);
  }

  linuxBackup backup;
  backup.ipv6Firewall = true;
  std::unique_ptr<Resolved> resolved;
  if (!link.empty() && !servers.empty()) resolved = findResolved(paths);
  // With resolved, the file is left to it while it sends names to the stub.
  bool overrideFile = !servers.empty();
  if (resolved) {
    unsigned ifindex = ::if_nametoindex(link.c_str());
    if (ifindex == 0) return fail(Error::fromErrno("dns: interface " + link, errno));
    backup.resolved = resolvedLinkRecord{static_cast<int>(ifindex), link};
    overrideFile = !resolverFileUsesStub(paths.resolvConf);
    if (overrideFile)
      logLine("dns: " + paths.resolvConf + " does not send names to systemd-resolved's stub; it gets the tunnel's "
              "servers as well");
  } else if (earlier.resolved) {
    backup.resolved = earlier.resolved;
  }
  if (overrideFile) {
    if (earlier.resolver) {
      backup.resolver = earlier.resolver;
    } else {
      auto saved = backupResolver(paths.resolvConf);
      if (!saved) return std::unexpected(saved.error());
      backup.resolver = std::move(*saved);
    }
  } else {
    if (servers.empty()) logLine("no dns servers for the tunnel; " + paths.resolvConf + " left as it is");
    backup.resolver = earlier.resolver;
  }
  backup.ipv6 = earlier.ipv6;

  // Nothing has been changed yet; after this the backup is on stable storage.
  if (auto st = detail::writeBackup(backupPath, encodeLinuxBackup(backup)); !st) return st;

  // From here a failure leaves the caller to restore from the backup.
  if (resolved) {
    if (auto st = resolved->setLink(backup.resolved->ifindex, servers); !st)
      return fail(Error::wrap("set the tunnel's dns in systemd-resolved", st.error()));
    logLine("dns: systemd-resolved sends every name to the tunnel's servers on " + link);
  }
  if (overrideFile && backup.resolver) {
    if (auto st = overrideResolver(*backup.resolver, paths.resolvConf, servers); !st)
      return fail(Error::wrap("set dns in " + detail::quoteName(paths.resolvConf), st.error()));
  }
  auto blocked = blockIPv6(paths);
  if (blocked) return {};
  logLine("block ipv6 with nftables: " + blocked.error().text() + "; switching IPv6 off per interface instead");
  // One nft transaction: nothing of this one is in place; a table an earlier
  // restore could not remove still may be.
  backup.ipv6Firewall = earlier.ipv6Firewall;

  // Without nft: the per-interface switches, saved before the first one changes.
  auto switches = readSwitches(paths);
  if (!switches) {
    logLine("disable ipv6: " + switches.error().text());
    return {};
  }
  for (const auto& [ifname, value] : *switches) backup.ipv6.emplace(ifname, value);  // earlier originals win
  if (auto st = detail::writeBackup(backupPath, encodeLinuxBackup(backup)); !st) {
    logLine("disable ipv6: " + st.error().text());
    return {};
  }
  for (const auto& [ifname, value] : *switches) {
    if (value != "0") continue;
    if (auto st = writeSwitch(paths, ifname, "1"); !st)
      logLine("disable ipv6 on " + detail::quoteName(ifname) + ": " + st.error().text());
  }
  return {};
}

Status linuxShareLanIPv6(bool on, const std::vector<std::string>& networks, const linuxNetworkPaths& paths) {
  // Only our table, only while it is there: never one that a restore removed.
  if (!run(paths.nft, {std::string("list table ") + kIPv6Table}).ok()) return {};
  std::vector<std::string> lan;
  if (on) {
    lan.assign(kLanRanges6.begin(), kLanRanges6.end());
    for (const auto& n : networks) {
      auto c = canonicalPrefix(n);
      // Only what cannot carry anything but a network into a rule.
      if (c && *c == n && isIPv6Prefix(n) && std::find(lan.begin(), lan.end(), n) == lan.end()) lan.push_back(n);
    }
  }
  return blockIPv6(paths, lan);
}

Status linuxRestoreNetwork(const std::string& backupPath, const linuxNetworkPaths& paths) {
  auto text = detail::readRecord(backupPath);
  if (!text) return std::unexpected(text.error());
  if (!*text) return {};
  auto decoded = decodeLinuxBackup(**text);
  if (!decoded) return restoreWithoutBackup(backupPath, Error::wrap(backupPath, decoded.error()), paths);
  const linuxBackup& backup = *decoded;

  // What could not be put back yet, kept for the next attempt.
  linuxBackup pending;
  if (backup.resolved) {
    if (auto st = revertResolved(*backup.resolved, paths); !st) {
      logLine("restore dns in systemd-resolved: " + st.error().text());
      pending.resolved = backup.resolved;
    }
  }
  if (backup.ipv6Firewall) {
    if (auto st = unblockIPv6(paths); !st) {
      logLine("restore ipv6: " + st.error().text());
      pending.ipv6Firewall = true;
    }
  }
  if (backup.resolver) {
    if (auto st = restoreResolver(*backup.resolver, paths.resolvConf, paths); !st) {
      logLine("restore dns in " + detail::quoteName(paths.resolvConf) + ": " + st.error().text());
      pending.resolver = backup.resolver;
    }
  }
  for (const auto& [ifname, value] : backup.ipv6) {
    auto st = writeSwitch(paths, ifname, value);
    if (st) continue;
    if (isNotExist(st.error())) {
      logLine("restore ipv6 on " + detail::quoteName(ifname) + ": interface no longer exists");
    } else {
      logLine("restore ipv6 on " + detail::quoteName(ifname) + ": " + st.error().text());
      pending.ipv6[ifname] = value;
    }
  }
  if (pending.empty()) return detail::removeBackup(backupPath);
  if (auto st = detail::writeBackup(backupPath, encodeLinuxBackup(pending)); !st)
    logLine("keep network backup: " + st.error().text());
  return fail("network settings not fully restored; " + backupPath + " is kept for the next attempt");
}

namespace {

// resolved's side of the watch: the link's settings put back when someone
// changed them, and set when resolved started after the connect.
Expected<bool> reassertResolved(const std::vector<std::string>& servers, const std::string& backupPath,
                                const linuxNetworkPaths& paths, const std::string& link, bool& viaResolved) {
  viaResolved = false;
  auto resolved = findResolved(paths);
  if (!resolved) return false;
  unsigned ifindex = ::if_nametoindex(link.c_str());
  if (ifindex == 0) return false;  // the tunnel is on its way down
  viaResolved = true;
  auto loaded = loadBackup(backupPath);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return false;  // restored meanwhile: nothing to keep up
  bool known = (*loaded)->resolved && (*loaded)->resolved->ifindex == static_cast<int>(ifindex) &&
               (*loaded)->resolved->name == link;
  if (known) {
    auto now = resolved->readLink(static_cast<int>(ifindex));
    if (now && *now == tunnelLinkDNS(servers)) return false;
  } else {
    linuxBackup backup = std::move(**loaded);
    backup.resolved = resolvedLinkRecord{static_cast<int>(ifindex), link};
    if (auto w = detail::writeBackup(backupPath, encodeLinuxBackup(backup)); !w) return std::unexpected(w.error());
  }
  if (auto st = resolved->setLink(static_cast<int>(ifindex), servers); !st)
    return fail(Error::wrap("set the tunnel's dns in systemd-resolved", st.error()));
  logLine(std::string("dns: systemd-resolved ") + (known ? "lost" : "started without") + " the tunnel's servers on " +
          link + "; they are back");
  return true;
}

}  // namespace

Expected<bool> linuxReassertNetwork(const std::vector<std::string>& dns, const std::string& backupPath,
                                    const linuxNetworkPaths& paths, const std::string& link) {
  std::vector<std::string> servers;
  for (const auto& s : dns)
    if (validServer(s)) servers.push_back(s);
  if (servers.empty()) return false;  // apply left the resolver alone
  bool fixed = false, viaResolved = false;
  if (!link.empty()) {
    auto r = reassertResolved(servers, backupPath, paths, link, viaResolved);
    if (!r) return r;
    fixed = *r;
    // A file that sends names to resolved is resolved's to keep.
    if (viaResolved && resolverFileUsesStub(paths.resolvConf)) return fixed;
  }
  const std::string want = overrideContent(servers);
  struct stat st {};
  if (::lstat(paths.resolvConf.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (auto now = readFile(paths.resolvConf); now && *now == want) return fixed;
  }

  auto saved = readResolver(paths.resolvConf);
  if (!saved) return std::unexpected(saved.error());
  // Removed, most likely on the way to a new file or link: that one is the
  // change to act on (a missing file sends no query anywhere meanwhile).
  if (saved->state == "missing") return fixed;
  // What the other program wrote is now the setting to come back on
  // disconnect, unless it is (a changed copy of) our own override.
  bool ours = saved->state == "file" && saved->content.starts_with(kResolvConfMarker);
  // An empty file is most likely a rewrite caught half-way; never an original.
  bool transient = saved->state == "file" && saved->content.empty();
  if (!ours && !transient) {
    auto loaded = loadBackup(backupPath);
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded) return fixed;  // restored meanwhile
    // No override of ours to keep up, unless resolved is ours and the file
    // bypasses it now.
    if (!(*loaded)->resolver && !viaResolved) return fixed;
    linuxBackup backup = std::move(**loaded);
    backup.resolver = *saved;
    if (auto w = detail::writeBackup(backupPath, encodeLinuxBackup(backup)); !w) return std::unexpected(w.error());
  }
  if (auto o = overrideResolver(*saved, paths.resolvConf, servers); !o) return std::unexpected(o.error());
  logLine("dns: " + paths.resolvConf + " was rewritten by another program while connected; the tunnel's servers are back" +
          (ours || transient ? "" : " (the new content comes back on disconnect)"));
  return true;
}

}  // namespace halvex::tunnel
