#pragma once
// Socket options that Linux and macOS spell differently.
#include <sys/socket.h>

#include <cstdint>

namespace halvex {

// A peer that hung up must not end the process with SIGPIPE. Linux says so
// per send (kSendNoSignal in send's flags); macOS per socket (noSigPipe),
// which every release of it honours. Callers do both; each is a no-op where
// the other one is the system's way.
#if defined(__APPLE__)
inline constexpr int kSendNoSignal = 0;
#else
inline constexpr int kSendNoSignal = MSG_NOSIGNAL;
#endif
// SO_NOSIGPIPE on macOS; true and nothing elsewhere. False with errno.
bool noSigPipe(int fd);

// Pins a socket's outgoing datagrams to one interface; 0 lifts the pin.
// IP_BOUND_IF / IPV6_BOUND_IF on macOS; IP_UNICAST_IF / IPV6_UNICAST_IF on
// Linux. 0, or -1 with errno.
int pinToInterface(int fd, int family, unsigned ifindex);

// Leads one socket around our own tunnel the way the route guard does on this
// system: Linux marks it (SO_MARK; routing rules send that mark by the main
// table) and does not use ifindex; macOS, which has no marks, pins it to the
// physical interface (IP_BOUND_IF / IPV6_BOUND_IF by family) and does not use
// mark. 0 asks for nothing. Returns 0 or the errno of the option that failed.
int guardSocket(int fd, int family, uint32_t mark, unsigned ifindex);

}  // namespace halvex
