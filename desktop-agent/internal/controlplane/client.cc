/*
 * Sends HTTP requests through libcurl and builds the control plane's JSON calls on top of them.
 * CreatePeer writes the request and passes it to Do, which adds the base address, access code and
 * redirect rule and hands it to Fetch. Fetch runs one transfer on a connection of its own and
 * returns an answer for whatever HTTP status came back, or an error that tells a request that
 * could not be made from one that got no answer. Do then turns this into a decoded value or a
 * readable error. The context passed along carries the deadline, cancellation and the settings
 * that tie the traffic to an address or interface.
 */
#include "controlplane/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "base/socket.h"
#include "controlplane/peer_check.h"

namespace halvex::controlplane {
namespace {

// Initialises libcurl once per process, even if several threads make their first request together.
// The result is kept, so after a failure later calls report it too instead of going on with a
// library that is not set up.
Status initCurl() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) return fail(std::string("curl initialisation failed: ") + curl_easy_strerror(rc));
  return {};
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The character goes in as unsigned, because tolower is undefined for negative values, which
  // bytes from 0x80 up can be in a plain char.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// "POST" -> "Post", the way transport errors name the request.
std::string opName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string out = lower(method);
  out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// Hides a password in the address before it goes into an error text.
std::string redact(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  auto start = scheme + 3;
  // The host part ends at the first slash, question mark or hash, so an @ further on, in a path or
  // query, is not mistaken for the end of the credentials.
  auto end = url.find_first_of("/?#", start);
  // Looks for the last @ within the host part, so a password that contains an @ is covered whole.
  auto at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at == std::string::npos || at < start) return url;
  auto colon = url.find(':', start);
  // No colon, or one after the @, means a user name without a password; that later colon belongs
  // to the port.
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
}

// The characters HTTP allows in a token, which is what a method name has to be.
bool isTokenChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Refuses control characters except tab. Carriage return and newline are among them, as they would
// end the header line and start another.
bool validHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

// Collects the body of one transfer. The flag separates a stop caused by the size limit from other
// write errors, which libcurl reports with the same code.
struct Transfer {
  std::string body;
  size_t limit = kMaxBodyBytes;
  bool tooLarge = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // A body of exactly the limit passes. With a limit of 10 and 8 bytes held, a block of 5 adds the
  // first 2, sets the flag and stops the transfer.
  if (t->body.size() + len > t->limit) {
    t->body.append(data, t->limit - t->body.size());
    t->tooLarge = true;
    return 0;  // stops the transfer with CURLE_WRITE_ERROR
  }
  t->body.append(data, len);
  return len;
}

// These deleters let unique_ptr free the libcurl objects, so the many early returns in Fetch need
// no cleanup of their own.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Keeps the easy handle attached to the multi handle for one transfer.
class Attached {
 public:
  // Remembers whether attaching worked, as only an attached handle may be removed again.
  Attached(CURLM* m, CURL* e) : m_(m), e_(e) { rc_ = curl_multi_add_handle(m, e); }
  ~Attached() {
    if (rc_ == CURLM_OK) curl_multi_remove_handle(m_, e_);
  }
  // A copy would remove the same handle a second time.
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  CURLMcode rc() const { return rc_; }

 private:
  CURLM* m_;
  CURL* e_;
  CURLMcode rc_;
};

Status decodeGateway(const json::Value& v, Gateway& g) {
  return json::decodeObject(v, {json::field("id", g.ID), json::field("country", g.Country), json::field("city", g.City),
                                json::field("endpoint", g.Endpoint), json::field("tcpEndpoint", g.TcpEndpoint),
                                json::field("publicKey", g.PublicKey)});
}

Status decodeClientSettings(const json::Value& v, ClientSettings& c) {
  return json::decodeObject(v, {json::field("address", c.Address), json::field("dns", c.DNS),
                                json::field("allowedIPs", c.AllowedIPs), json::field("mtu", c.MTU)});
}

}  // namespace

