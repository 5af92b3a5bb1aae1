/*
 * Asks the kernel through getpeereid() for the peer's effective ids; a failure carries errno.
 */
#include <unistd.h>

#include <cerrno>

#include "agent/peer_access.h"

namespace halvex::agent {

Expected<PeerCredentials> peerCredentials(int fd) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return fail(Error::fromErrno("getpeereid", errno));
  return PeerCredentials{uid, gid};
}

}  // namespace halvex::agent
