#pragma once
// While the tunnel is up the host resolves names through the tunnel's DNS servers
// and uses no IPv6 outside it. applyNetwork saves what it is about to change in a
// backup file, which reaches stable storage before the first change, then makes
// the changes; RestoreNetwork puts everything back from that file and removes it.
// The file's presence means settings may still be overridden, so the agent calls
// RestoreNetwork at start to repair what a crash or power cut left behind.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tunnel/parse.h"

namespace halvex::tunnel {

// Both use the backend of the running OS: uname "Darwin" selects networksetup,
// anything else the Linux backend. applyNetwork fails only before its first
// change (listing or backup write); per-interface or per-service failures are
// logged; a backup left from an earlier run is restored first, and what it still
// holds stays the original. RestoreNetwork: a missing file is success and
// changes nothing; the file is removed only once everything is back, and what
// could not be put back stays in it for the next call (reported as an error).
// A file that cannot be parsed is reported and left in place; on Linux what is
// known to be ours (the firewall table, a resolver file with our marker) is
// undone all the same.
// `link` is the tunnel's interface (systemd-resolved's per-link settings).
Status applyNetwork(const std::string& link, const std::vector<std::string>& dns, const std::string& backupPath);
Status RestoreNetwork(const std::string& backupPath);
// Local network sharing: the block of IPv6 outside the tunnel lets the local
// IPv6 ranges (lan.h) and the host's attached IPv6 networks through (on), or
// nothing again (off). Only where the block is an nftables table of ours that
// is in place; otherwise nothing changes.
Status shareLanIPv6(bool on);

// ---- macOS: networksetup on every enabled network service ----

// The content of the backup file. A service is present in a map only if reading
// that setting succeeded; an empty DNS list means no manually set servers.
struct networkBackup {
  std::map<std::string, std::vector<std::string>> DNS;
  std::map<std::string, ipv6Setting> IPv6;
  bool operator==(const networkBackup&) const = default;
};

// Compact JSON, "dns" before "ipv6", services in byte order, null for no servers,
// "mode" always written and "address"/"router"/"prefix" only when not empty.
std::string encodeBackup(const networkBackup& b);
Expected<networkBackup> decodeBackup(std::string_view text);

Status darwinApplyNetwork(const std::vector<std::string>& dns, const std::string& backupPath);
Status darwinRestoreNetwork(const std::string& backupPath);

// ---- Linux: systemd-resolved or the resolver file, and an nftables table blocking IPv6 ----

// Where the backend reads and writes; tests point these at temporary files, a
// fake nft and a bus of their own.
struct linuxNetworkPaths {
  std::string resolvConf = "/etc/resolv.conf";
  // The D-Bus address systemd-resolved is asked on; empty: the system bus.
  std::string systemBus;
  std::string ipv6Conf = "/proc/sys/net/ipv6/conf";  // <ipv6Conf>/<interface>/disable_ipv6, without nft
  std::string nft = "nft";
  // Where the resolver file points when its original is unknown, if it exists.
  std::string resolvedStub = "/run/systemd/resolve/stub-resolv.conf";
};

// With a tunnel link and systemd-resolved on the bus, the link gets the
// servers and "~." (the resolver file is left alone while it sends names to
// resolved's stub, and overridden as well otherwise); without, the resolver
// file is overridden. Fails, after the backup is written, when the tunnel's DNS
// cannot be put in place: the caller restores.
Status linuxApplyNetwork(const std::vector<std::string>& dns, const std::string& backupPath,
                         const linuxNetworkPaths& paths = {}, const std::string& link = "");
Status linuxRestoreNetwork(const std::string& backupPath, const linuxNetworkPaths& paths = {});
// networks: the attached IPv6 networks (canonical prefixes) let through besides the ranges.
Status linuxShareLanIPv6(bool on, const std::vector<std::string>& networks, const linuxNetworkPaths& paths = {});

// While connected: puts the tunnel's servers back when another program changed
// them; true when something had to be put back. On Linux a resolver file that
// another program wrote becomes the content restored on disconnect.
Expected<bool> linuxReassertNetwork(const std::vector<std::string>& dns, const std::string& backupPath,
                                    const linuxNetworkPaths& paths = {}, const std::string& link = "");
Expected<bool> darwinReassertNetwork(const std::vector<std::string>& dns);

// Whether the resolver file sends every query to systemd-resolved's stub
// listener (127.0.0.53 or 127.0.0.54 only), following links.
bool resolverFileUsesStub(const std::string& path);

// First line of the resolver file while the override is in place.
inline constexpr std::string_view kResolvConfMarker =
    "# Written by Halvex VPN while connected; the previous file comes back on disconnect.\n";

}  // namespace halvex::tunnel
