/*
 * Chooses the macOS or Linux backend for applying and restoring the network settings, and holds
 * the helpers that the tunnel's backends share. The helpers write, read and remove the records
 * that make a repair after a crash possible, and take a reference on pf. A record is replaced as a
 * whole and read without following a link, and a missing one is told apart from one that cannot be
 * read.
 */
#include "tunnel/network.h"

#include "tunnel/lan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cstring>
#include <sstream>

#include "base/files.h"
#include "base/os.h"
#include "base/text.h"
#include "tunnel/exec.h"
#include "tunnel/network_common.h"

namespace halvex::tunnel {

Status applyNetwork(const std::string& link, const std::vector<std::string>& dns, const std::string& backupPath) {
  return runningOnMacOS() ? darwinApplyNetwork(dns, backupPath) : linuxApplyNetwork(dns, backupPath, {}, link);
}

Status RestoreNetwork(const std::string& backupPath) {
  return runningOnMacOS() ? darwinRestoreNetwork(backupPath) : linuxRestoreNetwork(backupPath);
}

Status shareLanIPv6(bool on) {
  // macOS switches IPv6 off per service instead: nothing to widen there.
  if (runningOnMacOS()) return {};
  std::vector<std::string> v6;
  // The networks are read anew on each call, with on false as well; IPv4 ones are dropped because
  // the block concerns IPv6 only.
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
    // Other control characters become two hex digits, so 0x1B gives \x1b. Bytes from 0x80 up are
    // copied unchanged, which keeps UTF-8 text readable.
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

// A file that is already gone is an error here.
Status removeBackup(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(Error::fromErrno("remove " + path, errno));
  return {};
}

// An empty optional means there is no file; an error means there may be one that could not be
// read.
Expected<std::optional<std::string>> readRecord(const std::string& path) {
  auto text = readFileNoFollow(path);
  if (text) return std::optional<std::string>(std::move(*text));
  if (isNotExist(text.error())) return std::optional<std::string>();
  return std::unexpected(text.error());
}

std::string besideBackup(const std::string& backupPath, const char* name) {
  // "/a/b.json" gives a file in "/a"; a path without a slash gives one in the current directory.
  auto slash = backupPath.rfind('/');
  return joinPath(slash == std::string::npos ? "." : backupPath.substr(0, slash), name);
}

Expected<std::string> pfEnableReference() {
  RunResult e = run("pfctl", {"-E"});
  if (!e.ok()) return std::unexpected(e.err.error());
  std::string token;
  std::istringstream lines(e.output);
  for (std::string line; std::getline(lines, line);) {
    auto p = line.find("Token : ");
    if (p == std::string::npos) continue;
    std::string tok = trimSpace(line.substr(p + 8));
    bool digits = !tok.empty();
    for (char c : tok) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    // If several lines carry a token the last one counts. With none the result is an empty string,
    // not an error.
    if (digits) token = tok;
  }
  return token;
}

}  // namespace detail
}  // namespace halvex::tunnel
