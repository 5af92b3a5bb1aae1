/*
 * Answers the HTTP requests of the control plane and of the echo service. route passes a peer
 * request to createPeer, which checks the access code and the JSON body, then reads the gateway's
 * peers, picks a tunnel address and writes the peer back under one mutex before composing the
 * client's settings. The configuration does not change after construction, so handlers on several
 * threads can read it without a lock. Results travel as an Answer, which leaves the httplib types
 * to route and routeEcho.
 */
#include "service.h"

#include <httplib.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <set>
#include <thread>

#include "base/log.h"
#include "json/json.h"

namespace halvex::sandbox {
namespace {

struct LocationFile {
  std::vector<Location> locations;
};

Status decodeLocation(const json::Value& v, Location& l) {
  if (v.kind != json::Value::Kind::Object) return fail("locations: every entry must be an object");
  return json::decodeObject(v, {json::field("id", l.id), json::field("country", l.country), json::field("name", l.name),
                                json::field("city", l.city), json::field("gateway", l.gatewayId)});
}

struct PeerRequest {
  std::string location;
  std::string publicKey;
};

// The lambda takes unsigned char because std::tolower is undefined for the negative values a plain
// char can hold.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

Answer errorAnswer(int status, std::string_view message) { return Answer{status, errorBody(message)}; }

// 1073741824 bytes, or 1 GiB; it has ten digits, the longest number the /bytes route accepts.
constexpr uint64_t maxDownload = uint64_t{1} << 30;

}  // namespace

std::string errorBody(std::string_view message) {
  json::Writer w;
  w.beginObject().key("error").string(message).endObject();
  return w.take();
}

Expected<std::vector<Location>> parseLocations(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(Error::wrap("locations", v.error()));
  LocationFile file;
  if (v->kind != json::Value::Kind::Object) return fail("locations: the file must hold a JSON object");
  if (auto st = json::decodeObject(*v, {json::recordListField("locations", file.locations, decodeLocation)}); !st)
    return fail(Error::wrap("locations", st.error()));
  if (file.locations.empty()) return fail("locations: the list is empty");
  std::set<std::string> ids;
  for (Location& l : file.locations) {
    if (l.id.empty() || l.country.empty() || l.name.empty())
      return fail("locations: every entry needs \"id\", \"country\" and \"name\"");
    // findLocation returns the first match, so a repeated id would leave the later entry out of
    // reach.
    if (!ids.insert(l.id).second) return fail("locations: repeated id " + json::quote(l.id));
    if (l.city.empty()) l.city = l.name;
    // An id of "SE" gives "gw-se-1". With the defaults filled in here, createPeer can write city
    // and gatewayId without looking for empty values.
    if (l.gatewayId.empty()) l.gatewayId = "gw-" + lower(l.id) + "-1";
  }
  return file.locations;
}

// gateway_ must read the path from config_, since the parameter has been moved from by then. This
// relies on config_ being declared before gateway_ in the class.
ControlPlane::ControlPlane(ControlPlaneConfig config)
    : config_(std::move(config)), gateway_(config_.gatewaySocket) {
  if (sodium_init() < 0) logLine("controlplane: libsodium failed to initialise");
}

// The pointer leads into config_.locations and stays valid as long as that vector is left
// unchanged. An unknown id gives null.
const Location* ControlPlane::findLocation(std::string_view id) const {
  for (const Location& l : config_.locations)
    if (l.id == id) return &l;
  return nullptr;
}

Answer ControlPlane::locations() const {
  json::Writer w;
  w.beginObject().key("locations").beginArray();
  for (const Location& l : config_.locations)
    w.beginObject().key("id").string(l.id).key("country").string(l.country).key("name").string(l.name).endObject();
  w.endArray().endObject();
  return Answer{200, w.take()};
}

// The access code is checked before the body is parsed, so a wrong code gets 403 whatever the body
// holds. Faults in the request give 400, a failing gateway 502 and an exhausted pool 503.
Answer ControlPlane::createPeer(std::string_view authorization, std::string_view body) {
  // The wait comes before the simulated failure, so the two can be combined, and outside the lock,
  // so delayed requests do not queue behind each other.
  if (config_.peersDelay.count() > 0) std::this_thread::sleep_for(config_.peersDelay);
  if (config_.failPeersStatus != 0) return errorAnswer(config_.failPeersStatus, config_.failMessage);

  std::string_view code = bearerToken(authorization);
  if (code.empty() || !sameSecret(code, config_.accessCode)) return errorAnswer(403, "invalid access code");

  auto v = json::parse(body);
  if (!v) return errorAnswer(400, "invalid JSON body: " + v.error().text());
  if (v->kind != json::Value::Kind::Object) return errorAnswer(400, "the body must be a JSON object");
  PeerRequest req;
  if (auto st = json::decodeObject(*v, {json::field("location", req.location), json::field("publicKey", req.publicKey)});
      !st)
    return errorAnswer(400, st.error().text());
  if (req.location.empty()) return errorAnswer(400, "location is required");
  if (req.publicKey.empty()) return errorAnswer(400, "publicKey is required");
  const Location* loc = findLocation(req.location);
  if (!loc) return errorAnswer(400, "unknown location " + json::quote(req.location));
  auto key = parseKeyBase64(req.publicKey);
  if (!key) return errorAnswer(400, key.error().text());
  std::string hex = keyHex(*key);

  std::string address;
  {
    std::lock_guard lock(allocate_);
    auto peers = gateway_.peers();
    if (!peers) return errorAnswer(502, "gateway unavailable: " + peers.error().text());
    auto a = pickAddress(config_.pool, config_.gatewayAddress, hex, *peers);
    if (!a) return errorAnswer(503, a.error().text());
    // pickAddress looks at /32 entries alone, so this suffix is what lets a later request find the
    // address again.
    address = ipv4Text(*a) + "/32";
    if (auto st = gateway_.addPeer(hex, address); !st) return errorAnswer(502, "gateway: " + st.error().text());
  }

  json::Writer w;
  // The first 16 hex digits stand for 8 bytes of the key, so the same key gets the same peerId
  // each time.
  w.beginObject().key("peerId").string("peer-" + hex.substr(0, 16));
  w.key("gateway").beginObject();
  w.key("id").string(loc->gatewayId).key("country").string(loc->country).key("city").string(loc->city);
  w.key("endpoint").string(config_.gatewayEndpoint);
  // Without a relay the member is left out altogether, not sent as an empty string.
  if (!config_.gatewayTcpEndpoint.empty()) w.key("tcpEndpoint").string(config_.gatewayTcpEndpoint);
  w.key("publicKey").string(config_.gatewayPublicKey);
  w.endObject();
  w.key("client").beginObject();
  w.key("address").string(address).key("dns").stringList(config_.dns).key("allowedIPs").stringList(config_.allowedIPs);
  w.key("mtu").number(static_cast<int64_t>(config_.mtu));
  w.endObject().endObject();
  logLine("controlplane: peer " + hex.substr(0, 16) + " in " + loc->id + " gets " + address);
  return Answer{200, w.take()};
}

// The handlers capture this, so the ControlPlane must outlive the server's use of them.
void ControlPlane::route(httplib::Server& server) {
  server.Get("/api/v1/locations", [this](const httplib::Request&, httplib::Response& res) {
    Answer a = locations();
    res.status = a.status;
    res.set_content(a.body, "application/json");
  });
  server.Post("/api/v1/peers", [this](const httplib::Request& req, httplib::Response& res) {
    // A missing header arrives as an empty string, from which bearerToken yields an empty code
    // that createPeer refuses.
    Answer a = createPeer(req.get_header_value("Authorization"), req.body);
    res.status = a.status;
    res.set_content(a.body, "application/json");
  });
  // The Authorization header is deliberately not part of the line.
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    logLine("controlplane: " + req.remote_addr + " " + req.method + " " + req.path + " " + std::to_string(res.status));
  });
}

