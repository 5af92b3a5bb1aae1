#pragma once
#include <memory>

#include "halvex/wg/bind.h"

namespace halvex::wg {

// IPv4 + IPv6 UDP sockets on one port.
std::unique_ptr<Bind> makeDefaultBind();

}  // namespace halvex::wg
