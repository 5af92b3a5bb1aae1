#pragma once
// The sandbox's control plane (location list and peer hand-out for one
// WireGuard gateway) and its public-IP echo service, as httplib routes.
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "gateway.h"
#include "peers.h"

namespace httplib {
class Server;
}

namespace halvex::sandbox {

struct Location {
  std::string id;
  std::string country;
  std::string name;
  std::string city;       // defaults to name
  std::string gatewayId;  // defaults to "gw-<id>-1" in lower case
};

// {"locations":[{"id","country","name","city"?,"gateway"?},...]}; ids must be
// unique and non-empty.
Expected<std::vector<Location>> parseLocations(std::string_view text);

struct ControlPlaneConfig {
  std::vector<Location> locations;
  std::string accessCode;
  std::string gatewaySocket;
  std::string gatewayEndpoint;
  std::string gatewayTcpEndpoint;  // the gateway's TCP relay; empty: none
  std::string gatewayPublicKey;  // base64
  Ipv4Net pool;
  uint32_t gatewayAddress = 0;  // inside the pool, never handed out
  std::vector<std::string> dns;
  std::vector<std::string> allowedIPs;
  int mtu = 1420;
  int failPeersStatus = 0;  // non-zero: every peer request gets this status
  std::string failMessage = "simulated failure";
  std::chrono::milliseconds peersDelay{0};
};

struct Answer {
  int status = 200;
  std::string body;  // JSON
};

class ControlPlane {
 public:
  explicit ControlPlane(ControlPlaneConfig config);

  Answer locations() const;
  Answer createPeer(std::string_view authorization, std::string_view body);

  // GET /api/v1/locations and POST /api/v1/peers, each request logged.
  void route(httplib::Server& server);

 private:
  const Location* findLocation(std::string_view id) const;

  ControlPlaneConfig config_;
  Gateway gateway_;
  std::mutex allocate_;  // one read-decide-write of the gateway at a time
};

// GET / answers the caller's address as plain text; GET /bytes/N answers N
// bytes, for downloads through the tunnel.
void routeEcho(httplib::Server& server);

std::string errorBody(std::string_view message);

}  // namespace halvex::sandbox