void routeEcho(httplib::Server& server) {
  server.Get("/", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.remote_addr, "text/plain");
  });
  // Ten digits reach at most 9999999999, which fits a uint64_t, so the conversion below cannot
  // overflow.
  server.Get(R"(/bytes/(\d{1,10}))", [](const httplib::Request& req, httplib::Response& res) {
    uint64_t n = 0;
    std::string s = req.matches[1];
    std::from_chars(s.data(), s.data() + s.size(), n);
    if (n > maxDownload) {
      res.status = 400;
      res.set_content("at most " + std::to_string(maxDownload) + " bytes\n", "text/plain");
      return;
    }
    // The body is sent in pieces of up to 64 KiB, so a large download needs no buffer of its own
    // size. httplib calls the provider again with the length still to send: for N = 100000 it
    // writes 65536 bytes, then 34464.
    res.set_content_provider(static_cast<size_t>(n), "application/octet-stream",
                             [](size_t offset, size_t length, httplib::DataSink& sink) {
                               // Built once on first use and just read afterwards, so concurrent
                               // downloads can share it.
                               static const std::string block(64 * 1024, 'x');
                               (void)offset;
                               return sink.write(block.data(), std::min(length, block.size()));
                             });
  });
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    logLine("echo: " + req.remote_addr + " " + req.method + " " + req.path + " " + std::to_string(res.status));
  });
}

}  // namespace halvex::sandbox
