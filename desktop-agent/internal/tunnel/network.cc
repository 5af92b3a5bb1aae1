#include "tunnel/network.h"

#include "tunnel/lan.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "tunnel/network_common.h"

namespace halvex::tunnel {
namespace {

bool runningOnDarwin() {
  static const bool darwin = [] {
    struct utsname u {};
    return ::uname(&u) == 0 && std::strcmp(u.sysname, "Darwin") == 0;
  }();
  return darwin;
}

}  // namespace

Status applyNetwork(const std::string& link, const std::vector<std::string>& dns, const std::string& backupPath) {
  return runningOnDarwin() ? darwinApplyNetwork(dns, backupPath) : linuxApplyNetwork(dns, backupPath, {}, link);
}

Status RestoreNetwork(const std::string& backupPath) {
  return runningOnDarwin() ? darwinRestoreNetwork(backupPath) : linuxRestoreNetwork(backupPath);
}

Status shareLanIPv6(bool on) {
  // macOS switches IPv6 off per service instead: nothing to widen there.
  if (runningOnDarwin()) return {};
  std::vector<std::string> v6;
  for (const auto& n : attachedNetworks())
    if (isIPv6Prefix(n)) v6.push_back(n);
  return linuxShareLanIPv6(on, v6);
}

namespace detail {

std::string quoteName(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

Status writeBackup(const std::string& path, const std::string& data) {
  // Through a new file and a rename: whatever sits at the path (a link planted
  // there included) is replaced, never written through or chmod-ed.
  return writeFileAtomic(path, data, 0600);
}

Status removeBackup(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(Error::fromErrno("remove " + path, errno));
  return {};
}

}  // namespace detail
}  // namespace halvex::tunnel
