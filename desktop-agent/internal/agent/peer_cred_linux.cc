/*
 * Reads the peer's uid and gid from the socket through SO_PEERCRED; its pid is left out.
 */
#include <sys/socket.h>

#include <cerrno>

#include "agent/peer_access.h"

namespace halvex::agent {

Expected<PeerCredentials> peerCredentials(int fd) {
  ucred c{};
  socklen_t len = sizeof c;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &len) != 0) return fail(Error::fromErrno("SO_PEERCRED", errno));
  return PeerCredentials{c.uid, c.gid};
}

}  // namespace halvex::agent
