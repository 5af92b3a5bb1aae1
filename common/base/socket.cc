/*
 * Sets socket options whose names differ by system, with the branch chosen at build time.
 * guardSocket goes through pinToInterface on macOS and sets the mark itself where SO_MARK exists.
 * The two report failure differently: pinToInterface returns -1 and leaves errno, guardSocket
 * returns the errno value.
 */
#include "base/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>

namespace halvex {

bool noSigPipe([[maybe_unused]] int fd) {
#if defined(__APPLE__)
  const int one = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) == 0;
#else
  return true;
#endif
}

int pinToInterface(int fd, int family, unsigned ifindex) {
#if defined(__APPLE__)
  // Any family other than AF_INET6 gets the IPv4 option.
  if (family == AF_INET6) return ::setsockopt(fd, IPPROTO_IPV6, IPV6_BOUND_IF, &ifindex, sizeof ifindex);
  return ::setsockopt(fd, IPPROTO_IP, IP_BOUND_IF, &ifindex, sizeof ifindex);
#elif defined(__linux__)
  // The index in network byte order.
  const uint32_t be = htonl(ifindex);
  if (family == AF_INET6) return ::setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_IF, &be, sizeof be);
  return ::setsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, &be, sizeof be);
#else
  (void)fd, (void)family, (void)ifindex;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

int guardSocket([[maybe_unused]] int fd, [[maybe_unused]] int family, [[maybe_unused]] uint32_t mark,
                [[maybe_unused]] unsigned ifindex) {
#if defined(__APPLE__)
  if (ifindex == 0) return 0;
  return pinToInterface(fd, family, ifindex) == 0 ? 0 : errno;
#elif defined(SO_MARK)
  // Returns before fd is touched, so a zero mark succeeds even with a descriptor of -1.
  if (mark == 0) return 0;
  return ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0 ? 0 : errno;
#else
  return mark == 0 && ifindex == 0 ? 0 : EOPNOTSUPP;
#endif
}

}  // namespace halvex
