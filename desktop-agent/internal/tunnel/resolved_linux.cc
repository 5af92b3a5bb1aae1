// systemd-resolved through sd-bus (libsystemd). Calls are synchronous with
// sd-bus's own time limit; one connection per use, closed with the object.
#include <arpa/inet.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>

#include "tunnel/resolved.h"

namespace halvex::tunnel {
namespace {

// Talks to systemd-resolved over the system bus to set, revert and read back one link's DNS
// settings. connectResolved opens the bus and hands it to a BusResolved, whose methods all share
// that connection. Setting builds messages by hand and sends them through call; reading first asks
// the manager for the link's object path, then fetches properties of that object. tunnelLinkDNS
// builds the wanted settings in the same form readLink reports, so that the two can be compared.
constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
constexpr const char* kLink = "org.freedesktop.resolve1.Link";

// "what: the bus's error name and message", or errno's text.
Error busError(const std::string& what, const sd_bus_error& e, int r) {
  // e.name is set when the bus or the service answered with an error. Otherwise r holds a negative
  // errno, hence the sign change for fromErrno.
  if (e.name) return Error(what + ": " + e.name + (e.message ? std::string(": ") + e.message : ""));
  return Error::fromErrno(what, -r);
}

// Owns one reference to a message and drops it on every return path; unref accepts null, so an
// unfilled Msg is fine. A copy would drop the same reference twice, which is why property hands
// its reply out in a unique_ptr.
struct Msg {
  sd_bus_message* m = nullptr;
  ~Msg() { sd_bus_message_unref(m); }
};

// The family decides how much inet_ntop reads: the caller must supply 4 bytes for AF_INET and 16
// for AF_INET6.
std::string addressText(int family, const void* bytes) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(family, bytes, buf, sizeof buf)) return "";
  return buf;
}

// Parses and prints an address again so that different spellings compare equal to what resolved
// reports: "2001:DB8:0::1" becomes "2001:db8::1". Text that is no address comes back unchanged.
std::string normalized(const std::string& server) {
  unsigned char buf[16];
  if (::inet_pton(AF_INET, server.c_str(), buf) == 1) return addressText(AF_INET, buf);
  if (::inet_pton(AF_INET6, server.c_str(), buf) == 1) return addressText(AF_INET6, buf);
  return server;
}

// Reads one address of a(iay); 0 at the array's end.
int readAddress(sd_bus_message* m, std::string& out) {
  int r = sd_bus_message_enter_container(m, 'r', "iay");
  if (r <= 0) return r;
  int32_t family = 0;
  if ((r = sd_bus_message_read(m, "i", &family)) < 0) return r;
  // Will point into the message's own memory, so it is valid only while the message lives.
  const void* bytes = nullptr;
  size_t n = 0;
  if ((r = sd_bus_message_read_array(m, 'y', &bytes, &n)) < 0) return r;
  // The length is checked before addressText reads the bytes. An entry of another shape becomes
  // "?" instead of being skipped, so it still shows up as a difference from the wanted servers.
  if ((family == AF_INET && n == 4) || (family == AF_INET6 && n == 16)) out = addressText(family, bytes);
  else out = "?";
  // Leaving the struct moves the read position on to the next array element.
  if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  return 1;
}

class BusResolved final : public Resolved {
 public:
  explicit BusResolved(sd_bus* bus) : bus_(bus) {}
  ~BusResolved() override { sd_bus_flush_close_unref(bus_); }

  bool running() override {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    Msg reply;
    // sd-bus reads a "b" into an int, not a C++ bool, which is smaller and would be overrun.
    int has = 0;
    int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", &e, &reply.m, "s", kService);
    if (r >= 0) r = sd_bus_message_read(reply.m, "b", &has);
    sd_bus_error_free(&e);
    // A failed call or an unreadable reply counts as not running.
    return r >= 0 && has;
  }

