#pragma once
// HTTPS client of the control-plane API: one JSON request operation (Do) and
// the peer request built on it (CreatePeer).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/stop.h"
#include "json/json.h"

namespace halvex::controlplane {

struct Gateway {
  std::string ID;
  std::string Country;
  std::string City;
  std::string Endpoint;   // host:port of the gateway's UDP socket
  // host:port of the gateway's TCP relay, for networks that block UDP; absent
  // when the gateway has none.
  std::optional<std::string> TcpEndpoint;
  std::string PublicKey;  // standard base64 of 32 bytes
};

// This device's end of the tunnel (JSON member "client").
struct ClientSettings {
  std::string Address;
  std::vector<std::string> DNS;
  std::vector<std::string> AllowedIPs;
  int MTU = 0;
};

// The control plane's answer to a peer request.
struct PeerConfig {
  std::string PeerID;
  controlplane::Gateway Gateway;
  ClientSettings Client;
};

Status decodePeerConfig(const json::Value& v, PeerConfig& out);

// Deadline and cancellation of one call.
struct Context {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  StopToken cancel;  // a stop request abandons the exchange at once
  // When set, the base address's host is reached at this IP address without a
  // name lookup (lock-down lets out nothing but this address, not even DNS).
  std::string pinnedIP;
  // Around the tunnel, for requests made while it is down: every socket of
  // the exchange carries this firewall mark (Linux: the route guard's, which
  // routes it by the physical link) or is pinned to this interface index
  // (macOS). 0: neither.
  uint32_t socketMark = 0;
  unsigned boundInterface = 0;
  // Largest answer read (at most kMaxBodyBytes); a list the caller caps anyway
  // need not hold megabytes in memory.
  size_t maxBody = size_t{4} << 20;
  // Asked about every 100 ms while the exchange runs; true abandons it.
  std::function<bool()> abandoned{};

  static Context WithTimeout(std::chrono::steady_clock::duration timeout, StopToken cancel = {});
};

// Fills a record from the first JSON value of a success answer.
using Decoder = std::function<Status(const json::Value&)>;

// Whole-exchange time limit: connecting, sending, headers and body.
inline constexpr std::chrono::milliseconds kTimeLimit{20000};
// Answers are read up to this size so a hostile server cannot exhaust memory.
inline constexpr size_t kMaxBodyBytes = size_t{4} << 20;

// One HTTP request with the transport rules of every request the agent makes.
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::optional<std::string_view> body{};
  bool json = false;                     // JSON content type (and no 100-continue round trip)
  std::string bearer{};                  // none when empty
  std::string redirects = "http,https";  // protocols a redirect may lead to
  std::string caFile{};                  // PEM file of extra trust anchors; empty: the system's store
  std::chrono::milliseconds timeLimit = kTimeLimit;  // shortened to the context's deadline
};

// What came back: the status and the body up to limit (the context's maxBody
// within kMaxBodyBytes); cut says the body went on past it.
struct HttpAnswer {
  long status = 0;
  std::string body;
  bool cut = false;
  size_t limit = 0;
};

struct HttpError {
  // Refused: the request could not be made (bad method or address, no
  // memory). NoAnswer: none came back (canceled, past the deadline, cannot
  // connect, a refused redirect...), and the error text is the reason.
  enum class Kind { Refused, NoAnswer };
  Kind kind = Kind::NoAnswer;
  Error error;
};

// One exchange over a connection of its own: redirects (at most 10) within
// the request's protocols, the context's deadline, cancellation, pinned
// address and socket mark.
std::expected<HttpAnswer, HttpError> Fetch(const Context& ctx, const HttpRequest& request);

struct ClientOptions {
  std::chrono::milliseconds timeLimit = kTimeLimit;
  // PEM file of extra trust anchors; empty means the system's store.
  std::string caFile;
};

// Safe to share between threads: nothing changes after New, and every request
// opens its own connection.
class Client {
 public:
  // baseURL must already be stripped of trailing "/"; paths are appended as they are.
  static Client New(std::string baseURL, std::string accessCode, ClientOptions options = {});

  const std::string& BaseURL() const { return baseURL_; }

  // Sends method BaseURL+path with the bearer token and a JSON content type.
  // body is JSON text (none: empty body). On a status below 300 the first JSON
  // value of the answer goes to `answer` (when given); otherwise the result is
  // "control plane <method> <path>: <status> <server's error text>". No answer
  // at all gives "control plane unreachable: <Method> "<address>": <reason>".
  Status Do(const Context& ctx, std::string_view method, std::string_view path,
            std::optional<std::string_view> body, const Decoder& answer) const;

  // POST /api/v1/peers with {"location":…,"publicKey":…}.
  Expected<PeerConfig> CreatePeer(const Context& ctx, std::string_view publicKey, std::string_view location) const;

 private:
  Client(std::string baseURL, std::string accessCode, ClientOptions options);

  std::string baseURL_;
  std::string accessCode_;  // sent as a bearer token; never logged
  ClientOptions options_;
};

// Protocols a redirect may lead to: an https base address never falls back to http.
std::string redirectProtocols(std::string_view baseURL);

}  // namespace halvex::controlplane
