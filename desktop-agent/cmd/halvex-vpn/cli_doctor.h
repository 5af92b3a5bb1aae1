#pragma once
// The doctor: checks what a connected tunnel promises, from the host's own
// state (routes, resolver, interfaces) and the outside's view (DNS, echo
// service). The parsers below are pure so they can be tested on fixtures.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"

namespace halvex::cli {

struct CheckResult {
  std::string id;     // stable name for scripts, e.g. "ipv4-routes"
  std::string title;  // what is checked, for people
  bool pass = false;
  std::string evidence;  // for a skipped check: why it could not run
  bool skipped = false;
};

// Runs every check, prints PASS/FAIL/SKIP lines (or JSON) and returns the exit
// status: 0 when nothing that could be checked failed (skipped checks do not
// count), 1 when something failed, 3 / 4 when the agent is not running / does
// not serve this account (one line on stderr, nothing else in text mode).
int runDoctor(const Settings& settings, bool json);

// ---- pure parts ----

// One line of "ip route show".
struct RouteLine {
  std::string type = "unicast";  // unicast, blackhole, unreachable, prohibit, throw, local, ...
  std::string dest;              // "default" or a prefix; a bare address is a host route
  std::string via;
  std::string dev;
  std::string proto;
  std::string scope;
  std::string text;  // the line as printed, for the evidence
};
std::vector<RouteLine> parseRoutes(std::string_view ipRouteShow);

// The IPv4 routes of the main table against the tunnel's promise: the two
// half-space routes lead into the tunnel, and nothing but the gateway's host
// route (and the subnets of the host's own addresses, which the kernel adds)
// leads around it.
CheckResult checkIPv4Routes(const std::vector<RouteLine>& routes);
// The tunnel interface: the device of the 0.0.0.0/1 route, empty when none.
std::string tunnelInterface(const std::vector<RouteLine>& routes);

// "ip route get" output: the device the destination leaves through; empty
// when the kernel has no route.
std::string routeDevice(std::string_view ipRouteGet);

// "NOERROR", "NXDOMAIN", ...: a DNS rcode as people know it.
std::string rcodeName(int rcode);

// The host part of an http(s) address ("http://ip.example:8080/x" -> "ip.example").
std::string urlHost(std::string_view url);
bool isIPv4Literal(std::string_view text);

// PASS/FAIL/SKIP lines, and the JSON document of the results ("skipped":true
// only on skipped checks; "pass" overall ignores them).
std::string doctorLines(const std::vector<CheckResult>& results);
std::string doctorJson(const std::vector<CheckResult>& results);

}  // namespace halvex::cli
