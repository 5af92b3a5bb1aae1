#pragma once
// Client of a WireGuard device's configuration socket (the cross-platform
// "get"/"set" text protocol over a Unix stream socket). The control plane uses
// it to learn which peers the gateway has and to add new ones.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace halvex::sandbox {

struct GatewayPeer {
  std::string publicKeyHex;
  std::vector<std::string> allowedIPs;
};

// Sends one request and reads the answer up to its closing empty line.
Expected<std::string> uapiExchange(const std::string& socketPath, std::string_view request,
                                   std::chrono::milliseconds timeout);

// The peers of a "get" answer; fails when the answer carries a non-zero errno
// or has no errno line at all (a cut-off answer).
Expected<std::vector<GatewayPeer>> parsePeers(std::string_view getAnswer);

// Succeeds only for an answer ending in "errno=0".
Status checkErrno(std::string_view answer);

class Gateway {
 public:
  explicit Gateway(std::string socketPath, std::chrono::milliseconds timeout = std::chrono::seconds(5))
      : path_(std::move(socketPath)), timeout_(timeout) {}

  Expected<std::vector<GatewayPeer>> peers() const;
  // Adds the peer (or updates it) with exactly this one allowed address.
  Status addPeer(const std::string& publicKeyHex, const std::string& allowedIP) const;

 private:
  std::string path_;
  std::chrono::milliseconds timeout_;
};

}  // namespace halvex::sandbox
