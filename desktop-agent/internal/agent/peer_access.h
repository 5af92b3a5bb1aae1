#pragma once
// Who may use the control socket. The socket file is open to every local
// account; each connection is then checked against the credentials the kernel
// recorded when the peer connected, which the peer cannot forge.
#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace halvex::agent {

struct PeerCredentials {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The peer of a connected Unix stream socket: SO_PEERCRED on Linux,
// getpeereid on macOS (peer_cred_*.cc).
Expected<PeerCredentials> peerCredentials(int fd);

struct PeerPolicy {
  // UID_MIN and UID_MAX are read from here at each check; absent or unset,
  // 1000 and 60000.
  std::string loginDefs = "/etc/login.defs";
  // Members of this group (as the group database says at the moment of the
  // check) are served whatever their uid.
  std::string groupName = "halvex-vpn";
  // Further groups whose members are served (macOS: "staff", every local user).
  std::vector<gid_t> groups;
};

struct UidRange {
  uid_t min = 1000;
  uid_t max = 60000;
};

// UID_MIN / UID_MAX of a login.defs text; a missing, malformed or inverted
// value keeps the default.
UidRange uidRangeOf(const std::string& loginDefs);

// Is the account a member of the group (as its primary group or listed in
// it), as the databases say now?
bool memberOfGroup(uid_t uid, const std::string& groupName);

// Root, an ordinary account (UID_MIN..UID_MAX) or a member of one of the
// policy's groups: served. Anyone else: the reason, "permission denied: ...".
Status admitPeer(const PeerCredentials& peer, const PeerPolicy& policy);

}  // namespace halvex::agent