  Status setLink(int ifindex, const std::vector<std::string>& servers) override {
    // The servers first: resolved must never route "~." to a link without any.
    Msg m;
    // Each step runs only while r is not negative, so the first failure is kept through to the
    // check after the last container is closed.
    int r = sd_bus_message_new_method_call(bus_, &m.m, kService, kPath, kManager, "SetLinkDNS");
    if (r >= 0) r = sd_bus_message_append(m.m, "i", static_cast<int32_t>(ifindex));
    if (r >= 0) r = sd_bus_message_open_container(m.m, 'a', "(iay)");
    for (const auto& s : servers) {
      unsigned char buf[16];
      int family = ::inet_pton(AF_INET, s.c_str(), buf) == 1 ? AF_INET
                   : ::inet_pton(AF_INET6, s.c_str(), buf) == 1 ? AF_INET6 : 0;
      // Leaves before anything is sent: the link keeps its settings, and m's destructor frees the
      // half-built message.
      if (family == 0) return fail("dns server " + s + " is not an address resolved takes");
      if (r >= 0) r = sd_bus_message_open_container(m.m, 'r', "iay");
      if (r >= 0) r = sd_bus_message_append(m.m, "i", static_cast<int32_t>(family));
      if (r >= 0) r = sd_bus_message_append_array(m.m, 'y', buf, family == AF_INET ? 4 : 16);
      if (r >= 0) r = sd_bus_message_close_container(m.m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m.m);
    if (r < 0) return fail(Error::fromErrno("SetLinkDNS", -r));
    if (auto st = call("SetLinkDNS", m.m); !st) return st;

    Msg d;
    r = sd_bus_message_new_method_call(bus_, &d.m, kService, kPath, kManager, "SetLinkDomains");
    // The values after the index are the array's length (1), then its single pair: the domain "."
    // and the route-only flag 1. readLink shows this pair as "~.".
    if (r >= 0) r = sd_bus_message_append(d.m, "ia(sb)", static_cast<int32_t>(ifindex), 1, ".", 1);
    if (r < 0) return fail(Error::fromErrno("SetLinkDomains", -r));
    if (auto st = call("SetLinkDomains", d.m); !st) return st;

    // A failure from here on returns with the servers and the domain already set on the link;
    // revertLink is what takes them off again.
    if (auto st = simple("SetLinkDefaultRoute", ifindex, 'b', nullptr, 1); !st) return st;
    for (const char* method : {"SetLinkDNSOverTLS", "SetLinkLLMNR", "SetLinkMulticastDNS"})
      if (auto st = simple(method, ifindex, 's', "no", 0); !st) return st;
    return {};
  }

  Status revertLink(int ifindex) override {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(bus_, kService, kPath, kManager, "RevertLink", &e, nullptr, "i",
                               static_cast<int32_t>(ifindex));
    Status st;
    // resolved takes no settings at all for such a link (loopback, or one
    // networkd manages), nor keeps any for one that is gone: none are ours.
    if (r < 0 && !sd_bus_error_has_name(&e, "org.freedesktop.resolve1.LinkBusy") &&
        !sd_bus_error_has_name(&e, "org.freedesktop.resolve1.NoSuchLink"))
      st = fail(busError("RevertLink", e, r));
    sd_bus_error_free(&e);
    return st;
  }

  Expected<resolvedLinkDNS> readLink(int ifindex) override {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    Msg reply;
    int r = sd_bus_call_method(bus_, kService, kPath, kManager, "GetLink", &e, &reply.m, "i",
                               static_cast<int32_t>(ifindex));
    if (r < 0) {
      // The text is built before the free, since e owns the name and message it is made from.
      auto err = busError("GetLink", e, r);
      sd_bus_error_free(&e);
      return fail(err);
    }
    const char* p = nullptr;
    if ((r = sd_bus_message_read(reply.m, "o", &p)) < 0) return fail(Error::fromErrno("GetLink", -r));
    const std::string path = p;

    resolvedLinkDNS out;
    auto dns = property(path, kLink, "DNS", "a(iay)");
    if (!dns) return fail(dns.error());
    if (auto st = readServers((*dns)->m, out.servers); !st) return fail(st.error());

    auto domains = property(path, kLink, "Domains", "a(sb)");
    if (!domains) return fail(domains.error());
    if ((r = sd_bus_message_enter_container((*domains)->m, 'a', "(sb)")) < 0)
      return fail(Error::fromErrno("read Domains", -r));
    for (;;) {
      const char* name = nullptr;
      int routeOnly = 0;
      // Returns 0 at the array's end, which ends the loop; a negative value is an error.
      r = sd_bus_message_read((*domains)->m, "(sb)", &name, &routeOnly);
      if (r < 0) return fail(Error::fromErrno("read Domains", -r));
      if (r == 0) break;
      // Route-only domains get resolved's "~" prefix: "." with the flag set becomes "~.", and
      // "lan" without it stays "lan".
      out.domains.push_back((routeOnly ? "~" : "") + std::string(name));
    }

    auto route = property(path, kLink, "DefaultRoute", "b");
    if (!route) return fail(route.error());
    int b = 0;
    if ((r = sd_bus_message_read((*route)->m, "b", &b)) < 0) return fail(Error::fromErrno("read DefaultRoute", -r));
    out.defaultRoute = b != 0;
    return out;
  }

  Expected<std::vector<std::string>> globalServers() override {
    auto dns = property(kPath, kManager, "DNS", "a(iiay)");
    if (!dns) return fail(dns.error());
    std::vector<std::string> all;
    // Every link's servers are listed here with their link's index; the
    // global ones have index 0.
    int r = sd_bus_message_enter_container((*dns)->m, 'a', "(iiay)");
    if (r < 0) return fail(Error::fromErrno("read DNS", -r));
    for (;;) {
      r = sd_bus_message_enter_container((*dns)->m, 'r', "iiay");
      if (r < 0) return fail(Error::fromErrno("read DNS", -r));
      if (r == 0) break;
      int32_t ifindex = 0, family = 0;
      const void* bytes = nullptr;
      size_t n = 0;
      // The order follows the signature iiay, and the exit is needed before the next struct can be
      // entered.
      if (sd_bus_message_read((*dns)->m, "ii", &ifindex, &family) < 0 ||
          sd_bus_message_read_array((*dns)->m, 'y', &bytes, &n) < 0 || sd_bus_message_exit_container((*dns)->m) < 0)
        return fail("read DNS: malformed answer");
      // Entries of links, or with an unexpected family or length, are left out here, unlike in
      // readAddress, which marks them "?".
      if (ifindex == 0 && ((family == AF_INET && n == 4) || (family == AF_INET6 && n == 16)))
        all.push_back(addressText(family, bytes));
    }
    return all;
  }

 private:
  Status call(const char* method, sd_bus_message* m) {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    // A time limit of 0 selects sd-bus's default. The reply carries nothing needed, so null
    // discards it.
    int r = sd_bus_call(bus_, m, 0, &e, nullptr);
    Status st;
    if (r < 0) st = fail(busError(method, e, r));
    sd_bus_error_free(&e);
    return st;
  }

  // A method taking the link's index and one boolean or text.
  Status simple(const char* method, int ifindex, char type, const char* text, int flag) {
    Msg m;
    int r = sd_bus_message_new_method_call(bus_, &m.m, kService, kPath, kManager, method);
    if (r >= 0) r = sd_bus_message_append(m.m, "i", static_cast<int32_t>(ifindex));
    // The arguments are variadic and must match the signature: flag counts only for 'b', text only
    // for other types.
    if (r >= 0) r = type == 'b' ? sd_bus_message_append(m.m, "b", flag) : sd_bus_message_append(m.m, "s", text);
    if (r < 0) return fail(Error::fromErrno(method, -r));
    return call(method, m.m);
  }

  // The reply of Properties.Get, entered into its variant.
  Expected<std::unique_ptr<Msg>> property(const std::string& path, const char* iface, const char* name,
                                          const char* type) {
    auto reply = std::make_unique<Msg>();
    sd_bus_error e = SD_BUS_ERROR_NULL;
    // Checks the variant's content against type, so callers can start reading the value at once.
    int r = sd_bus_get_property(bus_, kService, path.c_str(), iface, name, &e, &reply->m, type);
    if (r < 0) {
      auto err = busError(std::string("read ") + name, e, r);
      sd_bus_error_free(&e);
      return fail(err);
    }
    return reply;
  }

  static Status readServers(sd_bus_message* m, std::vector<std::string>& out) {
    int r = sd_bus_message_enter_container(m, 'a', "(iay)");
    if (r < 0) return fail(Error::fromErrno("read DNS", -r));
    for (;;) {
      std::string s;
      r = readAddress(m, s);
      if (r < 0) return fail(Error::fromErrno("read DNS", -r));
      // Servers are appended in resolved's order until readAddress reports the end.
      if (r == 0) return {};
      out.push_back(std::move(s));
    }
  }

  sd_bus* bus_;
};

}  // namespace

Expected<std::unique_ptr<Resolved>> connectResolved(const std::string& address) {
  sd_bus* bus = nullptr;
  int r;
  if (address.empty()) {
    r = sd_bus_open_system(&bus);
  } else {
    r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
    // Makes sd_bus_start register with the bus daemon, which a plain peer connection would not do
    // and which calls to named services need.
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
  }
  if (r < 0) {
    // bus may still be null here if opening failed early; unref accepts that.
    sd_bus_unref(bus);
    return fail(Error::fromErrno("connect to the system bus", -r));
  }
  // From here the object owns the connection, and its destructor flushes and closes it.
  return std::unique_ptr<Resolved>(new BusResolved(bus));
}

resolvedLinkDNS tunnelLinkDNS(const std::vector<std::string>& servers) {
  resolvedLinkDNS want{{}, {"~."}, true};
  for (const auto& s : servers) want.servers.push_back(normalized(s));
  return want;
}

}  // namespace halvex::tunnel
