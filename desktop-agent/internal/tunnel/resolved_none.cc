// Systems without systemd-resolved (macOS): there is no bus to reach.
#include "tunnel/resolved.h"

namespace halvex::tunnel {

Expected<std::unique_ptr<Resolved>> connectResolved(const std::string&) {
  return fail("systemd-resolved exists on Linux only");
}

resolvedLinkDNS tunnelLinkDNS(const std::vector<std::string>& servers) { return {servers, {"~."}, true}; }

}  // namespace halvex::tunnel
