#pragma once
// The relay's UDP socket towards the WireGuard gateway, in batches. On Linux
// many datagrams go in one system call each way, and runs of them travel as
// one joined message where the kernel offers it (a gateway on the same host
// then sees the run whole); elsewhere it is one call per datagram.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace halvex::relay {

// Room for the largest datagram, or for one run the kernel joined.
inline constexpr size_t kSlot = 65536;

// Asks for joined runs on a connected UDP socket; without them it works the same.
void prepareGatewaySocket(int fd);

struct Sent {
  size_t sent = 0;     // datagrams the kernel took
  size_t dropped = 0;  // refused (a full buffer, no gateway listening): lost, as on the network
  int error = 0;       // errno of a failure that is not one of those, after which nothing more was tried
};
// Sends the datagrams in order.
Sent sendDatagrams(int fd, std::span<const std::span<const uint8_t>> datagrams);

// Receives what waits into buf (`slots` x kSlot bytes) and appends each
// datagram to `out` (pointing into buf). Returns 0, or the errno of a failure
// (EAGAIN is not one: it just means nothing waited).
int receiveDatagrams(int fd, std::span<uint8_t> buf, std::vector<std::span<const uint8_t>>& out);

}  // namespace halvex::relay
