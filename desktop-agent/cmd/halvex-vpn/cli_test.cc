// The command line's texts and arguments, the doctor's parsers, and the real
// program's exit statuses against no agent and against a socket that answers
// canned lines (the sandbox's end-to-end test drives it against the real agent).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "cli.h"
#include "cli_doctor.h"
#include "cli_format.h"

namespace halvex::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// ---- units and times -------------------------------------------------------

TEST(HumanBytes, BinaryUnitsWithOneDecimal) {
  // The pair around 10 KiB sits on either side of the rounding step: 51 extra bytes give (510 +
  // 512) / 1024 = 0 tenths, 52 give (520 + 512) / 1024 = 1. The largest value checks that the loop
  // stops at the last unit and that the split arithmetic does not overflow.
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {10 * 1024 + 51, "10.0 KiB"},  // 10.0498 rounds down
      {10 * 1024 + 52, "10.1 KiB"},  // 10.0508 rounds up
      {1024 * 1024 - 1, "1.0 MiB"},  // would be 1024.0 KiB
      {1024 * 1024, "1.0 MiB"},
      {1234567, "1.2 MiB"},
      {5ULL * 1024 * 1024 * 1024, "5.0 GiB"},
      {3ULL << 40, "3.0 TiB"},
      {UINT64_MAX, "16.0 EiB"},
  };
  // humanBytes returns a std::string, so this compares the text and not the pointers. The input is
  // printed on failure to show which row broke.
  for (const auto& [n, want] : cases) EXPECT_EQ(humanBytes(n), want) << n;
}

