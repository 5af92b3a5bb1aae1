// Runs the host the way the agent program's native-host mode does: standard
// input and output, the socket from HALVEX_SOCKET. Lets the tests drive the
// host as a real process when the agent program is not part of the build.
#include <cstdlib>
#include <string>

#include "base/log.h"
#include "nativehost/host.h"

int main() {
  const char* socket = std::getenv("HALVEX_SOCKET");
  std::string socketPath = socket && *socket ? socket : "/var/run/halvex-vpn.sock";
  auto st = halvex::nativehost::Run(0, 1, socketPath, HALVEX_WEBSITE_URL);
  if (!st) {
    halvex::logLine(st.error().text());
    return 1;
  }
  return 0;
}
