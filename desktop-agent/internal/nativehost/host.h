#pragma once
// The browser bridge: a native-messaging host that relays an extension's
// control-protocol requests to the agent's socket and answers OPEN_HALVEX
// itself. Messages on both sides of the browser channel are a 4-byte
// little-endian length followed by that many bytes of JSON.
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "protocol/protocol.h"

namespace halvex::nativehost {

// Largest message body either way: the browser never sends more and takes
// no more from a host.
inline constexpr uint32_t kMaxMessage = 1024 * 1024;

// Serves the channel until its input ends: success at end of input at a
// message boundary (or right after a length), the error otherwise. Only framed
// messages are ever written to outFd.
Status Run(int inFd, int outFd, const std::string& socketPath, const std::string& websiteUrl);

// One message body; nullopt at end of input.
Expected<std::optional<std::string>> read(int fd);

// Encodes the response and writes it as one framed message; one over
// kMaxMessage goes as {"type":"ERROR","error":"answer too large"} instead.
Status write(int fd, const protocol::Response& r);

// Relays one request over a connection of its own; every failure becomes an
// ERROR reply.
protocol::Response forward(const std::string& socketPath, const std::string& type, const std::string& location);

// Opens the address with the desktop's opener ("open" on macOS, "xdg-open"
// elsewhere) and waits for it; "exit status N" when it fails.
Status openURL(const std::string& url);

}  // namespace halvex::nativehost
