#pragma once
#include <memory>

#include "halvex/wg/bind.h"

namespace halvex::wg {

// IPv4 + IPv6 UDP sockets on one port, one system call per datagram: portable
// to any POSIX system. The default binding on macOS; on Linux the batched
// binding is the default and this one serves tests.
std::unique_ptr<Bind> makePosixBind();

}  // namespace halvex::wg