// Fills the peer record from JSON, passing the nested gateway and client objects to the two
// decoders above. It lies outside the unnamed namespace so that other code can call it too.
Status decodePeerConfig(const json::Value& v, PeerConfig& out) {
  return json::decodeObject(v, {json::field("peerId", out.PeerID), json::recordField("gateway", out.Gateway, &decodeGateway),
                                json::recordField("client", out.Client, &decodeClientSettings)});
}

namespace {

// The CURLOPT_RESOLVE entry sending the URL's host to ip (empty for an
// address literal, which needs no lookup); ip is checked here, as it becomes
// part of an option text.
Expected<std::string> pinFor(CURLU* u, const std::string& ip) {
  in6_addr a6{};
  in_addr a4{};
  // Only a bare IPv4 or IPv6 literal gets through, so the text cannot bring separators or line
  // breaks into the option.
  const bool v6 = ::inet_pton(AF_INET6, ip.c_str(), &a6) == 1;
  if (!v6 && ::inet_pton(AF_INET, ip.c_str(), &a4) != 1) return fail("invalid pinned address \"" + ip + "\"");
  char* host = nullptr;
  char* port = nullptr;
  curl_url_get(u, CURLUPART_HOST, &host, 0);
  // Asks for the scheme's default when the address names no port, for example 443 for https, since
  // the entry needs one.
  curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
  // Copied before the libcurl strings are freed; a part that could not be read stays null and
  // becomes an empty text.
  const std::string h = host ? host : "", p = port ? port : "";
  curl_free(host);
  curl_free(port);
  if (h.empty() || p.empty()) return fail("no host to pin");
  in_addr literal{};
  // A leading bracket marks an IPv6 literal. The empty result is no error: it tells Fetch to leave
  // the option out.
  if (h[0] == '[' || ::inet_pton(AF_INET, h.c_str(), &literal) == 1) return std::string();
  // For host api.example on port 443 and address 2001:db8::1 this gives
  // "api.example:443:[2001:db8::1]"; the brackets keep the colons of the address apart from the
  // separators.
  return h + ":" + p + ":" + (v6 ? "[" + ip + "]" : ip);
}

// Fails the connection rather than letting it out unmarked: into a tunnel that
// is down it would only wait for the time limit.
int pinSocket(void* user, curl_socket_t fd, curlsocktype purpose) {
  // libcurl calls this after creating a socket and before connecting it, so the mark is in place
  // before the first packet.
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  const auto* ctx = static_cast<const Context*>(user);
  if (ctx->socketMark == 0 && ctx->boundInterface == 0) return CURL_SOCKOPT_OK;
  // The pin's option depends on the family, which curl does not pass here.
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  // The socket is not connected yet, but its family was fixed when it was created and can already
  // be read here.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return CURL_SOCKOPT_ERROR;
  if (guardSocket(fd, local.ss_family, ctx->socketMark, ctx->boundInterface) != 0) return CURL_SOCKOPT_ERROR;
  return CURL_SOCKOPT_OK;
}

}  // namespace

Context Context::WithTimeout(std::chrono::steady_clock::duration timeout, StopToken cancel) {
  Context c;
  // A fixed point on the steady clock: changes to the system time do not move it, and several
  // requests with one context share the time instead of each getting the full span.
  c.deadline = std::chrono::steady_clock::now() + timeout;
  c.cancel = std::move(cancel);
  return c;
}

std::string redirectProtocols(std::string_view baseURL) {
  auto sep = baseURL.find("://");
  if (sep != std::string_view::npos && lower(baseURL.substr(0, sep)) == "http") return "http,https";
  return "https";
}

Client::Client(std::string baseURL, std::string accessCode, ClientOptions options)
    : baseURL_(std::move(baseURL)), accessCode_(std::move(accessCode)), options_(std::move(options)) {}