TEST(AgoText, SecondsMinutesHoursDays) {
  // The values sit on both sides of the minute and hour limits, 59/60 and 3599/3600. The row with
  // 30 extra seconds shows that they are dropped once hours appear, and the last one is 73 hours,
  // where 73 % 24 leaves 1.
  const std::pair<long long, const char*> cases[] = {
      {-5, "0 s ago"},  // a clock stepped back
      {0, "0 s ago"},
      {12, "12 s ago"},
      {59, "59 s ago"},
      {60, "1 min 0 s ago"},
      {185, "3 min 5 s ago"},
      {3599, "59 min 59 s ago"},
      {3600, "1 h 0 min ago"},
      {2 * 3600 + 4 * 60 + 30, "2 h 4 min ago"},
      {86400 * 3 + 3600, "3 d 1 h ago"},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(agoText(std::chrono::seconds(s)), want) << s;
}

TEST(ParseUtc, AcceptsOnlyTheAgentsForm) {
  auto t = parseUtc("2026-12-15T08:04:49Z");
  ASSERT_TRUE(t);
  // The date is 20802 days after the epoch: 20802 * 86400 + 29089 seconds for 08:04:49 gives this
  // number. A parser that used the local time zone would miss it on any host that is not on UTC.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*t), 1797321889);
  // Each text breaks one rule: empty, no final Z, a space in place of T, month 13, an offset in
  // place of Z, a letter among the digits, and a year before 1970.
  for (const char* bad : {"", "2026-12-15T08:04:49", "2026-12-15 08:04:49Z", "2026-13-15T08:04:49Z",
                          "2026-12-15T08:04:49+01:00", "2026-12-15T08:04:4xZ", "1969-12-31T23:59:59Z"})
    EXPECT_FALSE(parseUtc(bad)) << bad;
}

// ---- arguments -------------------------------------------------------------

struct ArgCase {
  std::vector<std::string> args;
  // Compared in the failing rows too: operands read before a problem is found stay in the result.
  std::vector<std::string> operands;
  bool json;
  // Empty when the arguments are accepted.
  std::string problem;
};

TEST(ParseArgs, OperandsOptionsAndMisuse) {
  // Besides the plain forms, the rows fix some edges: --json may stand before or after the
  // operand, a lone "-" is an operand, on and off are matched with exact case, and an unknown
  // option leaves the operands empty when none came before it.
  const ArgCase cases[] = {
      {{"status"}, {}, false, ""},
      {{"status", "--json"}, {}, true, ""},
      {{"connect"}, {}, false, ""},
      {{"connect", "US"}, {"US"}, false, ""},
      {{"connect", "--json", "US"}, {"US"}, true, ""},
      {{"connect", "US", "DE"}, {"US", "DE"}, false, "connect takes at most one location"},
      {{"location", "DE", "--json"}, {"DE"}, true, ""},
      {{"location"}, {}, false, "location takes exactly one location ID"},
      {{"location", "DE", "US"}, {"DE", "US"}, false, "location takes exactly one location ID"},
      {{"status", "now"}, {"now"}, false, "status takes no argument"},
      {{"doctor", "--verbose"}, {}, false, "unknown option --verbose"},
      {{"locations", "-j"}, {}, false, "unknown option -j"},
      {{"disconnect", "-"}, {"-"}, false, "disconnect takes no argument"},
      {{"lockdown", "on"}, {"on"}, false, ""},
      {{"resume", "off", "--json"}, {"off"}, true, ""},
      {{"lockdown"}, {}, false, "lockdown takes on or off"},
      {{"lockdown", "yes"}, {"yes"}, false, "lockdown takes on or off"},
      {{"resume", "ON"}, {"ON"}, false, "resume takes on or off"},
      {{"resume", "on", "off"}, {"on", "off"}, false, "resume takes on or off"},
      {{"lan", "off"}, {"off"}, false, ""},
      {{"lan", "1"}, {"1"}, false, "lan takes on or off"},
  };
  for (const auto& c : cases) {
    Invocation inv = parseArgs(c.args);
    // Reads the first argument, so a row needs at least a verb. The empty command line is covered
    // by the program test further down.
    EXPECT_EQ(inv.verb, c.args[0]);
    EXPECT_EQ(inv.operands, c.operands) << c.args.size();
    EXPECT_EQ(inv.json, c.json);
    EXPECT_EQ(inv.problem, c.problem);
  }
}

// ---- texts -----------------------------------------------------------------

TEST(Printable, NothingThatDrivesTheTerminal) {
  // Some literals are split in two because a hex escape takes every hex digit that follows:
  // "\x9B31m" in one piece would read 9B31 as a single character code. The no-break space, C2 A0,
  // is the first character past the C1 range and has to survive.
  const std::pair<std::string, std::string> cases[] = {
      {"São Paulo", "São Paulo"},
      {"red\x1b[31m!", "red\xEF\xBF\xBD[31m!"},
      {"two\nlines\r", "two\xEF\xBF\xBDlines\xEF\xBF\xBD"},
      {"del\x7f", "del\xEF\xBF\xBD"},
      {"c1\xC2\x9B" "31m", "c1\xEF\xBF\xBD" "31m"},  // U+009B, the one-byte CSI
      {"nbsp\xC2\xA0", "nbsp\xC2\xA0"},
      {"bad\xFF", "bad\xEF\xBF\xBD"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(printable(in), want);
}

// Builds the smallest STATUS answer; fields not set here keep their defaults, so each test adds
// just what its expected lines need.
protocol::Response statusOf(std::string state) {
  protocol::Response r;
  r.type = "STATUS";
  r.state = std::move(state);
  // Reads r.state and not the parameter, which has been moved from by now.
  r.connected = r.state == "CONNECTED";
  r.location = "BR";
  r.version = "0.2.0";
  return r;
}

TEST(StatusLines, EachStateShowsWhatBelongsToIt) {
  // A fixed "now" makes the ages exact: the handshake at 08:04:49 below is 12 seconds earlier. The
  // dereference relies on parseUtc accepting this text.
  auto now = *parseUtc("2026-12-15T08:05:01Z");

  auto ready = statusOf("READY");
  // Without a gateway and with zero counters there is no Handshake or Traffic line.
  EXPECT_THAT(statusLines(ready, now),
              ElementsAre("Status:     Not connected", "Location:   BR", "Agent:      halvex-vpn 0.2.0"));

  auto connecting = statusOf("CONNECTING");
  // The gateway ID alone is what brings in "Handshake: none yet" and the Traffic line; the state
  // plays no part in that.
  connecting.gatewayId = "gw-br-sao-1";
  connecting.city = "São Paulo";
  connecting.txBytes = 148;
  EXPECT_THAT(statusLines(connecting, now),
              ElementsAre("Status:     Connecting", "Location:   BR, São Paulo", "Gateway:    gw-br-sao-1",
                          "Handshake:  none yet", "Traffic:    0 B received, 148 B sent",
                          "Agent:      halvex-vpn 0.2.0"));

  // A repair says since when the connection has been lost.
  connecting.reconnectingSince = "2026-12-15T08:03:01Z";
  // From 08:03:01 to 08:05:01 is 120 seconds, hence "2 min 0 s". The same answer read "Connecting"
  // before reconnectingSince was set.
  EXPECT_EQ(statusLines(connecting, now)[0], "Status:     Reconnecting (connection lost 2 min 0 s ago)");
  // Not a timestamp, so it is shown as text, and the escape character has to be replaced on that
  // path as well.
  connecting.reconnectingSince = "soon\x1b";
  EXPECT_EQ(statusLines(connecting, now)[0], "Status:     Reconnecting (connection lost at soon\xEF\xBF\xBD)");

  auto connected = statusOf("CONNECTED");
  connected.gatewayId = "gw-br-sao-1";
  connected.city = "São Paulo";
  connected.publicIp = "203.0.113.2";
  connected.handshakeAt = "2026-12-15T08:04:49Z";
  // In MiB this is q = 10 with 307200 bytes left: (3072000 + 524288) / 1048576 = 3 tenths, so 10.3
  // MiB is expected.
  connected.rxBytes = 10 * 1024 * 1024 + 300 * 1024;
  connected.txBytes = 2048;
  EXPECT_THAT(statusLines(connected, now),
              ElementsAre("Status:     Connected", "Location:   BR, São Paulo", "Public IP:  203.0.113.2",
                          "Gateway:    gw-br-sao-1", "Handshake:  12 s ago", "Traffic:    10.3 MiB received, 2.0 KiB sent",
                          "Agent:      halvex-vpn 0.2.0"));

  auto error = statusOf("ERROR");
  error.error = "no handshake with the gateway (UDP 51820 blocked on this network?)";
  EXPECT_THAT(statusLines(error, now),
              ElementsAre("Status:     Error",
                          "Error:      no handshake with the gateway (UDP 51820 blocked on this network?)",
                          "Location:   BR", "Agent:      halvex-vpn 0.2.0"));

  // A handshake time in another form is shown as it came, not dropped.
  connected.handshakeAt = "yesterday";
  // Index 4 is the line after Status, Location, Public IP and Gateway. The checks below keep this
  // index: Transport and MTU are inserted before Handshake, so whichever is shown first takes the
  // place.
  EXPECT_EQ(statusLines(connected, now)[4], "Handshake:  yesterday");

  // Over TCP it says so under the gateway; any other transport value is not shown.
  connected.transport = "tcp";
  EXPECT_EQ(statusLines(connected, now)[4], "Transport:  TCP (this network blocks UDP)");
  connected.transport = "carrier pigeon";
  EXPECT_EQ(statusLines(connected, now)[4], "Handshake:  yesterday");
  // The tunnel's MTU under the transport, with why it was lowered when it was.
  connected.mtu = 1420;
  EXPECT_EQ(statusLines(connected, now)[4], "MTU:        1420");
  connected.mtu = 1328;
  connected.mtuReason = "lowered: large packets are lost on this path\x1b";
  EXPECT_EQ(statusLines(connected, now)[4], "MTU:        1328 (lowered: large packets are lost on this path\xEF\xBF\xBD)");
  connected.mtu = 0;
  connected.mtuReason.clear();
  // The settings, when the agent has them, come before the agent's version.
  ready.lockdown = true;
  // Set to false, not left out: that is what prints "off". The lan field stays unset, so no LAN
  // line is expected.
  ready.resume = false;
  EXPECT_THAT(statusLines(ready, now), ElementsAre("Status:     Not connected", "Location:   BR", "Lock-down:  on",
                                                   "Resume:     off", "Agent:      halvex-vpn 0.2.0"));
}

TEST(UnknownLocationText, NamesTheIdsTheAgentOffers) {
  std::vector<protocol::Location> l{{"BR", "Brasil", "São Paulo"}, {"US", "USA", "New York"}, {"DE", "DE", "Frankfurt"}};
  // An empty result means the ID is listed. Callers can therefore use the text itself as the test
  // for an error.
  EXPECT_EQ(unknownLocationText(l, "US"), "");
  EXPECT_EQ(unknownLocationText(l, "XX"), R"(Unknown location "XX". Choose one of: BR, US, DE.)");
  // A match that ignores case gives one suggestion in place of the whole list.
  EXPECT_EQ(unknownLocationText(l, "de"), R"(Unknown location "de". Did you mean DE?)");
  // The escape character is replaced before the ID is quoted, so the message shows the replacement
  // character and not a JSON escape.
  EXPECT_EQ(unknownLocationText(l, "B\x1b"), "Unknown location \"B\xEF\xBF\xBD\". Choose one of: BR, US, DE.");
  EXPECT_EQ(unknownLocationText({}, "US"), R"(Unknown location "US": no locations are offered right now.)");
}

TEST(LocationsTable, AlignedByCharactersWithTheCurrentOneMarked) {
  std::vector<protocol::Location> l{{"BR", "Brasil", "São Paulo"}, {"US", "USA", "New York"}, {"DE", "DE", "Frankfurt"}};
  EXPECT_EQ(locationsTable(l, "US"),
            "  ID  COUNTRY  CITY\n"
            "  BR  Brasil   São Paulo\n"
            "* US  USA      New York\n"
            "  DE  DE       Frankfurt\n");
  // The ID is 5 bytes once cleaned but takes 2 columns, as wide as the header "ID". Counting bytes
  // would push COUNTRY three columns to the right. The empty cells also check that no trailing
  // spaces remain.
  EXPECT_EQ(locationsTable({{"Ü\x1b", "", ""}}, "none"),
            "  ID  COUNTRY  CITY\n"
            "  Ü\xEF\xBF\xBD\n");
}

// ---- the doctor's parsers --------------------------------------------------

// "ip -4 route show table main" of the sandbox's client while connected.
const std::string kConnectedRoutes =
    "0.0.0.0/1 dev utun0 scope link \n"
    "default via 192.168.77.1 dev eth0 \n"
    "128.0.0.0/1 dev utun0 scope link \n"
    "192.168.77.0/24 dev eth0 proto kernel scope link src 192.168.77.2 \n"
    "203.0.113.2 via 192.168.77.1 dev eth0 \n";

TEST(ParseRoutes, FieldsOfEachLine) {
  // Adds the harder forms to the five lines above: a route type in front of the prefix, an
  // indented "cache" line that is no route of its own, and a next hop with its address family
  // written before it.
  auto r = parseRoutes(kConnectedRoutes + "blackhole 10.9.0.0/16 proto static\n    cache \n"
                                          "unreachable 10.8.0.0/16\n"
                                          "default via inet6 fe80::1 dev eth1 proto ra metric 1024\n");
  // Five connected routes plus three; the "cache" line must not count. This is an ASSERT because
  // the checks below index up to r[7].
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(r[0].dest, "0.0.0.0/1");
  EXPECT_EQ(r[0].dev, "utun0");
  EXPECT_EQ(r[0].scope, "link");
  EXPECT_EQ(r[1].dest, "default");
  EXPECT_EQ(r[1].via, "192.168.77.1");
  EXPECT_EQ(r[3].proto, "kernel");
  // The printed line ends in a space, and text must not. The evidence strings further down are put
  // together from this field.
  EXPECT_EQ(r[4].text, "203.0.113.2 via 192.168.77.1 dev eth0");
  EXPECT_EQ(r[5].type, "blackhole");
  EXPECT_EQ(r[5].dest, "10.9.0.0/16");
  EXPECT_EQ(r[6].type, "unreachable");
  // The word "inet6" after "via" names the family and must not be taken for the address.
  EXPECT_EQ(r[7].via, "fe80::1");
  EXPECT_EQ(r[7].dev, "eth1");
}

struct RouteCase {
  std::string name;
  std::string routes;
  bool pass;
  // Left empty when only the verdict matters.
  std::string evidence;
};

TEST(CheckIPv4Routes, OnlyTheGatewaysHostRouteMayLeadAroundTheTunnel) {
  // The default route through eth0 is accepted in the first row because both /1 routes are more
  // specific and win over it. The subnet route passes because the kernel added it ("proto
  // kernel"); the hand-made one has the same shape without that mark and fails. With two host
  // routes the check cannot tell which is the gateway's, so the evidence names both.
  const RouteCase cases[] = {
      {"connected", kConnectedRoutes, true,
       "0.0.0.0/1 and 128.0.0.0/1 lead into utun0; outside it only the gateway's host route 203.0.113.2 via "
       "192.168.77.1 dev eth0"},
      {"link-local, multicast and unreachable routes never leave",
       kConnectedRoutes + "169.254.0.0/16 dev eth0 scope link metric 1000\n224.0.0.0/4 dev eth0 scope link\n"
                          "unreachable 10.0.0.0/8\n",
       true, ""},
      {"an extra network route", kConnectedRoutes + "192.0.2.0/24 via 192.168.77.1 dev eth0\n", false,
       "192.0.2.0/24 via 192.168.77.1 dev eth0 leads around the tunnel"},
      {"a hand-made link route", kConnectedRoutes + "198.51.100.0/24 dev eth0 scope link\n", false,
       "198.51.100.0/24 dev eth0 scope link leads around the tunnel"},
      {"a second host route", kConnectedRoutes + "192.0.2.20 via 192.168.77.1 dev eth0\n", false,
       "203.0.113.2 via 192.168.77.1 dev eth0; 192.0.2.20 via 192.168.77.1 dev eth0 lead around the tunnel "
       "(only the gateway's host route may)"},
      {"upper half missing",
       "0.0.0.0/1 dev utun0 scope link\ndefault via 192.168.77.1 dev eth0\n", false,
       "0.0.0.0/1 leads into utun0 but 128.0.0.0/1 does not"},
      {"upper half elsewhere",
       "0.0.0.0/1 dev utun0 scope link\n128.0.0.0/1 via 192.168.77.1 dev eth0\n", false,
       "0.0.0.0/1 leads into utun0 but 128.0.0.0/1 does not"},
      {"no tunnel", "default via 192.168.77.1 dev eth0\n", false, "no route 0.0.0.0/1 into a tunnel interface"},
      {"nothing", "", false, "no route 0.0.0.0/1 into a tunnel interface"},
  };
  for (const auto& c : cases) {
    // Goes through parseRoutes, so the rows are plain command output and a parsing mistake shows
    // up here too. An empty text gives no routes and has to fail, not pass for lack of a bad
    // route.
    auto r = checkIPv4Routes(parseRoutes(c.routes));
    EXPECT_EQ(r.pass, c.pass) << c.name << ": " << r.evidence;
    if (!c.evidence.empty()) {
      EXPECT_EQ(r.evidence, c.evidence) << c.name;
    }
  }
}

TEST(RouteDevice, TheDeviceOrNoRoute) {
  // The device is found by the word "dev", not by its position: the IPv6 form has "from ::" in
  // front of it. The "unreachable" row does name a device, lo, and must still give an empty
  // result, because no packet leaves that way.
  const std::pair<const char*, const char*> cases[] = {
      {"10.64.0.1 dev utun0 src 10.64.0.2 uid 0 \n    cache \n", "utun0"},
      {"192.168.77.1 dev eth0 src 192.168.77.2 uid 1000 \n    cache \n", "eth0"},
      {"2001:db8:ffff::1 from :: dev utun0 src fe80::5d86 metric 1024 pref medium\n", "utun0"},
      {"RTNETLINK answers: Network is unreachable\n", ""},
      {"unreachable 2001:db8:ffff::1 from :: dev lo proto kernel metric 4294967295 pref medium\n", ""},
      {"", ""},
  };
  for (const auto& [out, want] : cases) EXPECT_EQ(routeDevice(out), want) << out;
}

TEST(Dns, RcodeNames) {
  EXPECT_EQ(rcodeName(0), "NOERROR");
  EXPECT_EQ(rcodeName(3), "NXDOMAIN");
  // A code without a name in the function is printed with its number.
  EXPECT_EQ(rcodeName(9), "rcode 9");
}

TEST(UrlHost, HostOfAnAddress) {
  // User name, port, path and the brackets of an IPv6 address are all removed. Text without a
  // scheme gives an empty host.
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.ipify.org", "api.ipify.org"},
      {"http://ip.halvex.test/", "ip.halvex.test"},
      {"http://192.0.2.20:8080/x?y", "192.0.2.20"},
      {"http://user@host.example/", "host.example"},
      {"http://[2001:db8::1]:80/", "2001:db8::1"},
      {"no scheme", ""},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(urlHost(url), want) << url;
  EXPECT_TRUE(isIPv4Literal("192.0.2.20"));
  EXPECT_FALSE(isIPv4Literal("ip.halvex.test"));
}

TEST(DoctorOutput, LinesAndJson) {
  // The skipped field is left out and so stays false, which is why the JSON below has no "skipped"
  // key.
  std::vector<CheckResult> r{{"agent", "the agent answers", true, "halvex-vpn 0.2.0"},
                             {"resolver", "the resolver uses only the tunnel's DNS", false, "rewritten\x1b"}};
  EXPECT_EQ(doctorLines(r),
            "PASS  the agent answers: halvex-vpn 0.2.0\n"
            "FAIL  the resolver uses only the tunnel's DNS: rewritten\xEF\xBF\xBD\n");
  EXPECT_EQ(doctorJson(r),
            R"({"pass":false,"checks":[{"id":"agent","title":"the agent answers","pass":true,"evidence":"halvex-vpn 0.2.0"},)"
            R"({"id":"resolver","title":"the resolver uses only the tunnel's DNS","pass":false,"evidence":"rewritten\u001b"}]})");
  // The passing check alone turns the overall result to true. Twelve characters cover exactly the
  // opening brace, the key and the value.
  EXPECT_EQ(doctorJson({r[0]}).substr(0, 12), R"({"pass":true)");
}

// ---- the program -----------------------------------------------------------

struct Outcome {
  // Stays -1 when the program could not be started or was ended by a signal, so it never equals an
  // expected status.
  int code = -1;
  std::string out;
  std::string err;
};

// A file that does not exist gives an empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the built program as a child process, with its own temporary directory for each test. A
// test may first call startAgent, which serves fixed answers from a thread on socket_; without
// that call the path does not exist, which is the "not running" case. run may be called
// repeatedly, and received tells which requests arrived.
class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a string it can write to.
    std::string tmpl = (fs::temp_directory_path() / "halvex-cli-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    socket_ = dir_ / "agent.sock";
  }
  void TearDown() override {
    // Comes before the directory is removed, so the thread has ended by then. It does nothing
    // harmful in tests that never started an agent.
    stopAgent();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs the program with the socket moved into the test directory; output
  // goes to files, so it is never a terminal.
  Outcome run(const std::vector<std::string>& args) {
    std::vector<std::string> all{HALVEX_VPN_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers refer into the strings of "all", which must not change from here on. The arrays
    // are built before fork because the server thread may be running, and a child of a process
    // with threads should do little more than system calls before execve.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string sock = "HALVEX_SOCKET=" + socket_.string();
    std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    // An echo service nobody serves: the doctor must not reach out.
    std::string echo = "HALVEX_PUBLIC_IP_URL=http://127.0.0.1:9/";
    // This is the child's whole environment: nothing set in the shell that runs the tests reaches
    // the program.
    char* envp[] = {sock.data(), path.data(), echo.data(), nullptr};
    fs::path outF = dir_ / "out", errF = dir_ / "err";
    pid_t pid = ::fork();
    if (pid == 0) {
      // O_TRUNC matters because each run in a test writes to the same two files; a shorter output
      // would otherwise keep the tail of the previous one.
      int o = ::open(outF.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(errF.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int n = ::open("/dev/null", O_RDONLY);
      // Leaves with _exit, which skips the exit handlers and does not flush the buffers copied
      // from the test process. Status 127 follows the shell's habit for a command that could not
      // be run.
      if (o < 0 || e < 0 || n < 0 || ::dup2(n, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(127);
      ::execve(argv[0], argv.data(), envp);
      ::_exit(127);
    }
    Outcome r;
    int st = 0;
    // Waiting comes before the files are read, so the output is complete.
    if (pid > 0 && ::waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.code = WEXITSTATUS(st);
    r.out = slurp(outF);
    r.err = slurp(errF);
    return r;
  }

  // A socket that answers each request type with a canned line ("" = close
  // without answering), for the client's side of odd answers.
  void startAgent(std::map<std::string, std::string> answers) {
    int fd = socketCloexec(AF_UNIX, SOCK_STREAM);
    ASSERT_GE(fd, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copies one byte less than the field holds; with the structure zeroed above, the path always
    // ends in a zero byte.
    std::strncpy(a.sun_path, socket_.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Listening starts before the thread does, so a program run right after startAgent can connect
    // at once and wait in the queue.
    ASSERT_EQ(::listen(fd, 16), 0);
    listener_ = fd;
    // Cleared again so that a test can start a second agent after stopAgent.
    stop_ = false;
    // The answers move into the thread's own closure and need no lock. The thread uses members of
    // the fixture, so it has to be joined before they go away.
    server_ = std::thread([this, answers = std::move(answers)] {
      while (!stop_) {
        // Wakes every 50 ms even without a client; a blocking accept would never notice stop_.
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept(listener_, nullptr, nullptr);
        if (c < 0) continue;
        std::string line;
        char ch;
        while (::read(c, &ch, 1) == 1 && ch != '\n') line += ch;
        {
          // The line is recorded before the answer is sent. Once a program has received its answer
          // and exited, its request is already in the list.
          std::lock_guard lk(receivedMu_);
          received_.push_back(line);
        }
        // The answer for a request type that has no entry in the map.
        std::string answer = R"({"type":"ERROR","error":"unknown command"})";
        // Searches for the type with its quotes, so "CONNECT" does not match inside "DISCONNECT".
        // The whole line is searched, and if several types match, the last in map order wins.
        for (const auto& [type, canned] : answers)
          if (line.find("\"" + type + "\"") != std::string::npos) answer = canned;
        if (!answer.empty()) {
          answer += "\n";
          (void)!::write(c, answer.data(), answer.size());
        }
        ::close(c);
      }
    });
  }
  void stopAgent() {
    // The order matters: raise the flag, wait for the thread, then close the socket, so the thread
    // never polls a closed descriptor. Setting listener_ to -1 makes a second call harmless, as
    // when a test stops the agent itself and TearDown does it again.
    stop_ = true;
    if (server_.joinable()) server_.join();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }

  std::vector<std::string> received() {
    // Returns a copy made under the lock, because the thread may append at any moment. The list is
    // not cleared between runs.
    std::lock_guard lk(receivedMu_);
    return received_;
  }

  fs::path dir_, socket_;
  std::mutex receivedMu_;
  std::vector<std::string> received_;  // the request lines, in order
  // Has no lock: it is written before the thread starts and again only after it was joined.
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread server_;
};

struct ProgramCase {
  std::vector<std::string> args;
  int code;
  // The complete stream is compared, so an unexpected extra line fails the case.
  std::string out;
  std::string err;
};

// Built from the program's own constants: the tests check which message appears and where, not its
// wording.
const std::string kUsageLine = std::string(kUsage) + "\n";
const std::string kNotRunningLine = std::string(kNotRunning) + "\n";
const std::string kHintLine = std::string(kHelpHint) + "\n";
const std::string kNoPermissionLine = std::string(kNoPermission) + "\n";

TEST_F(Program, UsageUnknownCommandsAndNoAgent) {
  // No agent is started here. Misuse has to be found before the socket is tried: "resume maybe"
  // exits with 2, while a well-formed "resume off" gets as far as the missing agent and exits with
  // 3. A leading --json is taken as the verb, since the first argument always is. "version" needs
  // no agent and succeeds.
  const ProgramCase cases[] = {
      {{}, 2, "", kUsageLine},
      {{"bogus"}, 2, "", "unknown command bogus\n" + kHintLine},
      {{"Status"}, 2, "", "unknown command Status\n" + kHintLine},
      {{"--json"}, 2, "", "unknown command --json\n" + kHintLine},
      {{"status", "now"}, 2, "", "halvex-vpn: status takes no argument\n" + kUsageLine},
      {{"location"}, 2, "", "halvex-vpn: location takes exactly one location ID\n" + kUsageLine},
      {{"connect", "--force"}, 2, "", "halvex-vpn: unknown option --force\n" + kUsageLine},
      {{"status"}, 3, "", kNotRunningLine},
      {{"status", "--json"}, 3, "", kNotRunningLine},
      {{"connect", "US"}, 3, "", kNotRunningLine},
      {{"disconnect"}, 3, "", kNotRunningLine},
      {{"locations"}, 3, "", kNotRunningLine},
      {{"location", "DE"}, 3, "", kNotRunningLine},
      {{"lockdown", "on"}, 3, "", kNotRunningLine},
      {{"resume", "off", "--json"}, 3, "", kNotRunningLine},
      {{"resume", "maybe"}, 2, "", "halvex-vpn: resume takes on or off\n" + kUsageLine},
      // Said once: on stderr, or in the report when JSON is asked for.
      {{"doctor"}, 3, "", kNotRunningLine},
      {{"doctor", "--json"},
       3,
       R"({"pass":false,"checks":[{"id":"agent","title":"the agent answers","pass":false,"evidence":")" +
           std::string(kNotRunning) + "\"}]}\n",
       ""},
      {{"version"}, 0, "0.2.0\n", ""},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    std::string name = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r.code, c.code) << name;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
  }
}

TEST_F(Program, AFileNobodyListensOnMeansNotRunning) {
  // Binding creates the socket file, but without listen a connect is refused. The file therefore
  // exists while nobody answers, and the result has to be the same as for a missing file.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socket_.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);  // a stale socket file left by an agent that is gone
  auto r = run({"status"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, kNotRunningLine);
}

TEST_F(Program, RefusalsAndOddAnswers) {
  startAgent({
      {"GET_STATUS", R"({"type":"STATUS","state":"READY","connected":false,"location":"BR","version":"0.2.0"})"},
      {"CONNECT", R"({"type":"CONNECT_RESULT","success":false,"error":"control plane unreachable: \u001b[2J \u009b2J"})"},
      {"SET_LOCATION", R"({"type":"SET_LOCATION_RESULT","success":false,"error":"invalid location"})"},
      {"GET_LOCATIONS", R"({"type":"LOCATIONS"})"},
      {"DISCONNECT", ""},
  });
  // A failed command with --json prints the answer on stdout and still explains itself on stderr.
  // In the doctor's report a skipped check has "pass":false, yet the overall value is true and the
  // exit status 0. The R"j(...)j" delimiter is needed there because the evidence contains (BR)",
  // whose last two characters would end a plain raw string.
  const ProgramCase cases[] = {
      {{"connect"}, 1, "", "Connection failed: control plane unreachable: \xEF\xBF\xBD[2J \xEF\xBF\xBD" "2J\n"},
      // C1 controls (CSI here) are escaped in JSON as C0 ones are.
      {{"connect", "--json"},
       1,
       R"({"type":"CONNECT_RESULT","success":false,"error":"control plane unreachable: \u001b[2J \u009b2J"})"
       "\n",
       "Connection failed: control plane unreachable: \xEF\xBF\xBD[2J \xEF\xBF\xBD" "2J\n"},
      {{"location", "XX"}, 1, "", "Unknown location \"XX\": no locations are offered right now.\n"},
      {{"locations"}, 0, "No locations are offered right now.\n", ""},
      {{"disconnect"}, 1, "", "the agent closed the connection without an answer\n"},
      {{"status", "--json"},
       0,
       R"({"type":"STATUS","state":"READY","connected":false,"location":"BR","version":"0.2.0"})"
       "\n",
       ""},
      // Nothing that could be checked failed.
      {{"doctor"},
       0,
       "PASS  the agent answers: halvex-vpn 0.2.0 is Not connected (BR)\n"
       "SKIP  IPv4 goes only into the tunnel: needs a connected tunnel; the agent is Not connected\n"
       "SKIP  IPv6 cannot leave outside the tunnel: needs a connected tunnel; the agent is Not connected\n"
       "SKIP  the resolver uses only the tunnel's DNS: needs a connected tunnel; the agent is Not connected\n"
       "SKIP  a name lookup goes through the tunnel: needs a connected tunnel; the agent is Not connected\n"
       "SKIP  the public address matches STATUS: needs a connected tunnel; the agent is Not connected\n"
       "SKIP  the tunnel's MTU fits the path: needs a connected tunnel; the agent is Not connected\n",
       ""},
      {{"doctor", "--json"},
       0,
       R"j({"pass":true,"checks":[{"id":"agent","title":"the agent answers","pass":true,)j"
       R"j("evidence":"halvex-vpn 0.2.0 is Not connected (BR)"},)j"
       R"j({"id":"ipv4-routes","title":"IPv4 goes only into the tunnel","pass":false,"skipped":true,)j"
       R"j("evidence":"needs a connected tunnel; the agent is Not connected"},)j"
       R"j({"id":"ipv6","title":"IPv6 cannot leave outside the tunnel","pass":false,"skipped":true,)j"
       R"j("evidence":"needs a connected tunnel; the agent is Not connected"},)j"
       R"j({"id":"resolver","title":"the resolver uses only the tunnel's DNS","pass":false,"skipped":true,)j"
       R"j("evidence":"needs a connected tunnel; the agent is Not connected"},)j"
       R"j({"id":"dns-lookup","title":"a name lookup goes through the tunnel","pass":false,"skipped":true,)j"
       R"j("evidence":"needs a connected tunnel; the agent is Not connected"},)j"
       R"j({"id":"public-address","title":"the public address matches STATUS","pass":false,"skipped":true,)j"
       R"j("evidence":"needs a connected tunnel; the agent is Not connected"},)j"
       R"j({"id":"mtu","title":"the tunnel's MTU fits the path","pass":false,"skipped":true,)j"
       R"j("evidence":"needs a connected tunnel; the agent is Not connected"}]})j"
       "\n",
       ""},
  };
  for (const auto& c : cases) {
    // The rows share one agent, which keeps no state: a refused connect changes nothing for the
    // rows after it.
    auto r = run(c.args);
    std::string name = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r.code, c.code) << name;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
  }
}

TEST_F(Program, SettingsVerbsAndTheLocationCheck) {
  // The STATUS answer carries no settings; the status command has to fetch them with a second
  // request and merge them. The answers are fixed, so "resume on" reports on from the SET_SETTINGS
  // line while a later status still shows off from the GET_SETTINGS line.
  startAgent({
      {"GET_STATUS", R"({"type":"STATUS","state":"CONNECTED","connected":true,"location":"BR","version":"0.2.0"})"},
      {"GET_SETTINGS", R"({"type":"SETTINGS","lockdown":true,"resume":false,"lan":true})"},
      {"SET_SETTINGS", R"({"type":"SETTINGS","lockdown":true,"resume":true,"lan":true})"},
      {"GET_LOCATIONS", R"({"type":"LOCATIONS","locations":[{"id":"BR","country":"Brasil","name":"São Paulo"},)"
                        R"({"id":"US","country":"USA","name":"New York"}]})"},
      {"CONNECT", R"({"type":"CONNECT_RESULT","success":true})"},
      {"SET_LOCATION", R"({"type":"SET_LOCATION_RESULT","success":false,"error":"invalid location"})"},
  });
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
    std::string sent;  // the last request line, when one is expected
  };
  // A settings request names only the setting being changed. For a wrong location the last request
  // is GET_LOCATIONS, which proves that the command stopped there and sent no CONNECT or
  // SET_LOCATION. In the last row the request is not compared.
  const Case cases[] = {
      {{"lockdown", "on"}, 0, "Lock-down is on: while you want the tunnel, nothing leaves outside it.\n", "",
       R"({"type":"SET_SETTINGS","lockdown":true})"},
      {{"resume", "on", "--json"}, 0, "{\"type\":\"SETTINGS\",\"lockdown\":true,\"resume\":true,\"lan\":true}\n", "",
       R"({"type":"SET_SETTINGS","resume":true})"},
      {{"lan", "on"}, 0,
       "Local network sharing is on: printers, NAS and TVs on your network stay reachable, also under lock-down.\n",
       "", R"({"type":"SET_SETTINGS","lan":true})"},
      {{"status"}, 0,
       "Status:     Connected\nLocation:   BR\nLock-down:  on\nResume:     off\nLAN:        shared\nAgent:      halvex-vpn "
       "0.2.0\n",
       "", R"({"type":"GET_SETTINGS"})"},
      {{"status", "--json"}, 0,
       R"({"type":"STATUS","state":"CONNECTED","connected":true,"location":"BR","version":"0.2.0","lockdown":true,"resume":false,"lan":true})"
       "\n",
       "", R"({"type":"GET_SETTINGS"})"},
      // A typo is caught before it reaches the agent: the tunnel stays, nothing is stored.
      {{"connect", "XX"}, 1, "", "Unknown location \"XX\". Choose one of: BR, US.\n", R"({"type":"GET_LOCATIONS"})"},
      {{"connect", "us", "--json"}, 1, "", "Unknown location \"us\". Did you mean US?\n", R"({"type":"GET_LOCATIONS"})"},
      {{"location", "ZZ"}, 1, "", "Unknown location \"ZZ\". Choose one of: BR, US.\n", R"({"type":"GET_LOCATIONS"})"},
      // A listed one goes through, and the agent's own refusal still shows.
      {{"location", "US"}, 1, "", "Reconnection failed: invalid location\n", R"({"type":"SET_LOCATION","location":"US"})"},
      {{"connect", "BR"}, 0, "Connected to BR.\n", "", ""},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    std::string name = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r.code, c.code) << name;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
    if (!c.sent.empty()) {
      // The list grows over all rows, so its last entry belongs to the run that just ended.
      EXPECT_EQ(received().back(), c.sent) << name;
    }
  }
  // Looks at every request of the test, not only the last of each run, so a CONNECT with the
  // mistyped ID cannot hide in the middle.
  for (const auto& line : received()) EXPECT_EQ(line.find("\"CONNECT\",\"location\":\"XX\""), std::string::npos) << line;
}

TEST_F(Program, ASettingTheAgentRefusesOrDoesNotKnow) {
  startAgent({{"SET_SETTINGS", R"({"type":"ERROR","error":"lockdown: nft: Operation not permitted"})"}});
  auto r = run({"lockdown", "on"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "lockdown: nft: Operation not permitted\n");
  // stopAgent leaves the socket file in place, and bind fails on an existing path. The file has to
  // be unlinked before the second agent starts.
  stopAgent();
  ::unlink(socket_.c_str());
  // An agent of an older version.
  startAgent({{"GET_STATUS", R"({"type":"STATUS","state":"READY","connected":false,"location":"BR","version":"0.2.0"})"}});
  // The second agent has no entry for settings requests, so the default "unknown command" answer
  // applies and the program repeats it.
  r = run({"resume", "off"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "unknown command\n");
  // Here GET_SETTINGS fails in the same way, but status must not: it prints the STATUS answer
  // without the settings and exits with 0.
  r = run({"status", "--json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, R"({"type":"STATUS","state":"READY","connected":false,"location":"BR","version":"0.2.0"})" "\n");
}

// The agent's refusal of this account is told apart from "not running".
TEST_F(Program, RefusedAccountIsNoPermission) {
  // The program is expected to show its own fixed message for this refusal and not the agent's
  // text.
  const std::string refusal = R"({"type":"ERROR","error":"permission denied: uid 999 is not an ordinary account"})";
  // Each request type these commands may start with is refused, because they do not all begin with
  // the same one: connect with a location asks for GET_LOCATIONS first.
  startAgent({{"GET_STATUS", refusal}, {"CONNECT", refusal}, {"DISCONNECT", refusal}, {"SET_LOCATION", refusal},
              {"GET_LOCATIONS", refusal}});
  const ProgramCase cases[] = {
      {{"status"}, 4, "", kNoPermissionLine},
      {{"connect", "DE"}, 4, "", kNoPermissionLine},
      {{"disconnect"}, 4, "", kNoPermissionLine},
      {{"location", "DE"}, 4, "", kNoPermissionLine},
      {{"doctor"}, 4, "", kNoPermissionLine},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
}

// Not connected, but the agent could not put the resolver back: that one
// check fails, the rest are skipped.
TEST_F(Program, DoctorFailsTheResolverWhenTheRestoreFailed) {
  // The state is READY, so the tunnel checks cannot run; the error text is the only sign that the
  // resolver is still changed.
  startAgent({{"GET_STATUS", R"({"type":"STATUS","state":"READY","connected":false,"location":"BR",)"
                             R"("error":"network settings not restored (retrying): read-only file system",)"
                             R"("version":"0.2.0"})"}});
  auto r = run({"doctor"});
  // One failed check is enough for status 1, whatever number was skipped.
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, ::testing::HasSubstr("FAIL  the resolver uses only the tunnel's DNS: network settings not restored "
                                          "(retrying): read-only file system\n"));
  EXPECT_THAT(r.out, ::testing::HasSubstr("SKIP  a name lookup goes through the tunnel"));
}

TEST_F(Program, AnAnswerOfAnotherKindIsAFailure) {
  // Two kinds of wrong answer: valid JSON of type ERROR, whose text is shown, and a line that is
  // not JSON, which gives a fixed message. Both exit with 1 and not 3, since an agent did answer.
  startAgent({{"GET_STATUS", R"({"type":"ERROR","error":"unknown command GET_STATUS"})"},
              {"GET_LOCATIONS", "this is not json"}});
  auto r = run({"status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "unknown command GET_STATUS\n");
  r = run({"locations"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "invalid answer from the agent\n");
}

}  // namespace
}  // namespace halvex::cli
