/*
 * Checks the tunnel's text formats by table (engine configuration, engine report, "host:port") and
 * then its bring-up, later changes and teardown against fakes. Shell scripts placed first on PATH
 * stand in for the system's route, ifconfig and ip and append their runs to a log file, while a
 * fake engine and the backend's hooks append their steps to a list in memory. A test brings a
 * tunnel up through the fixture, calls it, and compares both records with the exact lines
 * expected. PATH and the FAKE_ variables belong to the whole process, so the fixture's tests must
 * not run side by side in one process.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "tunnel/tunnel_internal.h"

namespace halvex::tunnel {
namespace {

// One repeated byte makes the hex form easy to write out: 0x11 becomes 64 times '1', and 0xab
// becomes "ab" 32 times.
keys::Key keyOf(uint8_t fill) {
  std::array<uint8_t, 32> b{};
  b.fill(fill);
  return keys::Key(std::span<const uint8_t, 32>(b));
}

// The baseline the tests vary. It has no TcpEndpoint, so a tunnel made from it has no relay unless
// the test adds one. The hooks used here merely record BackupPath, so it need not exist.
TunnelConfig sampleConfig() {
  TunnelConfig c;
  c.PrivateKey = keyOf(0x11);
  c.PeerPublicKey = keyOf(0xab);
  c.Endpoint = "vpn.example:51820";
  c.Address = "10.64.0.2/32";
  c.DNS = {"10.64.0.1"};
  c.AllowedIPs = {"0.0.0.0/0", "::/0"};
  c.MTU = 1420;
  c.BackupPath = "/tmp/none/dns-backup.json";
  return c;
}

// The whole text is compared, so the order of the lines counts too: the peer's lines must follow
// its public_key. The endpoint comes from the second argument, already resolved, and not from
// cfg.Endpoint, which still holds a name here.
TEST(UapiConfig, EightLinesForTwoAllowedIps) {
  EXPECT_EQ(uapiConfig(sampleConfig(), "203.0.113.7:51820"),
            "private_key=" + std::string(64, '1') + "\nreplace_peers=true\npublic_key=" +
                [] {
                  std::string s;
                  for (int i = 0; i < 32; ++i) s += "ab";
                  return s;
                }() +
                "\nendpoint=203.0.113.7:51820\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\n"
                "allowed_ip=0.0.0.0/0\nallowed_ip=::/0\n");
  // Without allowed addresses no allowed_ip line may appear. The search text ends in '=', so the
  // replace_allowed_ips=true line, with its extra 's', does not match it.
  auto c = sampleConfig();
  c.AllowedIPs.clear();
  EXPECT_EQ(uapiConfig(c, "x:1").find("allowed_ip="), std::string::npos);
}

// unixNanos is compared only when handshake is true; the cases without a handshake put 0 there.
struct StatsCase {
  const char* name;
  std::string report;
  bool handshake;
  int64_t unixNanos;
  uint64_t rx, tx;
};
// Without this, a failing case would be printed by gtest as raw bytes instead of by its name.
void PrintTo(const StatsCase& c, std::ostream* os) { *os << c.name; }

class ParseStats : public ::testing::TestWithParam<StatsCase> {};

// The handshake check is an ASSERT because the next step dereferences the optional, which must not
// happen when it is empty.
TEST_P(ParseStats, Reads) {
  const auto& c = GetParam();
  TunnelStats s = parseStats(c.report);
  ASSERT_EQ(s.LastHandshake.has_value(), c.handshake);
  if (c.handshake) {
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(s.LastHandshake->time_since_epoch()).count(),
              c.unixNanos);
  }
  EXPECT_EQ(s.RxBytes, c.rx);
  EXPECT_EQ(s.TxBytes, c.tx);
}

// A time of 0 seconds means no handshake, and so does 2^64-1, which is -1 when read as signed.
// Nanoseconds above a second carry over: 10 s + 2500000000 ns = 12500000000 ns. Saturated times
// end at 9223372035 whole seconds, just below what 64-bit signed nanoseconds hold (about
// 9223372036.85 s). With two peers the later counters replace the earlier ones, 3 and 4 and not
// the sums 4 and 6. An overlong line ends the reading but keeps what came before it, so rx is 7
// and tx stays 0.
INSTANTIATE_TEST_SUITE_P(
    Reports, ParseStats,
    ::testing::Values(
        StatsCase{"before_handshake", "public_key=ab\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=148\nrx_bytes=0\nerrno=0\n",
                  false, 0, 0, 148},
        StatsCase{"after_handshake", "last_handshake_time_sec=1700000000\nlast_handshake_time_nsec=5\nrx_bytes=92\ntx_bytes=180\n",
                  true, 1700000000000000005, 92, 180},
        StatsCase{"nanoseconds_carry", "last_handshake_time_sec=10\nlast_handshake_time_nsec=2500000000\n", true,
                  12500000000, 0, 0},
        StatsCase{"two_peers_last_wins", "rx_bytes=1\ntx_bytes=2\npublic_key=cd\nrx_bytes=3\ntx_bytes=4\n", false, 0, 3, 4},
        StatsCase{"garbage_counts_zero", "rx_bytes=12x\ntx_bytes= 5\nnoequals\n", false, 0, 0, 0},
        StatsCase{"overflow_saturates", "rx_bytes=99999999999999999999999\n", false, 0, UINT64_MAX, 0},
        // Past the clock's end in 2262: saturated there, never wrapped to before 1970.
        StatsCase{"year_2300_saturates", "last_handshake_time_sec=10413792000\nlast_handshake_time_nsec=0\n", true,
                  9223372035000000000, 0, 0},
        StatsCase{"largest_seconds_saturate", "last_handshake_time_sec=9223372036854775807\nlast_handshake_time_nsec=999999999\n",
                  true, 9223372035000000000, 0, 0},
        StatsCase{"carry_past_the_end_saturates", "last_handshake_time_sec=9223372035\nlast_handshake_time_nsec=18446744073709551615\n",
                  true, 9223372035000000000, 0, 0},
        StatsCase{"year_2200_exact", "last_handshake_time_sec=7258118400\nlast_handshake_time_nsec=7\n", true,
                  7258118400000000007, 0, 0},
        StatsCase{"negative_seconds", "last_handshake_time_sec=18446744073709551615\n", false, 0, 0, 0},
        StatsCase{"long_line_stops_reading", "rx_bytes=7\n" + std::string(70000, 'x') + "\ntx_bytes=9\n", false, 0, 7, 0}),
    [](const auto& p) { return std::string(p.param.name); });

// A null err marks a case that must split; otherwise host and port are null and not looked at.
struct SplitCase {
  const char* in;
  const char* host;
  const char* port;
  const char* err;
};
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.in; }

class SplitHostPort : public ::testing::TestWithParam<SplitCase> {};

// A successful split is also joined again and must give the input back, which ties the two
// functions together: the brackets taken off an IPv6 host have to return.
TEST_P(SplitHostPort, Splits) {
  const auto& c = GetParam();
  auto r = splitHostPort(c.in);
  if (c.err) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.err);
    return;
  }
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->first, c.host);
  EXPECT_EQ(r->second, c.port);
  EXPECT_EQ(joinHostPort(r->first, r->second), c.in) << "joined back";
}

// The brackets are what tells an IPv6 host from its port. "2001:db8::1:51820" without them could
// end in a port or in one more address group, so it is refused rather than guessed at.
INSTANTIATE_TEST_SUITE_P(Endpoints, SplitHostPort,
                         ::testing::Values(SplitCase{"203.0.113.7:51820", "203.0.113.7", "51820", nullptr},
                                           SplitCase{"gw.example:51820", "gw.example", "51820", nullptr},
                                           SplitCase{"[2001:db8::1]:51820", "2001:db8::1", "51820", nullptr},
                                           SplitCase{"gw.example", nullptr, nullptr, "address gw.example: missing port in address"},
                                           SplitCase{"2001:db8::1:51820", nullptr, nullptr,
                                                     "address 2001:db8::1:51820: too many colons in address"}));

// Address literals and localhost keep the test independent of a name server. The IPv6 literal
// fails because only IPv4 is resolved. Just the start of that error is compared, since the rest is
// the system resolver's own wording.
TEST(ResolveEndpoint, LiteralsAndFailures) {
  auto r = resolveEndpoint("192.0.2.10:51820");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ip, "192.0.2.10");
  EXPECT_EQ(r->port, "51820");
  auto v6 = resolveEndpoint("[2001:db8::1]:51820");
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().text().rfind("cannot resolve 2001:db8::1: ", 0), 0u) << v6.error().text();
  auto local = resolveEndpoint("localhost:51820");
  ASSERT_TRUE(local) << local.error().text();
  EXPECT_EQ(local->ip, "127.0.0.1");
}

// ---- bring-up on the macOS path, with fake route/ifconfig on PATH ----

struct Calls {
  std::vector<std::string> lines;  // one per engine step or tool run, in order
};

// Records the steps the tunnel asks of its device and can refuse one of them. The list is held by
// reference, so it must outlive the device.
class FakeDevice final : public EngineDevice {
 public:
  FakeDevice(Calls& c, std::string failOn) : c_(c), failOn_(std::move(failOn)) {}
  // The first 12 characters are exactly "private_key=", so every full configuration is recorded as
  // the same short line, without the key itself.
  Status set(const std::string& config) override { return step("set " + config.substr(0, 12)); }
  Status up() override { return step("up"); }
  // A fixed report of an engine that has sent 148 bytes and has had no handshake yet.
  Expected<std::string> get() override { return std::string("last_handshake_time_sec=0\ntx_bytes=148\n"); }
  // Goes around step(), since closing returns no status and cannot be refused.
  void close() override { c_.lines.push_back("engine close"); }
  // An empty ipPort is recorded as "engine tcp " with nothing after it, which is how the tests
  // recognise the return to UDP.
  Status setTcpEndpoint(const std::string& ipPort) override { return step("tcp " + ipPort); }

 private:
  // The step is recorded before it may fail, so a refused step still shows in the list. failOn_ is
  // matched as a prefix: "set" refuses "set private_key=", while an empty failOn_ refuses nothing.
  Status step(const std::string& what) {
    c_.lines.push_back("engine " + what);
    if (!failOn_.empty() && what.rfind(failOn_, 0) == 0) return fail("engine refused " + failOn_);
    return {};
  }
  Calls& c_;
  std::string failOn_;
};

class FakeEngine final : public Engine {
 public:
  FakeEngine(Calls& c, std::string failOn) : c_(c), failOn_(std::move(failOn)) {}
  // The attempt is recorded even when it fails, and then no device exists, so nothing is left to
  // close. The fixed name utun5 is what the expected route and ifconfig lines contain.
  Expected<EngineHandle> create(int mtu) override {
    c_.lines.push_back("engine create " + std::to_string(mtu));
    if (failOn_ == "create") return fail("no utun");
    return EngineHandle{"utun5", std::make_unique<FakeDevice>(c_, failOn_)};
  }

 private:
  Calls& c_;
  std::string failOn_;
};

// Runs the real macOS route code against fake tools, and everything else against a fake backend.
// Each test gets its own temporary directory for the tools and their log.
class DarwinUp : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/halvex-tunnel-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    log_ = dir_ + "/calls.log";
    for (const char* tool : {"route", "ifconfig"}) {
      std::ofstream f(dir_ + "/" + tool);
      // Records "tool arg|arg|…"; fails when the line matches $FAKE_FAIL;
      // "route -n get default" prints $FAKE_ROUTE_FILE.
      f << "#!/bin/sh\n"
           "line=\"" << tool << "\"; for a in \"$@\"; do line=\"$line|$a\"; done\n"
           "echo \"$line\" >> " << log_ << "\n"
           "if [ -n \"$FAKE_FAIL\" ] && [ \"$line\" = \"$FAKE_FAIL\" ]; then echo \"$FAKE_FAIL: failed\"; exit 1; fi\n"
           "if [ \"$line\" = \"route|-n|get|default\" ]; then cat \"$FAKE_ROUTE_FILE\"; fi\n"
           "exit 0\n";
      // The script has to be flushed and no longer open for writing before it is run; a system may
      // refuse to execute a file that a process still holds open for writing.
      f.close();
      std::filesystem::permissions(dir_ + "/" + tool, std::filesystem::perms::owner_all);
    }
    // Kept for TearDown. The fake directory goes in front of the old PATH, not in its place,
    // because the scripts themselves still need sh and cat.
    oldPath_ = std::getenv("PATH");
    ::setenv("PATH", (dir_ + ":" + oldPath_).c_str(), 1);
    setRoute("   route to: default\ndestination: default\n    gateway: 192.168.1.1\n  interface: en0\n");
    ::unsetenv("FAKE_FAIL");
  }
  // The environment outlives the fixture, so a PATH or FAKE_FAIL left behind would reach the next
  // test.
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::unsetenv("FAKE_FAIL");
    std::filesystem::remove_all(dir_);
  }
  // The answer is kept in a file the script reads at each run, so calling this again within a test
  // changes what the next query of the default route sees.
  void setRoute(const std::string& out) {
    ASSERT_TRUE(writeFile(dir_ + "/route.out", out, 0644));
    ::setenv("FAKE_ROUTE_FILE", (dir_ + "/route.out").c_str(), 1);
  }

  // Brings a tunnel up; every tool run and engine step lands in calls, in order.
  Expected<std::unique_ptr<Tunnel>> up(const std::string& engineFail = "", Status applyResult = {},
                                       TunnelConfig cfg = sampleConfig()) {
    // Backend holds plain pointers, so the fixture owns the route operations and the engine for as
    // long as the tunnel may use them. Another call replaces both, so an earlier tunnel must be
    // down by then.
    routes_ = darwinRouteOps();
    engine_ = std::make_unique<FakeEngine>(engine_calls_, engineFail);
    Backend b;
    b.routes = routes_.get();
    b.engine = engine_.get();
    b.resolve = [](const std::string& name) -> Expected<ResolvedEndpoint> {
      if (name == "relay.example:443") return ResolvedEndpoint{"203.0.113.9", "443"};
      return ResolvedEndpoint{"203.0.113.7", "51820"};
    };
    // The hook writes into the same list as the engine, so the order of network settings and
    // engine steps can be compared. dns.at(0) throws on an empty list, so a configuration used
    // here needs at least one name server.
    b.applyNetwork = [this, applyResult](const std::string&, const std::vector<std::string>& dns, const std::string& p) {
      engine_calls_.lines.push_back("apply " + dns.at(0) + " " + p);
      return applyResult;
    };
    b.restoreNetwork = [this](const std::string& p) -> Status {
      engine_calls_.lines.push_back("restore " + p);
      return {};
    };
    // The watch records its own destruction, which is the only sign of when the tunnel lets it go.
    b.watchNetwork = [this](const std::string&, const std::vector<std::string>& dns, const std::string& p) {
      engine_calls_.lines.push_back("watch " + dns.at(0) + " " + p);
      struct Watch final : NetworkWatch {
        Calls& calls;
        explicit Watch(Calls& c) : calls(c) {}
        ~Watch() override { calls.lines.push_back("watch stopped"); }
      };
      return std::unique_ptr<NetworkWatch>(std::make_unique<Watch>(engine_calls_));
    };
    // Comes last, so a test can replace a hook set above or add one. Those left unset, such as
    // guard, setMtu, clamp and prober, stay empty, and the tunnel has to do without them.
    if (more_) more_(b);
    return upWith(cfg, b);
  }
  std::function<void(Backend&)> more_;  // a test's own parts of the backend

  // With a guard that records its local network switches, and the tool runs
  // that came before each.
  Expected<std::unique_ptr<Tunnel>> upGuarded(std::vector<std::string>& switches) {
    // Built apart from up(), with hooks that record nothing and no watch, because here only the
    // guard's switches and the tool runs matter.
    routes_ = darwinRouteOps();
    engine_ = std::make_unique<FakeEngine>(engine_calls_, "");
    Backend b;
    b.routes = routes_.get();
    b.engine = engine_.get();
    b.resolve = [](const std::string&) -> Expected<ResolvedEndpoint> { return ResolvedEndpoint{"203.0.113.7", "51820"}; };
    b.applyNetwork = [](const std::string&, const std::vector<std::string>&, const std::string&) -> Status { return {}; };
    b.restoreNetwork = [](const std::string&) -> Status { return {}; };
    // Does nothing but report its shareLan calls through seen, which the factory below sets.
    struct Guard final : RouteGuard {
      std::function<void(bool)> seen;
      Status install(EngineDevice&, const defaultRoute&) override { return {}; }
      void follow(EngineDevice&, const defaultRoute&) override {}
      void remove() override {}
      Status shareLan(bool on) override {
        seen(on);
        return {};
      }
    };
    b.guard = [this, &switches](const TunnelConfig&, const std::string&) {
      auto g = std::make_unique<Guard>();
      // Writes down how many tool runs the log held at the moment of the switch. "on after 12"
      // would mean that twelve runs were finished before the local ranges were opened, which puts
      // the guard's calls in order with the tools.
      g->seen = [this, &switches](bool on) {
        switches.push_back((on ? "on after " : "off after ") + std::to_string(tools().size()));
      };
      return std::unique_ptr<RouteGuard>(std::move(g));
    };
    return upWith(sampleConfig(), b);
  }

  // Tool runs from the fake tools' log and engine steps merged in order is not
  // possible across processes, so each is checked on its own.
  std::vector<std::string> tools() {
    std::vector<std::string> out;
    std::ifstream f(log_);
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }

  std::string dir_, log_, oldPath_;
  // Takes the steps of the network hooks as well as the engine's. Declared before engine_, which
  // refers to it, so it is destroyed after it.
  Calls engine_calls_;
  std::unique_ptr<RouteOps> routes_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(DarwinUp, ExactCommandsInOrder) {
  auto t = up();
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ((*t)->Name(), "utun5");
  EXPECT_EQ(tools(), (std::vector<std::string>{
                         "route|-n|get|default",
                         "ifconfig|utun5|inet|10.64.0.2/32|10.64.0.2|alias",
                         "ifconfig|utun5|up",
                         "route|-q|-n|delete|-inet|203.0.113.7",
                         "route|-q|-n|add|-inet|203.0.113.7|192.168.1.1",
                         "route|-q|-n|add|-inet|0.0.0.0/1|-interface|utun5",
                         "route|-q|-n|add|-inet|128.0.0.0/1|-interface|utun5",
                         "route|-q|-n|add|-inet6|::/1|-interface|utun5",
                         "route|-q|-n|add|-inet6|8000::/1|-interface|utun5",
                     }));
  // The settings are applied before the watch starts, since the watch keeps in place an override
  // that must already be there.
  EXPECT_EQ(engine_calls_.lines, (std::vector<std::string>{"engine create 1420", "engine set private_key=", "engine up",
                                                           "apply 10.64.0.1 /tmp/none/dns-backup.json",
                                                           "watch 10.64.0.1 /tmp/none/dns-backup.json"}));
  auto s = (*t)->Stats();
  EXPECT_FALSE(s.LastHandshake);
  EXPECT_EQ(s.TxBytes, 148u);
  (*t)->Down();
  // The host route points at the physical network and would stay behind, so it needs its own
  // delete. The two halves get none: they are bound to utun5 and go when the engine closes it.
  EXPECT_EQ(tools().back(), "route|-q|-n|delete|-inet|203.0.113.7");
  EXPECT_EQ(engine_calls_.lines.back(), "engine close");
  // The two lines before the close are checked from the end of the list. A watch still running
  // during the restore could take the restored settings for a change and put the override back.
  EXPECT_EQ(engine_calls_.lines.at(engine_calls_.lines.size() - 2), "restore /tmp/none/dns-backup.json");
  EXPECT_EQ(engine_calls_.lines.at(engine_calls_.lines.size() - 3), "watch stopped") << "stopped before the restore";
}

// Follows one tunnel through UDP, TCP, a repair, UDP again and two swaps, checking at each change
// both the engine's steps and the relay's host route.
TEST_F(DarwinUp, OverTcpTheRelayGetsItsHostRouteAndStaysThroughARehandshake) {
  TunnelConfig cfg = sampleConfig();
  cfg.TcpEndpoint = "relay.example:443";
  auto t = up("", {}, cfg);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_TRUE((*t)->CanUseTcp());
  EXPECT_FALSE((*t)->OverTcp());
  // Drops the bring-up steps, so that the list starts with those of UseTcp and the index used
  // further down holds.
  engine_calls_.lines.clear();
  ASSERT_TRUE((*t)->UseTcp());
  EXPECT_TRUE((*t)->OverTcp());
  // Like the gateway, the relay must be reached over the physical network, or the stream that
  // carries the tunnel would itself be sent into the tunnel.
  EXPECT_EQ(tools().back(), "route|-q|-n|add|-inet|203.0.113.9|192.168.1.1");
  // The engine learns the relay's address before the peer is set again, so the fresh handshake
  // already goes over TCP.
  EXPECT_EQ(engine_calls_.lines, (std::vector<std::string>{"engine tcp 203.0.113.9:443", "engine set private_key="}));
  // A repair's fresh handshake keeps to TCP.
  ASSERT_TRUE((*t)->Rehandshake());
  // Entries 0 and 1 are from UseTcp, so entry 2 is the first step of the repair. It names the
  // relay again, not the gateway's UDP endpoint.
  EXPECT_EQ(engine_calls_.lines.at(2), "engine tcp 203.0.113.9:443");
  // Back to UDP: the engine's stream is given up, the peer set to the gateway
  // again (a fresh handshake), and the relay's host route goes.
  engine_calls_.lines.clear();
  ASSERT_TRUE((*t)->UseUdp());
  EXPECT_FALSE((*t)->OverTcp());
  EXPECT_EQ(engine_calls_.lines, (std::vector<std::string>{"engine tcp ", "engine set private_key="}));
  EXPECT_EQ(tools().back(), "route|-q|-n|delete|-inet|203.0.113.9");
  // A new peer taken in while on TCP keeps TCP when it has a relay, else goes to UDP.
  ASSERT_TRUE((*t)->UseTcp());
  // The swap is allowed because address, DNS and MTU are the same as before; a difference in one
  // of them would need a new interface.
  ASSERT_TRUE((*t)->Swap(cfg));
  EXPECT_TRUE((*t)->OverTcp());
  TunnelConfig noRelay = cfg;
  noRelay.TcpEndpoint.clear();
  // Losing the relay changes the transport at once, and it also withdraws the fallback: CanUseTcp
  // turns false and a later UseTcp fails.
  ASSERT_TRUE((*t)->Swap(noRelay));
  EXPECT_FALSE((*t)->OverTcp());
  EXPECT_FALSE((*t)->CanUseTcp());
  EXPECT_FALSE((*t)->UseTcp());
  (*t)->Down();
  auto ran = tools();
  EXPECT_NE(std::find(ran.begin(), ran.end(), "route|-q|-n|delete|-inet|203.0.113.9"), ran.end())
      << "the relay's host route outlived the tunnel";
}

// The refused UseTcp must also leave the state alone, so OverTcp is still false afterwards.
TEST_F(DarwinUp, WithoutATcpEndpointThereIsNoFallback) {
  auto t = up();
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_FALSE((*t)->CanUseTcp());
  EXPECT_FALSE((*t)->UseTcp());
  EXPECT_FALSE((*t)->OverTcp());
  (*t)->Down();
}

// "link#14" is no address that a route could go through, so it is treated like a missing gateway
// and the host route names the interface instead.
TEST_F(DarwinUp, LinkLayerOrMissingGatewayRoutesEndpointThroughInterface) {
  for (const char* route : {"gateway: link#14\ninterface: ppp0\n", "interface: ppp0\n"}) {
    // Each round needs an empty log, since the index below counts from the start: query, address,
    // link up, delete, and then the add at index 4. Removing a file that is not there yet is no
    // error.
    std::filesystem::remove(log_);
    setRoute(route);
    auto t = up();
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(tools().at(4), "route|-q|-n|add|-inet|203.0.113.7|-interface|ppp0") << route;
    (*t)->Down();
  }
}

// The default route is read before anything is created, so being offline ends the bring-up with an
// empty engine list and nothing to undo.
TEST_F(DarwinUp, NodefaultRouteCreatesNothing) {
  setRoute("route: writing to routing socket: not in table\n");
  auto t = up();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "no default route: is the computer offline?");
  EXPECT_TRUE(engine_calls_.lines.empty());
}

TEST_F(DarwinUp, AddressWithoutHostSuffixPassedUnchanged) {
  // The /32 suffix is stripped only for the second ifconfig argument of an IPv4 address.
  routes_ = darwinRouteOps();
  // Calls the route operations directly, without a tunnel. The second address is the far end of
  // the point-to-point link; "/24" stays on it, while the "/32" of the bring-up test is cut off
  // there.
  ASSERT_TRUE(routes_->setAddress("utun5", "10.64.0.2/24"));
  ASSERT_TRUE(routes_->setAddress("utun5", "10.64.0.2"));
  // An IPv6 address goes to the inet6 family with its prefix length apart.
  ASSERT_TRUE(routes_->setAddress("utun5", "fd00:64::2/128"));
  // An IPv6 address without a prefix length is taken as a single host, so it gives the same
  // command as the one with /128.
  ASSERT_TRUE(routes_->setAddress("utun5", "fd00:64::2"));
  EXPECT_EQ(tools(), (std::vector<std::string>{"ifconfig|utun5|inet|10.64.0.2/24|10.64.0.2/24|alias",
                                               "ifconfig|utun5|inet|10.64.0.2|10.64.0.2|alias",
                                               "ifconfig|utun5|inet6|fd00:64::2|prefixlen|128|alias",
                                               "ifconfig|utun5|inet6|fd00:64::2|prefixlen|128|alias"}));
}

// One case makes one step of the bring-up fail. failTool must equal a whole line of the tool log,
// '|' included, while failEngine is a prefix of an engine step.
struct StepFailure {
  const char* name;
  const char* failTool;    // the fake tool line that fails, or ""
  const char* failEngine;  // the engine step that fails, or ""
  bool applyFails;
  const char* error;  // prefix of the returned error
  bool created;       // an engine existed and must have been closed
};
void PrintTo(const StepFailure& c, std::ostream* os) { *os << c.name; }

class DarwinUpFailure : public DarwinUp, public ::testing::WithParamInterface<StepFailure> {};

TEST_P(DarwinUpFailure, LeavesNothingBehind) {
  const auto& f = GetParam();
  // The variable is inherited by the fake tools. SetUp has cleared it, so an empty failTool leaves
  // all of them succeeding.
  if (*f.failTool) ::setenv("FAKE_FAIL", f.failTool, 1);
  auto t = up(f.failEngine, f.applyFails ? Status(fail("networksetup -listallnetworkservices: exit status 1: ")) : Status{});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text().rfind(f.error, 0), 0u) << t.error().text();
  // When no device was created there is nothing to tear down, so the list holds at most the
  // attempt itself and the checks of the teardown do not apply.
  if (!f.created) {
    EXPECT_TRUE(engine_calls_.lines.empty() || engine_calls_.lines == std::vector<std::string>{"engine create 1420"});
    return;
  }
  // Down ran: settings restored, endpoint route deleted, engine (and with it the
  // interface and its routes) closed.
  ASSERT_GE(engine_calls_.lines.size(), 2u);
  // The same ending is expected wherever the bring-up stopped. When "set" is refused the list is
  // create, set, restore, close, although no settings were applied and no host route was added
  // yet; so the restore and the delete must both cope with having nothing to undo.
  EXPECT_EQ(engine_calls_.lines.back(), "engine close");
  EXPECT_EQ(engine_calls_.lines[engine_calls_.lines.size() - 2], "restore /tmp/none/dns-backup.json");
  EXPECT_EQ(tools().back(), "route|-q|-n|delete|-inet|203.0.113.7");
}

// The cases follow the order of the bring-up. A tool's failure is reported as its command line
// with spaces, its exit status and its output; only the start is compared. The names become part
// of the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Steps, DarwinUpFailure,
    ::testing::Values(
        StepFailure{"create", "", "create", false, "create utun: no utun", false},
        StepFailure{"configure", "", "set", false, "configure wireguard: engine refused set", true},
        StepFailure{"engine_up", "", "up", false, "engine refused up", true},
        StepFailure{"address", "ifconfig|utun5|inet|10.64.0.2/32|10.64.0.2|alias", "", false,
                    "ifconfig utun5 inet 10.64.0.2/32 10.64.0.2 alias: exit status 1: ", true},
        StepFailure{"link_up", "ifconfig|utun5|up", "", false, "ifconfig utun5 up: exit status 1", true},
        StepFailure{"host_route", "route|-q|-n|add|-inet|203.0.113.7|192.168.1.1", "", false,
                    "route -q -n add -inet 203.0.113.7 192.168.1.1: exit status 1", true},
        StepFailure{"first_half", "route|-q|-n|add|-inet|0.0.0.0/1|-interface|utun5", "", false,
                    "route -q -n add -inet 0.0.0.0/1 -interface utun5: exit status 1", true},
        StepFailure{"second_half", "route|-q|-n|add|-inet|128.0.0.0/1|-interface|utun5", "", false,
                    "route -q -n add -inet 128.0.0.0/1 -interface utun5: exit status 1", true},
        StepFailure{"network_settings", "", "", true, "networksetup -listallnetworkservices", true}),
    [](const auto& p) { return std::string(p.param.name); });

// The first failure has to end the bring-up, so no line for the other half may show up in the log.
TEST_F(DarwinUp, FirstHalfFailureDoesNotTrySecond) {
  ::setenv("FAKE_FAIL", "route|-q|-n|add|-inet|0.0.0.0/1|-interface|utun5", 1);
  ASSERT_FALSE(up());
  for (const auto& l : tools()) EXPECT_EQ(l.find("128.0.0.0/1"), std::string::npos) << l;
}

// Unlike the IPv4 halves, a failed IPv6 half neither stops the bring-up nor keeps the second one
// from being tried.
TEST_F(DarwinUp, IPv6RouteFailuresAreNotFatal) {
  ::setenv("FAKE_FAIL", "route|-q|-n|add|-inet6|::/1|-interface|utun5", 1);
  auto t = up();
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(tools().back(), "route|-q|-n|add|-inet6|8000::/1|-interface|utun5");
  (*t)->Down();
}

// What stays inside gets its routes into the tunnel before the local ranges
// leave it, once per tunnel; switching off leaves them (they go with it).
TEST_F(DarwinUp, SharingTheLocalNetworkKeepsTheTunnelsOwnAddressesInsideFirst) {
  std::vector<std::string> switches;
  auto t = upGuarded(switches);
  ASSERT_TRUE(t) << t.error().text();
  // The runs of the bring-up are counted here, so that the comparisons below cover just those
  // ShareLan adds.
  const size_t before = tools().size();
  ASSERT_TRUE((*t)->ShareLan(true, {"192.0.2.10"}));
  // The name server and the tunnel's own address come first, then the caller's list. As
  // single-host routes they are more specific than a local range that contains them, so they still
  // lead into the tunnel when that range is opened.
  const std::vector<std::string> kept{
      "route|-q|-n|add|-inet|10.64.0.1/32|-interface|utun5",
      "route|-q|-n|add|-inet|10.64.0.2/32|-interface|utun5",
      "route|-q|-n|add|-inet|192.0.2.10/32|-interface|utun5",
  };
  auto all = tools();
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), kept);
  // The count includes all three new routes, so they were in place when the guard opened the local
  // ranges. In the other order, traffic to these addresses could leave by the physical link for a
  // moment.
  ASSERT_EQ(switches, (std::vector<std::string>{"on after " + std::to_string(before + kept.size())}));
  ASSERT_TRUE((*t)->ShareLan(false, {"192.0.2.10"}));
  ASSERT_TRUE((*t)->ShareLan(true, {"192.0.2.10", "2001:db8::10"}));
  all = tools();
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before + kept.size()), all.end()),
            (std::vector<std::string>{"route|-q|-n|add|-inet6|2001:db8::10/128|-interface|utun5"}))
      << "only what was not kept inside yet";
  EXPECT_EQ(switches.size(), 3u);
  EXPECT_EQ(switches[1].rfind("off after ", 0), 0u);
  (*t)->Down();

  // up() sets no guard, and ShareLan must then report an error instead of seeming to work.
  auto bare = up();
  ASSERT_TRUE(bare);
  EXPECT_FALSE((*bare)->ShareLan(true, {})) << "no local network routes without the route guard";
}

// Covers the Linux route operations alone, called directly and without an engine. The fake ip
// joins the other tools on PATH and writes to the same log.
TEST_F(DarwinUp, LinuxRoutesUseIpWithTheSameRoutes) {
  // The same fake-tool recorder serves for ip: one line per run.
  std::ofstream f(dir_ + "/ip");
  f << "#!/bin/sh\n"
       "line=ip; for a in \"$@\"; do line=\"$line|$a\"; done\n"
       "echo \"$line\" >> " << log_ << "\n"
       "if [ \"$line\" = \"ip|-4|route|show|default\" ]; then cat \"$FAKE_ROUTE_FILE\"; fi\n";
  f.close();
  std::filesystem::permissions(dir_ + "/ip", std::filesystem::perms::owner_all);
  auto r = linuxRouteOps();

  // With several default routes the first line wins, so eth0 is taken and wwan0 ignored.
  setRoute("default via 192.168.77.1 dev eth0 proto static metric 100\ndefault dev wwan0 scope link\n");
  defaultRoute d = r->readDefaultRoute();
  EXPECT_EQ(d.Gateway, "192.168.77.1");
  EXPECT_EQ(d.Interface, "eth0");
  // A route without "via" has no gateway: Gateway is empty and the interface alone describes the
  // way out.
  setRoute("default dev ppp0 scope link\n");
  d = r->readDefaultRoute();
  EXPECT_EQ(d.Gateway, "");
  EXPECT_EQ(d.Interface, "ppp0");
  // No output means no default route, which is told by an empty Interface rather than by an error.
  setRoute("");
  EXPECT_EQ(r->readDefaultRoute().Interface, "");

  // A bare address gets the single-host length, /32 or /128, while a length that is given, such as
  // /24, is kept.
  ASSERT_TRUE(r->setAddress("utun0", "10.64.0.2"));
  ASSERT_TRUE(r->setAddress("utun0", "10.64.0.2/24"));
  ASSERT_TRUE(r->setAddress("utun0", "fd00:64::2"));
  ASSERT_TRUE(r->setAddress("utun0", "fd00:64::2/128"));
  ASSERT_TRUE(r->linkUp("utun0"));
  r->deleteHostRoute("203.0.113.2");
  // With a gateway the route names both it and the interface; with an empty one, the interface
  // alone.
  ASSERT_TRUE(r->addHostRoute("203.0.113.2", {"192.168.77.1", "eth0"}));
  ASSERT_TRUE(r->addHostRoute("203.0.113.2", {"", "ppp0"}));
  ASSERT_TRUE(r->addRoute4("0.0.0.0/1", "utun0"));
  ASSERT_TRUE(r->addRoute6("::/1", "utun0"));
  // The first three lines come from the three reads above, the rest from one call each.
  EXPECT_EQ(tools(), (std::vector<std::string>{
                         "ip|-4|route|show|default",
                         "ip|-4|route|show|default",
                         "ip|-4|route|show|default",
                         "ip|-4|address|add|10.64.0.2/32|dev|utun0",
                         "ip|-4|address|add|10.64.0.2/24|dev|utun0",
                         "ip|-6|address|add|fd00:64::2/128|dev|utun0",
                         "ip|-6|address|add|fd00:64::2/128|dev|utun0",
                         "ip|link|set|dev|utun0|up",
                         "ip|-4|route|del|203.0.113.2/32",
                         "ip|-4|route|add|203.0.113.2/32|via|192.168.77.1|dev|eth0",
                         "ip|-4|route|add|203.0.113.2/32|dev|ppp0",
                         "ip|-4|route|add|0.0.0.0/1|dev|utun0",
                         "ip|-6|route|add|::/1|dev|utun0",
                     }));
}

}  // namespace
}  // namespace halvex::tunnel

namespace halvex::tunnel {
namespace {

// The MTU's life in a tunnel: lowered and clamped for a narrow path, kept for
// an unknown one, put back for a new network, the clamp gone with the tunnel.
TEST_F(DarwinUp, FitsANarrowPathAndUndoesItAll) {
  // Declared before the tunnel, so it outlives the clamp, which writes to it when the tunnel goes
  // down.
  std::vector<std::string> log;
  struct Clamp final : MssClamp {
    std::vector<std::string>& log;
    explicit Clamp(std::vector<std::string>& l) : log(l) {}
    Status apply(int m4, int m6) override {
      log.push_back("clamp " + std::to_string(m4) + " " + std::to_string(m6));
      return {};
    }
    void remove() override { log.push_back("unclamp"); }
  };
  struct Prober final : PathProber {
    // Returns no replies: the test needs a prober to exist, not to measure, and hands its results
    // to FitPath itself.
    std::vector<int> echo(const std::vector<int>&, std::chrono::milliseconds) override { return {}; }
  };
  // Must be set before up(), which passes its backend through more_ just before building the
  // tunnel.
  more_ = [&log](Backend& b) {
    b.setMtu = [&log](const std::string& link, int mtu) -> Status {
      log.push_back("mtu " + link + " " + std::to_string(mtu));
      return {};
    };
    b.clamp = [&log](const std::string& link, const std::string& backup) -> std::unique_ptr<MssClamp> {
      log.push_back("new clamp " + link + " " + backup);
      return std::make_unique<Clamp>(log);
    };
    b.prober = [&log](const std::string& link, const std::string& target) -> std::unique_ptr<PathProber> {
      log.push_back("prober " + link + " " + target);
      return std::make_unique<Prober>();
    };
  };
  auto up1 = up();
  ASSERT_TRUE(up1) << up1.error().text();
  Tunnel& t = **up1;
  EXPECT_EQ(t.Mtu(), 1420);
  EXPECT_EQ(t.MtuNote(), "");
  EXPECT_TRUE(t.PathProbe());
  // Neither an unknown result nor a clean one at the current MTU may touch the interface. The
  // clamp is not even created yet; it is made when a narrow path first needs it.
  ASSERT_TRUE(t.FitPath({PathFit::kUnknown, 0}));
  ASSERT_TRUE(t.FitPath({PathFit::kClean, 1420}));
  EXPECT_EQ(log, (std::vector<std::string>{"prober utun5 10.64.0.1"})) << "nothing to change";
  log.clear();

  // The TCP segment limits are the MTU less the headers: 1328 - 40 = 1288 for IPv4 (20 IP + 20
  // TCP) and 1328 - 60 = 1268 for IPv6 (40 + 20).
  ASSERT_TRUE(t.FitPath({PathFit::kNarrow, 1328}));
  EXPECT_EQ(t.Mtu(), 1328);
  EXPECT_EQ(t.MtuNote(), "lowered: large packets are lost on this path");
  // Measured again at the lowered MTU, the path still fits: nothing changes.
  ASSERT_TRUE(t.FitPath({PathFit::kClean, 1328}));
  // The path carries less than 1280, the smallest MTU IPv6 allows, so the interface stops there
  // and the clamp does the rest: 1216 - 40 = 1176 and 1216 - 60 = 1156. The note then gives both
  // the measured size and the IPv4 segment limit.
  ASSERT_TRUE(t.FitPath({PathFit::kNarrow, 1216}));
  EXPECT_EQ(t.Mtu(), 1280);
  EXPECT_EQ(t.MtuNote(),
            "lowered: large packets are lost on this path; it carries 1216 bytes, so TCP is held to 1176-byte segments");
  ASSERT_TRUE(t.ResetMtu());
  EXPECT_EQ(t.Mtu(), 1420);
  EXPECT_EQ(t.MtuNote(), "");
  // ResetMtu has given the first clamp up, so this narrow path makes a second one, whereas the
  // step from 1328 to 1216 reused the clamp it had.
  ASSERT_TRUE(t.FitPath({PathFit::kNarrow, 1328}));
  EXPECT_EQ(log, (std::vector<std::string>{"new clamp utun5 /tmp/none/dns-backup.json", "clamp 1288 1268", "mtu utun5 1328",
                                           "clamp 1176 1156", "mtu utun5 1280", "mtu utun5 1420", "unclamp",
                                           "new clamp utun5 /tmp/none/dns-backup.json", "clamp 1288 1268",
                                           "mtu utun5 1328"}))
      << "the clamp before a lower MTU, and gone once the MTU is back";
  log.clear();
  t.Down();
  // The clamp's rules are removed explicitly, but the MTU is not put back: it belongs to the
  // interface, which goes with the engine.
  EXPECT_EQ(log, (std::vector<std::string>{"unclamp"}));
}

// The path's echoes need an IPv4 target, and the only name server here is an IPv6 one. The factory
// fails the test if it is called at all, so a null prober from it would not be enough.
TEST_F(DarwinUp, WithoutAnIPv4NameServerThePathIsNotProbed) {
  more_ = [](Backend& b) {
    b.prober = [](const std::string&, const std::string&) -> std::unique_ptr<PathProber> {
      ADD_FAILURE() << "no target, no prober";
      return nullptr;
    };
  };
  TunnelConfig cfg = sampleConfig();
  cfg.DNS = {"fd00::53"};
  auto t = up("", {}, cfg);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_FALSE((*t)->PathProbe());
  // more_ sets no setMtu here, so the narrow result cannot be carried out, and the MTU reported
  // afterwards must still be the real one, 1420.
  EXPECT_FALSE((*t)->FitPath({PathFit::kNarrow, 1328})) << "no way to set the MTU: an error, not a silent no";
  EXPECT_EQ((*t)->Mtu(), 1420);
  (*t)->Down();
}

}  // namespace
}  // namespace halvex::tunnel
