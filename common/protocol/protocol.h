#pragma once
// Control-protocol records shared by the agent, the native host and clients:
// one JSON request line and one JSON response line per connection.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"
#include "protocol/states.h"

namespace halvex::protocol {

struct Request {
  std::string type;
  std::string location;
  // SET_SETTINGS: absent leaves a setting as it is. Other requests ignore them.
  std::optional<bool> lockdown{};
  std::optional<bool> resume{};
  // The first settings member whose value was not a boolean ("lockdown",
  // "resume" or "lan"); only SET_SETTINGS refuses it, every other request ignores it as
  // it always ignored members it does not know.
  std::string badSetting{};
  // The account at the other end of the control socket, as the kernel
  // recorded it; never read from the request line. None: asked in-process.
  std::optional<uint32_t> caller{};
  // SET_SETTINGS: local network sharing; last, so older initialisers keep their meaning.
  std::optional<bool> lan{};
};

struct Location {
  std::string id;
  std::string country;
  std::string name;
};

// Members are written in declaration order; optional ones whenever set, plain
// ones only when non-empty / non-zero.
struct Response {
  std::string type;
  std::optional<bool> success;
  std::string error;
  std::string state;
  std::optional<bool> connected;
  std::optional<std::string> location;
  std::optional<std::string> gatewayId;
  std::string city;
  std::optional<std::string> publicIp;
  std::string handshakeAt;
  // Only while a tunnel the user still wants is being repaired.
  std::string reconnectingSince;
  uint64_t rxBytes = 0;
  uint64_t txBytes = 0;
  std::string transport;  // "tcp" while the tunnel runs over TCP; otherwise absent
  std::vector<Location> locations;
  std::optional<std::string> deviceId;
  std::string name;
  std::string platform;
  std::string version;
  std::optional<bool> lockdown;
  std::optional<bool> resume;
  // STATUS: lock-down's block stands. Written only when true, so every other
  // answer is what it was before.
  bool blocking = false;
  // SETTINGS: local network sharing; after the older members so that their
  // answers keep their bytes up to it.
  std::optional<bool> lan;
  // STATUS of a connected tunnel: its interface's MTU, and why it is below the
  // control plane's (only then). After every other member.
  int mtu = 0;
  std::string mtuReason;
  // Filled by a strict reading only, never written: the members it took a
  // value from, so that an empty text or list tells from an absent one.
  std::set<std::string, std::less<>> seen{};
};

// How STATUS's and DISCONNECT_RESULT's error begins while the host's network
// settings (resolver, IPv6) could not be put back after a tunnel; the agent
// keeps retrying.
inline constexpr const char* kRestoreFailed = "network settings not restored";

// The agent's refusal of an account: an ERROR answer sent before the request
// is read, whose text is refusalText(why). The wire has no other mark of it.
inline constexpr char kPermissionDenied[] = "permission denied";
std::string refusalText(std::string_view why);
bool isRefusal(const Response& r);

// A request has two members; anything much larger is not one of ours.
inline constexpr json::Limits kRequestLimits{.maxDepth = 16, .maxValues = 1024};

// Exactly one JSON value (white space, the closing newline included, allowed),
// within kRequestLimits.
Expected<Request> decodeRequest(std::string_view line);
Status decodeLocation(const json::Value& v, Location& out);
Status decodeResponse(const json::Value& v, Response& out);
// The app's reading of an answer: exactly one JSON object, names matched
// exactly, "type" required, a member of the wrong kind rejects the answer,
// except the later ones (reconnectingSince, blocking, lockdown, resume), which
// then count as absent. Members the app does not read are not looked at.
Expected<Response> decodeResponseStrict(std::string_view text);

// Compact JSON without the closing newline.
std::string encodeRequest(const Request& r);
std::string encodeResponse(const Response& r);
void writeLocation(json::Writer& w, const Location& l);

// The answer to an operation request: success true, or false with the error text.
Response Result(std::string type, const Status& err);
// "type":"ERROR" with the given text and nothing else.
Response errorResponse(std::string text);

}  // namespace halvex::protocol
