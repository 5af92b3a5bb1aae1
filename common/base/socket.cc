#include "base/socket.h"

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

int guardSocket([[maybe_unused]] int fd, [[maybe_unused]] int family, [[maybe_unused]] uint32_t mark,
                [[maybe_unused]] unsigned ifindex) {
#if defined(__APPLE__)
  if (ifindex == 0) return 0;
  const int r = family == AF_INET6 ? ::setsockopt(fd, IPPROTO_IPV6, IPV6_BOUND_IF, &ifindex, sizeof ifindex)
                                   : ::setsockopt(fd, IPPROTO_IP, IP_BOUND_IF, &ifindex, sizeof ifindex);
  return r == 0 ? 0 : errno;
#elif defined(SO_MARK)
  if (mark == 0) return 0;
  return ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0 ? 0 : errno;
#else
  return mark == 0 && ifindex == 0 ? 0 : EOPNOTSUPP;
#endif
}

}  // namespace halvex