Client Client::New(std::string baseURL, std::string accessCode, ClientOptions options) {
  return Client(std::move(baseURL), std::move(accessCode), std::move(options));
}

// Checks the request first, then prepares the handle, runs the transfer in a loop that can be
// cancelled, and finally sorts the outcome. A status such as 403 or 500 counts as an answer, not
// an error; judging it is left to the caller.
std::expected<HttpAnswer, HttpError> Fetch(const Context& ctx, const HttpRequest& request) {
  using namespace std::chrono;
  using Kind = HttpError::Kind;
  // For requests that cannot be built or set up; Do passes this text on as it is.
  auto refused = [](std::string text) { return std::unexpected(HttpError{Kind::Refused, Error(std::move(text))}); };
  // For requests that ended without a usable answer; Do puts "control plane unreachable" in front
  // of these.
  auto unanswered = [](std::string reason) {
    return std::unexpected(HttpError{Kind::NoAnswer, Error(std::move(reason))});
  };
  const std::string& method = request.method;
  const std::string& url = request.url;
  // The form of the address for error texts, with a password hidden; the request itself uses the
  // original.
  const std::string shown = redact(url);

  if (auto st = initCurl(); !st) return refused(st.error().text());

  // Build the request; a malformed address or method fails here.
  if (!std::all_of(method.begin(), method.end(), [](unsigned char c) { return isTokenChar(c); }))
    return refused("invalid method \"" + method + "\"");
  std::string pin;  // "host:port:address" for CURLOPT_RESOLVE
  {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) return refused("out of memory");
    if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
      return refused("parse \"" + shown + "\": " + curl_url_strerror(rc));
    if (!ctx.pinnedIP.empty()) {
      auto p = pinFor(u.get(), ctx.pinnedIP);
      if (!p) return unanswered(p.error().text());
      pin = std::move(*p);
    }
  }
  if (!validHeaderValue(request.bearer)) return unanswered("invalid header field value for \"Authorization\"");

  // Looks at cancellation and deadline before anything is sent, so a context that has already
  // ended causes no traffic.
  if (ctx.cancel.stopRequested() || (ctx.abandoned && ctx.abandoned())) return unanswered("request canceled");
  auto left = ctx.deadline - steady_clock::now();
  if (left <= steady_clock::duration::zero()) return unanswered("deadline exceeded");
  milliseconds limit = request.timeLimit;
  // Takes the shorter of the request's own limit and the time left. Rounding up matters: 0.4 ms
  // left becomes 1 ms, whereas 0 would tell libcurl to set no limit at all.
  if (left < limit) limit = std::max(ceil<milliseconds>(left), milliseconds(1));

  // Everything the handle points to is declared first so that it outlives the handle.
  Transfer t;
  // A context can lower the general size limit but not raise it.
  t.limit = std::min(ctx.maxBody, kMaxBodyBytes);
  char errbuf[CURL_ERROR_SIZE] = {};
  // The body comes as a view and libcurl keeps only a pointer to it, so this copy has to live
  // until the transfer is over.
  const std::string bodyText = request.body ? std::string(*request.body) : std::string();
  std::unique_ptr<curl_slist, ListDeleter> headers;
  if (request.json) {
    headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    // No "Expect: 100-continue" round trip for larger bodies.
    if (!headers || !curl_slist_append(headers.get(), "Expect:")) return refused("out of memory");
  }
  // Without a pin the list stays null and the option is not set, leaving the name to the usual
  // lookup.
  std::unique_ptr<curl_slist, ListDeleter> resolve(pin.empty() ? nullptr : curl_slist_append(nullptr, pin.c_str()));
  if (!pin.empty() && !resolve) return refused("out of memory");

  // Locals are destroyed in reverse order: the attachment further down ends first, then the multi
  // handle, then this one, and last the lists and buffers it points to.
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return refused("out of memory");
  CURL* h = easy.get();

  bool setupOk = true;
  // Remembers any failed option, so a single check after the last one is enough and no request
  // goes out with a setting missing.
  auto set = [&](CURLcode rc) { setupOk = setupOk && rc == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf));
  set(curl_easy_setopt(h, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L));
  set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, request.redirects.c_str()));
  // Each request opens its own connection and closes it afterwards.
  set(curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L));
  set(curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L));
  set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count())));
  if (!request.bearer.empty()) {
    // Bearer authentication rather than a custom header: libcurl then sends the
    // token only to the first host, port and scheme, never after a redirect elsewhere.
    set(curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BEARER)));
    set(curl_easy_setopt(h, CURLOPT_XOAUTH2_BEARER, request.bearer.c_str()));
    set(curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L));
  }
  if (headers) set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()));
  if (resolve) set(curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get()));
  // The callback gets the address of the caller's context. That holds because Fetch does not
  // return before the transfer has ended.
  if (ctx.socketMark != 0 || ctx.boundInterface != 0) {
    set(curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &pinSocket));
    set(curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &ctx));
  }
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &t));
  if (!request.caFile.empty()) set(curl_easy_setopt(h, CURLOPT_CAINFO, request.caFile.c_str()));
  // GET and HEAD use libcurl's own modes only without a body; with one they go the general way
  // below, under their method name.
  if (method == "GET" && !request.body) {
    set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
  } else if (method == "HEAD" && !request.body) {
    set(curl_easy_setopt(h, CURLOPT_NOBODY, 1L));
  } else {
    // A POST without a body still goes out with length 0. The explicit size also lets a body
    // contain zero bytes.
    if (method == "POST" || request.body) {
      set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodyText.size())));
      set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, bodyText.c_str()));
    }
    // POST stays a plain POST so that redirects treat it the standard way.
    if (method != "POST") set(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str()));
  }
  if (!setupOk) return refused("cannot set up the request");

  Attached attached(multi.get(), h);
  if (attached.rc() != CURLM_OK) return refused(curl_multi_strerror(attached.rc()));

  bool canceled = false;
  CURLcode result = CURLE_OK;
  {
    CURLM* m = multi.get();
    // Wakes the poll below from the thread that asks for the stop, so cancelling need not wait for
    // the poll to time out. It is confined to this block and so ends while the multi handle still
    // exists.
    StopCallback wake(ctx.cancel, [m] { curl_multi_wakeup(m); });
    int running = 1;
    // Ends when the transfer does; libcurl enforces the time limit.
    for (;;) {
      // Checked on each round before more data is moved, so a wake-up leads straight to the exit.
      if (ctx.cancel.stopRequested() || (ctx.abandoned && ctx.abandoned())) {
        canceled = true;
        break;
      }
      CURLMcode mc = curl_multi_perform(m, &running);
      // The abandoned check is a plain function that cannot wake the poll, so with one present the
      // wait is cut to 100 ms. Otherwise up to 1000 ms is fine, as traffic and the stop callback
      // end it sooner.
      if (mc == CURLM_OK && running > 0) mc = curl_multi_poll(m, nullptr, 0, ctx.abandoned ? 100 : 1000, nullptr);
      if (mc != CURLM_OK) return unanswered(curl_multi_strerror(mc));
      if (running == 0) break;
    }
    int queued = 0;
    // The multi interface reports the transfer's own result only through these messages; the
    // return codes in the loop concern the multi handle.
    while (CURLMsg* msg = curl_multi_info_read(m, &queued))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
  }
  if (canceled) return unanswered("request canceled");

  HttpAnswer answer;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  // A transfer stopped by the size limit still counts as answered, because the status and the
  // start of the body are there.
  const bool answered = result == CURLE_OK || (result == CURLE_WRITE_ERROR && t.tooLarge);
  if (!answered) {
    // The buffer usually holds more detail than the general text for the code, but libcurl may
    // leave it empty.
    std::string reason = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    // After a refused redirect the effective address is the one refused.
    char* target = nullptr;
    // Example: an https address answers 302 with an http target while only https is allowed. The
    // target string belongs to the handle and must not be freed here.
    if (result == CURLE_UNSUPPORTED_PROTOCOL && answer.status >= 300 && answer.status < 400 &&
        curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &target) == CURLE_OK && target)
      reason = "redirect to \"" + redact(target) + "\" refused (allowed: " + request.redirects + ")";
    return unanswered(reason);
  }
  answer.body = std::move(t.body);
  // Passed on together with the limit so that the caller can say which size was exceeded.
  answer.cut = t.tooLarge;
  answer.limit = t.limit;
  return answer;
}

