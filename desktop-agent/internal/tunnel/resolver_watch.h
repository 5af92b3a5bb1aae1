#pragma once
// While connected, another program (a DHCP client renewing its lease, a
// network manager) may rewrite the resolver settings and send names past the
// tunnel. A watch puts the tunnel's servers back whenever that happens, on a
// thread of its own, until it is destroyed (before the restore on Down).
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tunnel/network.h"

namespace halvex::tunnel {

class NetworkWatch {
 public:
  virtual ~NetworkWatch() = default;  // stops and joins the thread
};

// The watch of the running OS: systemd-resolved's settings of the tunnel's link
// and the resolver file on Linux, networksetup on macOS.
std::unique_ptr<NetworkWatch> watchNetwork(const std::string& link, const std::vector<std::string>& dns,
                                           const std::string& backupPath);

// Linux: reacts to changes of the resolver file at once (inotify on its
// directory, so files renamed over it are seen, and on the file itself, for
// writes in place) and rechecks every `recheck` (resolved's settings, and in
// case a change slipped by).
std::unique_ptr<NetworkWatch> watchLinuxResolver(const std::vector<std::string>& dns, const std::string& backupPath,
                                                 const linuxNetworkPaths& paths = {},
                                                 std::chrono::milliseconds recheck = std::chrono::seconds(5),
                                                 const std::string& link = "");

// macOS: no change notification through networksetup; checks every `interval`.
std::unique_ptr<NetworkWatch> watchDarwinDNS(const std::vector<std::string>& dns,
                                             std::chrono::milliseconds interval = std::chrono::seconds(10));

}  // namespace halvex::tunnel
