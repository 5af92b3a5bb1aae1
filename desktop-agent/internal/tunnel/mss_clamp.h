#pragma once
// TCP's segments held to what the path carries, while the tunnel's MTU alone
// cannot do it: for containers and virtual machines routed through the host
// (their own MTU is the LAN's) and on a path too narrow even for a 1280-byte
// tunnel. Every SYN and SYN-ACK through the tunnel's interface, either way,
// sent, received or forwarded, has its MSS option lowered to the limit.
// Linux: an nftables table of ours ("inet halvex_mss"); macOS: pf's scrub
// max-mss in an anchor of ours. A record beside the network backup is written
// before the rules go in and removed after them, so a start after a crash
// removes what is left (RestoreMssClamp).
#include <memory>
#include <string>

#include "base/error.h"

namespace halvex::tunnel {

class MssClamp {
 public:
  virtual ~MssClamp() = default;
  // Replaces the limits as a whole (IPv4, IPv6); on failure the earlier ones stay.
  virtual Status apply(int mss4, int mss6) = 0;
  // Removes rules and record; nothing in place is no error.
  virtual void remove() = 0;
};

std::unique_ptr<MssClamp> linuxMssClamp(std::string ifname, std::string recordPath, std::string nft = "nft");
std::unique_ptr<MssClamp> darwinMssClamp(std::string ifname, std::string recordPath);

// The texts given to nft and pfctl -f; the interface name and limits are checked before they get here.
std::string nftMssRuleset(const std::string& ifname, int mss4, int mss6);
std::string pfMssRuleset(const std::string& ifname, int mss4, int mss6);

// Next to the network backup, so the start-up restore finds it.
std::string mssClampRecordPath(const std::string& backupPath);

// Start-up repair: removes the rules a crash left, as the record says. No
// record: nothing to do.
Status RestoreMssClamp(const std::string& backupPath, const std::string& nft = "nft");

}  // namespace halvex::tunnel