// Makes one API call: fills in the request, lets Fetch run it and reduces the outcome to success
// or one error text. On success the body goes through the given decoder; an empty decoder means
// the body is ignored.
Status Client::Do(const Context& ctx, std::string_view methodIn, std::string_view path,
                  std::optional<std::string_view> body, const Decoder& answer) const {
  HttpRequest request;
  request.method = methodIn.empty() ? std::string("GET") : std::string(methodIn);
  // Base address and path are joined with nothing in between, so the slash has to come from one of
  // them.
  request.url = baseURL_ + std::string(path);
  request.body = body;
  request.json = true;
  request.bearer = accessCode_;
  request.redirects = redirectProtocols(baseURL_);
  request.caFile = options_.caFile;
  request.timeLimit = options_.timeLimit;
  const std::string& method = request.method;

  auto got = Fetch(ctx, request);
  if (!got) {
    if (got.error().kind == HttpError::Kind::Refused) return fail(got.error().error);
    // Gives a text such as: control plane unreachable: Post, the quoted address, then the reason.
    return fail(Error::wrap("control plane unreachable",
                            Error(opName(method) + " \"" + redact(request.url) + "\": " + got.error().error.text())));
  }
  const HttpAnswer& t = *got;

  if (t.status < 300) {
    if (!answer) return {};
    // Parsed before looking at the cut: a body whose first JSON value is complete is still used
    // even if what followed was cut off.
    auto v = json::parseFirst(t.body);
    if (!v) {
      // An unfinished value after a cut would look like broken JSON, so the size is named instead.
      // A limit of 1048576 reads "1 MiB" and one of 65536 reads "64 KiB".
      if (t.cut)
        return fail("control plane " + method + " " + std::string(path) + ": answer larger than " +
                    (t.limit % (1u << 20) == 0 ? std::to_string(t.limit >> 20) + " MiB"
                                                : std::to_string(t.limit >> 10) + " KiB"));
      return fail(v.error());
    }
    return answer(*v);
  }

  // Stays empty when the body is no JSON or does not decode; the error then ends after the status
  // and a space.
  std::string explanation;
  if (auto v = json::parseFirst(t.body)) {
    std::string text;
    // The text comes from the server, so it is passed through PrintableText before it becomes part
    // of an error.
    if (json::decodeObject(*v, {json::field("error", text)})) explanation = PrintableText(text);
  }
  return fail("control plane " + method + " " + std::string(path) + ": " + std::to_string(t.status) + " " + explanation);
}

// Registers the device's public key for a location and returns the decoded peer settings, or the
// error from Do.
Expected<PeerConfig> Client::CreatePeer(const Context& ctx, std::string_view publicKey, std::string_view location) const {
  json::Writer w;
  w.beginObject().key("location").string(location).key("publicKey").string(publicKey).endObject();
  PeerConfig peer;
  // The decoder writes into the local record by reference. Do calls it before returning, so the
  // reference is valid, and after a failure the record is dropped.
  auto st = Do(ctx, "POST", "/api/v1/peers", w.str(), [&peer](const json::Value& v) { return decodePeerConfig(v, peer); });
  if (!st) return fail(st.error());
  return peer;
}

}  // namespace halvex::controlplane
