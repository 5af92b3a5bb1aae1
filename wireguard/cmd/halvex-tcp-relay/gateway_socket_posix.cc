// The gateway socket with one system call per datagram: any POSIX system.
#include <sys/socket.h>

#include <cerrno>

#include "gateway_socket.h"

namespace halvex::relay {

void prepareGatewaySocket(int) {}

Sent sendDatagrams(int fd, std::span<const std::span<const uint8_t>> datagrams) {
  Sent s;
  for (const auto& d : datagrams) {
    if (::send(fd, d.data(), d.size(), 0) >= 0) {
      ++s.sent;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == ECONNREFUSED ||
               errno == EINTR || errno == EMSGSIZE) {
      ++s.dropped;
    } else {
      s.error = errno;
      break;
    }
  }
  return s;
}

int receiveDatagrams(int fd, std::span<uint8_t> buf, std::vector<std::span<const uint8_t>>& out) {
  // Packed one after the other while room for the largest remains.
  size_t off = 0;
  while (buf.size() - off >= kSlot) {
    const ssize_t r = ::recv(fd, buf.data() + off, kSlot, 0);
    if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : errno;
    out.emplace_back(buf.data() + off, static_cast<size_t>(r));
    off += static_cast<size_t>(r);
  }
  return 0;
}

}  // namespace halvex::relay
