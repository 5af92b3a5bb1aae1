// Linux backend: the tunnel's DNS servers go into the resolver file and IPv6 is
// switched off per interface through net.ipv6.conf.<if>.disable_ipv6.
//
// Decisions:
// - The resolver file is rewritten in place (truncate and write), never renamed
//   over: inside containers and network namespaces it is a bind mount. When it
//   is a symbolic link (resolved, NetworkManager, resolvconf) the link itself is
//   replaced by a regular file, so the daemon behind it cannot overwrite the
//   tunnel's servers, and the link is put back on restore.
// - "all" and "default" are never written: writing "all" overwrites every
//   interface's own value, and "default" would leave interfaces created while
//   connected without IPv6 after the restore. Loopback stays as it is (its
//   traffic never leaves the host), and so do our own tunnel interfaces (utun*),
//   whose IPv6 routes are the tunnel's leak protection.
// - Restore puts the resolver file back only while it still holds our override
//   (or is empty or missing, as a crash mid-write can leave it); a file another
//   program wrote since then is newer than our copy and is left alone (logged).
//   An interface that vanished before the restore is logged and skipped.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <utility>

#include "base/files.h"
#include "base/log.h"
#include "json/json.h"
#include "tunnel/network.h"
#include "tunnel/network_common.h"

namespace halvex::tunnel {
namespace {

// What the resolver path was before the override.
struct savedResolver {
  std::string state;    // "file", "link" or "missing"
  std::string content;  // the bytes read (through the link for "link")
  std::string target;   // the link's target, for "link"
};

struct linuxBackup {
  std::optional<savedResolver> resolver;        // absent: the resolver is not overridden
  std::map<std::string, std::string> ipv6;      // interface -> previous disable_ipv6
};

// ---- backup file format ----
//
// One compact JSON object, mode 0600, members in name order:
//   {"disableIPv6":{"eth0":"0","wlan0":"1"},
//    "resolvConf":{"content":"nameserver 192.168.1.1\n","state":"file"}}
// "disableIPv6": interface name -> its disable_ipv6 text before the override
//   (every interface we may change, whether it was on or off).
// "resolvConf": absent when the resolver is left alone (no usable servers);
//   "state" is "file" (a regular file, rewritten in place), "link" (a symbolic
//   link, replaced by a file) or "missing"; "content" holds the previous bytes
//   and "target" the link's target. Bytes that are not valid UTF-8 are written
//   as "contentHex"/"targetHex" (lowercase hex) instead, so restore is exact.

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
  w.beginObject().key("disableIPv6").beginObject();
  for (const auto& [ifname, value] : b.ipv6) w.key(ifname).string(value);
  w.endObject();
  if (b.resolver) {
    w.key("resolvConf").beginObject();
    writeBytes(w, "content", b.resolver->content);
    w.key("state").string(b.resolver->state);
    if (b.resolver->state == "link") writeBytes(w, "target", b.resolver->target);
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
  if (r.state != "file" && r.state != "link" && r.state != "missing")
    return fail("unknown resolver state " + detail::quoteName(r.state));
  if (r.state == "link" && r.target.empty()) return fail("resolver link without a target");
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
                                    json::recordField("resolvConf", b.resolver, &decodeResolver)});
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

Status restoreResolver(const savedResolver& saved, const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && saved.state == "link") {
    std::string target(4096, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n >= 0 && target.substr(0, static_cast<size_t>(n)) == saved.target) return {};  // already back
  }
  if (!holdsOverride(path)) {
    logLine("restore dns: " + path + " was changed by another program since the override; left as it is");
    return {};
  }
  if (saved.state == "missing") {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::fromErrno("remove " + path, errno));
    return {};
  }
  if (saved.state == "file") return writeResolver(path, saved.content);
  // The override file took the link's place; a link made aside and renamed over
  // it never leaves the path missing.
  std::string tmp = path + ".halvex-restore";
  ::unlink(tmp.c_str());
  if (::symlink(saved.target.c_str(), tmp.c_str()) != 0) return fail(Error::fromErrno("symlink " + tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(Error::fromErrno("rename " + tmp, err));
  }
  return {};
}

Status overrideResolver(const savedResolver& saved, const std::string& path, const std::vector<std::string>& servers) {
  std::string content(kResolvConfMarker);
  for (const auto& s : servers) content += "nameserver " + s + "\n";
  if (saved.state == "link" && ::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail(Error::fromErrno("remove " + path, errno));
  return writeResolver(path, content);
}

}  // namespace

Status linuxApplyNetwork(const std::vector<std::string>& dns, const std::string& backupPath,
                         const linuxNetworkPaths& paths) {
  // Servers come from the control plane; anything but an address could inject
  // resolver options.
  std::vector<std::string> servers;
  for (const auto& s : dns) {
    if (validServer(s)) servers.push_back(s);
    else logLine("skip invalid dns server " + detail::quoteName(s));
  }

  linuxBackup backup;
  if (!servers.empty()) {
    auto saved = readResolver(paths.resolvConf);
    if (!saved) return std::unexpected(saved.error());
    backup.resolver = std::move(*saved);
  } else {
    logLine("no dns servers for the tunnel; " + paths.resolvConf + " left as it is");
  }
  auto switches = readSwitches(paths);
  if (!switches) return std::unexpected(switches.error());
  backup.ipv6 = std::move(*switches);

  // Nothing has been changed yet; after this the backup is on stable storage.
  if (auto st = detail::writeBackup(backupPath, encodeLinuxBackup(backup)); !st) return st;

  if (backup.resolver) {
    if (auto st = overrideResolver(*backup.resolver, paths.resolvConf, servers); !st)
      logLine("set dns in " + detail::quoteName(paths.resolvConf) + ": " + st.error().text());
  }
  for (const auto& [ifname, value] : backup.ipv6) {
    if (value != "0") continue;
    if (auto st = writeSwitch(paths, ifname, "1"); !st)
      logLine("disable ipv6 on " + detail::quoteName(ifname) + ": " + st.error().text());
  }
  return {};
}

Status linuxRestoreNetwork(const std::string& backupPath, const linuxNetworkPaths& paths) {
  auto text = readFile(backupPath);
  if (!text) {
    if (isNotExist(text.error())) return {};
    return std::unexpected(text.error());
  }
  auto backup = decodeLinuxBackup(*text);
  if (!backup) return fail(Error::wrap(backupPath, backup.error()));

  if (backup->resolver) {
    if (auto st = restoreResolver(*backup->resolver, paths.resolvConf); !st)
      logLine("restore dns in " + detail::quoteName(paths.resolvConf) + ": " + st.error().text());
  }
  for (const auto& [ifname, value] : backup->ipv6) {
    auto st = writeSwitch(paths, ifname, value);
    if (st) continue;
    if (isNotExist(st.error())) logLine("restore ipv6 on " + detail::quoteName(ifname) + ": interface no longer exists");
    else logLine("restore ipv6 on " + detail::quoteName(ifname) + ": " + st.error().text());
  }
  return detail::removeBackup(backupPath);
}

}  // namespace halvex::tunnel
