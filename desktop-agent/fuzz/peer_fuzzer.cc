// A control plane's answer as the agent takes it: a peer answer through the
// decoder and the one check everything in it passes before use, and a
// location list likewise. Besides "no crash, no sanitizer report": whatever
// is accepted holds no control character anywhere (a NUL included), no text
// over the cap, and addresses that parse whole; the printable form of any
// text is within the cap and free of controls.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "controlplane/client.h"
#include "controlplane/peer_check.h"
#include "json/json.h"
#include "protocol/protocol.h"

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "*** fuzz property failed: %s\n", what);
  std::abort();
}

bool hasControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(s[i + 1]) >= 0x80)
      return true;
  }
  return false;
}

void clean(std::string_view s, const char* what) {
  if (hasControl(s)) broken(what);
  if (s.size() > halvex::controlplane::kMaxText) broken("an accepted text is over the cap");
}

bool parsesWhole(const std::string& addr) {
  std::string host = addr.substr(0, addr.find('/'));
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

struct LocationList {
  std::vector<halvex::protocol::Location> locations;
};

halvex::Status decodeList(const halvex::json::Value& v, LocationList& out) {
  return halvex::json::decodeObject(
      v, {halvex::json::recordListField("locations", out.locations, &halvex::protocol::decodeLocation)});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvex;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string shown = controlplane::PrintableText(text);
  if (hasControl(shown) || shown.size() > controlplane::kMaxText) broken("a printable text is not");
  if (controlplane::CheckText("field", text)) clean(text, "CheckText passed a control character");

  auto v = json::parseFirst(text);
  if (!v) return 0;

  controlplane::PeerConfig peer;
  if (controlplane::decodePeerConfig(*v, peer) && controlplane::ValidatePeer(peer)) {
    for (const std::string* s : {&peer.PeerID, &peer.Gateway.ID, &peer.Gateway.Country, &peer.Gateway.City,
                                 &peer.Gateway.Endpoint, &peer.Gateway.PublicKey, &peer.Client.Address})
      clean(*s, "a peer answer with a control character was accepted");
    if (peer.Client.DNS.size() > controlplane::kMaxDNSServers) broken("too many DNS servers accepted");
    for (const auto& d : peer.Client.DNS) {
      clean(d, "a DNS server with a control character was accepted");
      if (!parsesWhole(d)) broken("a DNS server that does not parse whole was accepted");
    }
    for (const auto& a : peer.Client.AllowedIPs) {
      clean(a, "an allowedIPs entry with a control character was accepted");
      if (!parsesWhole(a)) broken("an allowedIPs entry that does not parse whole was accepted");
    }
    if (!parsesWhole(peer.Client.Address)) broken("an address that does not parse whole was accepted");
  }

  LocationList list;
  if (decodeList(*v, list) && controlplane::ValidateLocations(list.locations)) {
    if (list.locations.size() > controlplane::kMaxLocations) broken("too many locations accepted");
    for (const auto& l : list.locations) {
      clean(l.id, "a location id with a control character was accepted");
      clean(l.country, "a location country with a control character was accepted");
      clean(l.name, "a location name with a control character was accepted");
    }
  }
  return 0;
}
