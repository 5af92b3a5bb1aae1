// The route guard against fake ip tools and a recording engine device, the
// start-up restore from its record, the macOS interface pin, the netlink filter
// of the route monitor, and the tunnel following a changed default route.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "tunnel/route_guard.h"
#include "tunnel/route_monitor.h"
#include "tunnel/test_util.h"
#include "tunnel/tunnel_internal.h"

namespace halvex::tunnel {
namespace {

using testutil::Canned;
using testutil::FakeTools;
using testutil::TempDir;
using Calls = std::vector<std::vector<std::string>>;

// Stands in for the engine's device and keeps one ordered log of config, bind, TCP and close
// calls, so a test can compare the whole sequence at once. up() and get() succeed without leaving
// an entry.
class RecordingDevice final : public EngineDevice {
 public:
  Status set(const std::string& config) override {
    log.push_back("set " + config);
    return {};
  }
  Status up() override { return {}; }
  Expected<std::string> get() override { return std::string(); }
  void close() override { log.push_back("close"); }
  Status setTcpEndpoint(const std::string& ipPort) override {
    log.push_back("tcp " + ipPort);
    return {};
  }
  Status bindToInterface(unsigned ifindex) override {
    log.push_back("bind " + std::to_string(ifindex));
    // The attempt is already in the log at this point, so a refused bind still shows up there.
    if (refuseBind) return fail("refused");
    return {};
  }
  std::vector<std::string> log;
  bool refuseBind = false;
};

// Recorded calls carry the tool's name as their first element, so expected ones need the leading
// "ip" to compare equal.
std::vector<std::string> ip(std::initializer_list<std::string> args) {
  std::vector<std::string> v{"ip"};
  v.insert(v.end(), args);
  return v;
}

// What removing the guard runs, for one family.
Calls removal(const std::string& family) {
  // The rules go before the table they lead to. The mark is the same number as the table: 0x4858
  // is 16384 + 2048 + 80 + 8 = 18520, and the second rule's priority is one higher, 18521. The
  // unreachable route is named by its metric, 4294967295, the largest 32-bit value, at which any
  // other default in the table is preferred.
  return {ip({family, "rule", "del", "pref", "18520", "fwmark", "0x4858", "lookup", "main", "suppress_prefixlength", "1"}),
          ip({family, "rule", "del", "pref", "18521", "fwmark", "0x4858", "lookup", "18520"}),
          ip({family, "route", "del", "unreachable", "default", "metric", "4294967295", "table", "18520"}),
          ip({family, "route", "flush", "table", "18520"})};
}

// Keeps the order of the parts, since the tests compare complete call sequences and not sets.
Calls concat(std::initializer_list<Calls> parts) {
  Calls out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Gives each test a fresh directory, a fake ip that succeeds unless told otherwise, and a
// recording device, so no test touches the host's real routes.
class LinuxGuard : public ::testing::Test {
 protected:
  void SetUp() override { tools.add("ip", {}); }
  // The restore is handed this path while a guard is handed record(). Both lie in one directory,
  // and routeGuardRecordPath() leads from the first to the second, so the two sides must agree on
  // that mapping.
  std::string backup() const { return dir.file("dns-backup.json"); }
  std::string record() const { return dir.file("route-guard.json"); }
  TempDir dir;
  FakeTools tools;
  RecordingDevice dev;
};

TEST_F(LinuxGuard, InstallMarksTheEngineAndAddsRulesAndTableAfterRecordingThem) {
  EXPECT_EQ(routeGuardRecordPath(backup()), record());
  // The lookup of interface numbers is passed in, so the test needs no real links. Zero means
  // there is no such interface, as with if_nametoindex.
  auto g = linuxRouteGuard(record(), "203.0.113.2", [](const std::string& name) -> unsigned {
    return name == "eth0" ? 2 : name == "ppp0" ? 5 : 0;
  });
  ASSERT_TRUE(g->install(dev, {"192.168.77.1", "eth0"}));
  // Pinned to the physical link, no route into the tunnel can take the engine's datagrams.
  EXPECT_EQ(dev.log, (std::vector<std::string>{"set fwmark=18520\n", "bind 2"}));
  // The record holds the numbers that the removal commands need, plus the endpoint, so a later
  // process can undo the install without any state from this one.
  EXPECT_EQ(testutil::slurp(record()), R"({"endpoint":"203.0.113.2","mark":18520,"priority":18520,"table":18520})");
  Calls install;
  // In each family the unreachable default comes before the rules. A lookup in an empty table
  // falls through to the next rule, so the table must have its last resort before marked packets
  // are sent there. The first rule uses the main table but skips matches of prefix length 0 or 1,
  // which leaves defaults and half-internet routes to the second rule.
  for (std::string f : {"-4", "-6"}) {
    install.push_back(ip({f, "route", "add", "unreachable", "default", "metric", "4294967295", "table", "18520"}));
    install.push_back(ip({f, "rule", "add", "pref", "18520", "fwmark", "0x4858", "lookup", "main", "suppress_prefixlength", "1"}));
    install.push_back(ip({f, "rule", "add", "pref", "18521", "fwmark", "0x4858", "lookup", "18520"}));
  }
  // Metric 1 is preferred over the unreachable route's 4294967295, so marked IPv4 packets use the
  // gateway for as long as this route exists.
  install.push_back(ip({"-4", "route", "replace", "default", "via", "192.168.77.1", "dev", "eth0", "metric", "1", "table", "18520"}));
  // Leftovers under the same numbers go first.
  EXPECT_EQ(tools.calls(), concat({removal("-4"), removal("-6"), install}));

  tools.clearCalls();
  // A point-to-point link has no gateway, so the command carries "dev ppp0" and no "via". The
  // empty route that follows deletes just the metric 1 default; the unreachable one stays and
  // stops marked packets from falling through to later rules.
  g->follow(dev, {"", "ppp0"});
  g->follow(dev, {});
  EXPECT_EQ(tools.calls(), (Calls{ip({"-4", "route", "replace", "default", "dev", "ppp0", "metric", "1", "table", "18520"}),
                                  ip({"-4", "route", "del", "default", "metric", "1", "table", "18520"})}));
  EXPECT_EQ(dev.log.back(), "bind 5") << "no link left: the pin stays where it was";

  tools.clearCalls();
  g->remove();
  EXPECT_EQ(tools.calls(), concat({removal("-4"), removal("-6")}));
  EXPECT_FALSE(testutil::exists(record()));
  tools.clearCalls();
  g->remove();
  EXPECT_TRUE(tools.calls().empty()) << "removed once only";
}

TEST_F(LinuxGuard, AnIPv4RuleThatFailsFailsTheInstallButIPv6IsOptional) {
  // A canned answer consists of the arguments to match, the output and the exit status. Here the
  // very first IPv6 command fails, as on a host without IPv6.
  tools.add("ip", {{{"-6", "route", "add", "unreachable", "default", "metric", "4294967295", "table", "18520"}, "no ipv6", 2}});
  auto g = linuxRouteGuard(record(), "203.0.113.2");
  ASSERT_TRUE(g->install(dev, {"192.168.77.1", "eth0"}));
  // With no unreachable route in the IPv6 table, a rule leading there would have nothing to stop
  // at, so the install must skip the IPv6 rules yet still succeed.
  for (const auto& c : tools.calls()) EXPECT_FALSE(c[1] == "-6" && c[2] == "rule" && c[3] == "add") << "no IPv6 rule after the failure";
  g->remove();

  // This is the last IPv4 rule, so the route and the first rule are already in place when it
  // fails. The install is left half done, which is why the record has to outlive the error.
  tools.add("ip", {{{"-4", "rule", "add", "pref", "18521", "fwmark", "0x4858", "lookup", "18520"}, "RTNETLINK answers: nope", 2}});
  auto h = linuxRouteGuard(record(), "203.0.113.2");
  auto st = h->install(dev, {"192.168.77.1", "eth0"});
  ASSERT_FALSE(st);
  // The error names the full command, its exit status and its output, so a log line alone tells
  // which step failed.
  EXPECT_EQ(st.error().text(), "ip -4 rule add pref 18521 fwmark 0x4858 lookup 18520: exit status 2: RTNETLINK answers: nope");
  EXPECT_TRUE(testutil::exists(record())) << "the record stays until remove()";
  h->remove();
  EXPECT_FALSE(testutil::exists(record()));
}

TEST_F(LinuxGuard, StartUpRestoreRemovesWhatTheRecordNames) {
  ASSERT_TRUE(RestoreRouteGuard(backup())) << "no record: nothing to do";
  EXPECT_TRUE(tools.calls().empty());

  testutil::spit(record(), R"({"endpoint":"203.0.113.2","mark":18520,"priority":18520,"table":18520})");
  ASSERT_TRUE(RestoreRouteGuard(backup()));
  // Compared with remove() on a live guard, the restore also deletes the host route to the
  // endpoint, because after a crash no tunnel is left to take it away.
  EXPECT_EQ(tools.calls(), concat({removal("-4"), removal("-6"), {ip({"-4", "route", "del", "203.0.113.2/32"})}}));
  EXPECT_FALSE(testutil::exists(record()));
}

// A record that the restore must refuse, with a piece of the message expected for it.
struct BadRecord {
  const char* name;
  const char* text;
  const char* error;  // part of the error text
};

class LinuxGuardBadRecord : public LinuxGuard, public ::testing::WithParamInterface<BadRecord> {};

// The record's fields end up as arguments of ip commands, so all checks must pass before the first
// one runs. A refused file stays on disk, and the error reaches the caller.
TEST_P(LinuxGuardBadRecord, IsReportedAndKeptAndRunsNothing) {
  testutil::spit(record(), GetParam().text);
  auto st = RestoreRouteGuard(backup());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find(GetParam().error), std::string::npos) << st.error().text();
  EXPECT_TRUE(tools.calls().empty());
  EXPECT_TRUE(testutil::exists(record()));
}

// Table 254 is the main table, and flushing it would cut the host off. Priority 32766 is that of
// the main table's own rule, so a guard rule there would not come before it. The endpoint "-4
// route flush" shows that text which is not an address never reaches ip. In the host route case
// the first entry is valid and the second is not, so checking just the first would not do. The
// last case has seventeen valid addresses, so the count alone is what refuses it.
INSTANTIATE_TEST_SUITE_P(
    Records, LinuxGuardBadRecord,
    ::testing::Values(
        BadRecord{"not_json", "{", "route-guard.json"},
        BadRecord{"main_table", R"({"mark":1,"priority":100,"table":254})", "invalid table"},
        BadRecord{"no_mark", R"({"priority":100,"table":100})", "invalid mark"},
        BadRecord{"priority_after_main", R"({"mark":1,"priority":32766,"table":100})", "invalid priority"},
        BadRecord{"endpoint_not_an_address", R"({"endpoint":"-4 route flush","mark":1,"priority":9,"table":100})",
                  "invalid endpoint"},
        BadRecord{"host_route_not_an_address",
                  R"({"endpoint":"203.0.113.2","hostRoutes":["198.51.100.4","default"],"mark":1,"priority":9,"table":100})",
                  "invalid host route"},
        BadRecord{"too_many_host_routes",
                  R"({"hostRoutes":["10.0.0.1","10.0.0.2","10.0.0.3","10.0.0.4","10.0.0.5","10.0.0.6","10.0.0.7",)"
                  R"("10.0.0.8","10.0.0.9","10.0.0.10","10.0.0.11","10.0.0.12","10.0.0.13","10.0.0.14","10.0.0.15",)"
                  R"("10.0.0.16","10.0.0.17"],"mark":1,"priority":9,"table":100})",
                  "too many host routes"}),
    testutil::CaseName{});

// On macOS the guard works through the device's interface binding alone, so the device log is the
// whole result. Five calls give two binds: 4 from the install and 7 from the move to en1.
TEST(DarwinGuard, PinsToThePhysicalInterfaceAndFollowsItsChanges) {
  RecordingDevice dev;
  auto g = darwinRouteGuard([](const std::string& name) -> unsigned { return name == "en0" ? 4 : name == "en1" ? 7 : 0; });
  ASSERT_TRUE(g->install(dev, {"192.168.1.1", "en0"}));
  g->follow(dev, {"192.168.1.1", "en0"});  // unchanged: no new pin
  g->follow(dev, {});                      // no default route: the pin stays
  g->follow(dev, {"10.0.0.1", "en1"});
  g->follow(dev, {"10.0.0.1", "utun9"});  // no such interface: logged, pin stays
  EXPECT_EQ(dev.log, (std::vector<std::string>{"bind 4", "bind 7"}));

  auto h = darwinRouteGuard([](const std::string&) -> unsigned { return 0; });
  // An unknown interface is an error at install, while follow() keeps the old pin and goes on.
  auto st = h->install(dev, {"", "en5"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "interface en5 not found");
  // The guard is pinned to en1 by now, so en0 counts as a change and the bind is really tried.
  dev.refuseBind = true;
  auto r = g->install(dev, {"", "en0"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "bind to en0: refused");
}

// ---- the netlink filter of the route monitor ----

struct NetlinkCase {
  const char* name;
  uint16_t type;
  uint8_t family;
  uint8_t dstLen;
  uint32_t table;     // in rtm_table, or in RTA_TABLE when > 255
  unsigned change;    // ifi_change of link messages
  bool truncated;
  bool relevant;
};

// Feeds hand-built kernel messages to the filter, one per case, so no socket or special rights are
// needed.
class NetlinkFilter : public ::testing::TestWithParam<NetlinkCase> {};

TEST_P(NetlinkFilter, KeepsOnlyMainDefaultRoutesAddressesAndLinkStates) {
  const auto& c = GetParam();
  // The buffer is read through kernel structs, so it needs their alignment. Zeroing it gives each
  // field that a case does not set a known value.
  alignas(nlmsghdr) unsigned char buf[256] = {};
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  h->nlmsg_type = c.type;
  if (c.type == RTM_NEWLINK || c.type == RTM_DELLINK) {
    h->nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    static_cast<ifinfomsg*>(NLMSG_DATA(h))->ifi_change = c.change;
  } else if (c.type == RTM_NEWADDR) {
    h->nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  } else {
    auto* rt = static_cast<rtmsg*>(NLMSG_DATA(h));
    rt->rtm_family = c.family;
    rt->rtm_dst_len = c.dstLen;
    // rtm_table is a single byte, so a larger number would be cut: 18520 would become 88. Such
    // tables are marked unspecified here and carried in full in an attribute, and the filter has
    // to look there.
    rt->rtm_table = c.table > 255 ? static_cast<uint8_t>(RT_TABLE_UNSPEC) : static_cast<uint8_t>(c.table);
    h->nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    if (c.table > 255) {
      auto* a = reinterpret_cast<rtattr*>(buf + NLMSG_ALIGN(h->nlmsg_len));
      a->rta_type = RTA_TABLE;
      a->rta_len = RTA_LENGTH(sizeof(uint32_t));
      std::memcpy(RTA_DATA(a), &c.table, sizeof(uint32_t));
      // The total must take in the attribute or a parser stops before it. The header and rtmsg
      // make 16 + 12 = 28 bytes, the attribute adds 4 + 4, and the message ends at 36.
      h->nlmsg_len = NLMSG_ALIGN(h->nlmsg_len) + RTA_ALIGN(a->rta_len);
    }
  }
  // Eight bytes are less than the 16-byte netlink header, so the filter must check the length
  // before it reads any field, whatever nlmsg_len claims.
  size_t len = c.truncated ? 8 : h->nlmsg_len;
  EXPECT_EQ(detail::relevantNetlinkMessage(buf, len), c.relevant);
}

// A host route matters when it is deleted from the main table, since the tunnel may have to put
// its own back, but not when it is added. The same deletion in the guard's table is ignored, as is
// a new default there, so the guard's own edits do not count as changes of the host's network. A
// link message with no changed flags is dropped, but a removed link counts even with none.
INSTANTIATE_TEST_SUITE_P(
    Messages, NetlinkFilter,
    ::testing::Values(NetlinkCase{"main_default_added", RTM_NEWROUTE, AF_INET, 0, RT_TABLE_MAIN, 0, false, true},
                      NetlinkCase{"main_default_deleted", RTM_DELROUTE, AF_INET, 0, RT_TABLE_MAIN, 0, false, true},
                      NetlinkCase{"host_route", RTM_NEWROUTE, AF_INET, 32, RT_TABLE_MAIN, 0, false, false},
                      NetlinkCase{"host_route_deleted", RTM_DELROUTE, AF_INET, 32, RT_TABLE_MAIN, 0, false, true},
                      NetlinkCase{"guard_host_route_deleted", RTM_DELROUTE, AF_INET, 32, kGuardTable, 0, false, false},
                      NetlinkCase{"half_route", RTM_NEWROUTE, AF_INET, 1, RT_TABLE_MAIN, 0, false, false},
                      NetlinkCase{"guard_table_default", RTM_NEWROUTE, AF_INET, 0, kGuardTable, 0, false, false},
                      NetlinkCase{"ipv6_default", RTM_NEWROUTE, AF_INET6, 0, RT_TABLE_MAIN, 0, false, false},
                      NetlinkCase{"truncated", RTM_NEWROUTE, AF_INET, 0, RT_TABLE_MAIN, 0, true, false},
                      NetlinkCase{"link_down", RTM_NEWLINK, 0, 0, 0, IFF_UP, false, true},
                      NetlinkCase{"carrier_lost", RTM_NEWLINK, 0, 0, 0, 0x10000, false, true},
                      NetlinkCase{"link_notice_without_change", RTM_NEWLINK, 0, 0, 0, 0, false, false},
                      NetlinkCase{"link_removed", RTM_DELLINK, 0, 0, 0, 0, false, true},
                      NetlinkCase{"address_added", RTM_NEWADDR, 0, 0, 0, 0, false, true}),
    testutil::CaseName{});

TEST(RouteMonitor, ALinkComingUpAndANewDefaultRouteAreReported) {
  // In a network namespace of this thread's own; a child process inherits it.
  std::promise<std::string> result;
  // unshare() moves just the calling thread, so the work runs on one that ends here and the other
  // tests stay in the host's namespace. Each way out must set the result: the promise outlives the
  // thread, and without a value get() would wait forever.
  std::thread([&result] {
    if (::unshare(CLONE_NEWNET) != 0) {
      result.set_value("skip: no network namespace (needs root)");
      return;
    }
    std::atomic<int> calls{0};
    // The monitor starts after the unshare, so its socket belongs to the new namespace, and before
    // the ip commands, so their messages cannot be missed.
    auto m = watchRoutes([&calls] { calls++; });
    if (!m) {
      result.set_value("error: " + m.error().text());
      return;
    }
    // A new namespace has a loopback link that is down, so bringing it up and routing through it
    // gives both a link and a route change without any hardware.
    if (std::system("ip link set lo up && ip route add default dev lo") != 0) {
      result.set_value("skip: ip failed");
      return;
    }
    // Waits up to 500 × 10 ms = 5 s, far beyond the monitor's 200 ms delay, and stops at the first
    // call.
    for (int i = 0; i < 500 && calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool reported = calls.load() > 0;
    m->reset();
    result.set_value(reported ? "reported" : "not reported");
  }).join();
  std::string r = result.get_future().get();
  // The skip is issued here because GTEST_SKIP() returns from the function it stands in, which in
  // the thread would be the lambda.
  if (r.starts_with("skip: ")) GTEST_SKIP() << r;
  EXPECT_EQ(r, "reported");
}

// ---- the tunnel follows the default route ----

class FakeMonitor final : public RouteMonitor {
 public:
  explicit FakeMonitor(bool& alive) : alive_(alive) { alive_ = true; }
  ~FakeMonitor() override { alive_ = false; }

 private:
  bool& alive_;
};

class OneDeviceEngine final : public Engine {
 public:
  Expected<EngineHandle> create(int) override {
    auto d = std::make_unique<RecordingDevice>();
    // Ownership moves to the handle, so this pointer is good only while the tunnel keeps the
    // device. Read it before Down().
    device = d.get();
    return EngineHandle{"utun3", std::move(d)};
  }
  RecordingDevice* device = nullptr;
};

// Serves whatever default route the test puts in current and logs host route changes. The other
// operations succeed silently, to keep the expected logs short.
class ScriptedRoutes final : public RouteOps {
 public:
  defaultRoute readDefaultRoute() override { return current; }
  Status setAddress(const std::string&, const std::string&) override { return {}; }
  Status linkUp(const std::string&) override { return {}; }
  void deleteHostRoute(const std::string& ip) override { log.push_back("del " + ip); }
  Status addHostRoute(const std::string& ip, const defaultRoute& via) override {
    log.push_back("add " + ip + " via " + via.Gateway + " " + via.Interface);
    return {};
  }
  Status addRoute4(const std::string&, const std::string&) override { return {}; }
  Status addRoute6(const std::string&, const std::string&) override { return {}; }
  defaultRoute current{"192.168.77.1", "eth0"};
  std::vector<std::string> log;
};

// Writes to a log owned by the test, so the entries outlive the guard and can be mixed with those
// of other hooks to show a common order.
class RecordingGuard final : public RouteGuard {
 public:
  explicit RecordingGuard(std::vector<std::string>& log) : log_(log) {}
  Status install(EngineDevice&, const defaultRoute& r) override {
    log_.push_back("install " + r.Interface);
    return {};
  }
  void follow(EngineDevice&, const defaultRoute& r) override { log_.push_back("follow " + r.Interface); }
  void remove() override { log_.push_back("remove"); }

 private:
  std::vector<std::string>& log_;
};

TEST(TunnelFollowsDefaultRoute, MovesTheGatewayRouteAndTheGuardAndStopsWatchingAtDown) {
  ScriptedRoutes routes;
  OneDeviceEngine engine;
  std::vector<std::string> guardLog;
  std::function<void()> changed;
  bool monitoring = false;
  Backend b;
  b.routes = &routes;
  b.engine = &engine;
  b.resolve = [](const std::string&) -> Expected<ResolvedEndpoint> { return ResolvedEndpoint{"203.0.113.2", "51820"}; };
  b.applyNetwork = [](const std::string&, const std::vector<std::string>&, const std::string&) -> Status { return {}; };
  b.restoreNetwork = [&](const std::string&) -> Status {
    // The entry depends on whether the monitor is alive at this moment, so a plain "restore" in
    // the final log proves that Down() stopped watching first.
    guardLog.push_back(monitoring ? "restore while watching" : "restore");
    return {};
  };
  b.guard = [&](const TunnelConfig&, const std::string&) { return std::make_unique<RecordingGuard>(guardLog); };
  b.monitor = [&](std::function<void()> cb) -> Expected<std::unique_ptr<RouteMonitor>> {
    // Keeping the callback lets the test report a change itself, on its own thread, so the effects
    // are complete when changed() returns.
    changed = std::move(cb);
    return std::unique_ptr<RouteMonitor>(std::make_unique<FakeMonitor>(monitoring));
  };
  TunnelConfig cfg;
  cfg.Endpoint = "203.0.113.2:51820";
  cfg.Address = "10.64.0.2/32";
  auto t = upWith(cfg, b);
  ASSERT_TRUE(t) << t.error().text();
  ASSERT_TRUE(changed);
  ASSERT_TRUE(monitoring);
  // Bringing the tunnel up writes to both logs, so they are emptied to leave just what the route
  // changes cause. guardLog is kept, as its first entry is the install.
  routes.log.clear();
  ASSERT_NE(engine.device, nullptr);
  engine.device->log.clear();

  routes.current = {"192.168.78.1", "eth1"};
  changed();
  // The engine forgets the old link's source address, and only on a move.
  EXPECT_EQ(engine.device->log,
            (std::vector<std::string>{"set public_key=" + cfg.PeerPublicKey.Hex() + "\nendpoint=203.0.113.2:51820\n"}));
  routes.current = {};
  changed();  // no default route: the host route stays where it was
  routes.current = {"192.168.78.1", "eth1"};
  changed();  // back: the host route is put back in case it went with the link
  // The move from eth0 to eth1 gives a delete and an add, the loss gives nothing, and the return
  // to the same route gives an add without a delete.
  EXPECT_EQ(routes.log, (std::vector<std::string>{"del 203.0.113.2", "add 203.0.113.2 via 192.168.78.1 eth1",
                                                  "add 203.0.113.2 via 192.168.78.1 eth1"}));
  // Still the one entry from the move: neither losing the route nor getting the same one back sets
  // the endpoint again.
  EXPECT_EQ(engine.device->log.size(), 1u);
  (*t)->Down();
  EXPECT_FALSE(monitoring);
  // The guard hears of each change, including the loss, where the interface name after "follow "
  // is empty. It goes last, after the network settings are restored.
  EXPECT_EQ(guardLog, (std::vector<std::string>{"install eth0", "follow eth1", "follow ", "follow eth1", "restore",
                                                "remove"}));
}

// A relay on an address of its own: routed past the tunnel like the gateway,
// in the guard's record while it exists (so a crash's restore removes it),
// moved with the default route, and gone when the tunnel returns to UDP.
TEST_F(LinuxGuard, ARelayOfItsOwnIsRoutedAroundTheTunnelRecordedFollowedAndRemoved) {
  ScriptedRoutes routes;
  OneDeviceEngine engine;
  std::function<void()> changed;
  bool monitoring = false;
  Backend b;
  b.routes = &routes;
  b.engine = &engine;
  b.resolve = [](const std::string& hp) -> Expected<ResolvedEndpoint> {
    // The relay gets an address different from the gateway's, which is what makes a second host
    // route necessary.
    if (hp == "relay.example:443") return ResolvedEndpoint{"198.51.100.4", "443"};
    return ResolvedEndpoint{"203.0.113.2", "51820"};
  };
  b.applyNetwork = [](const std::string&, const std::vector<std::string>&, const std::string&) -> Status { return {}; };
  b.restoreNetwork = [](const std::string&) -> Status { return {}; };
  // This is the real Linux guard on the fixture's fake ip, so the record on disk is the one that a
  // later restore would read.
  b.guard = [&](const TunnelConfig&, const std::string& ip) {
    return linuxRouteGuard(record(), ip, [](const std::string&) -> unsigned { return 2; });
  };
  b.monitor = [&](std::function<void()> cb) -> Expected<std::unique_ptr<RouteMonitor>> {
    changed = std::move(cb);
    return std::unique_ptr<RouteMonitor>(std::make_unique<FakeMonitor>(monitoring));
  };
  TunnelConfig cfg;
  cfg.Endpoint = "203.0.113.2:51820";
  cfg.TcpEndpoint = "relay.example:443";
  cfg.Address = "10.64.0.2/32";
  auto t = upWith(cfg, b);
  ASSERT_TRUE(t) << t.error().text();
  const std::string plain = R"({"endpoint":"203.0.113.2","mark":18520,"priority":18520,"table":18520})";
  EXPECT_EQ(testutil::slurp(record()), plain);
  routes.log.clear();

  ASSERT_TRUE((*t)->UseTcp());
  // The delete comes first to clear any older route to the relay that could still point at another
  // link.
  EXPECT_EQ(routes.log, (std::vector<std::string>{"del 198.51.100.4", "add 198.51.100.4 via 192.168.77.1 eth0"}));
  const std::string both =
      R"({"endpoint":"203.0.113.2","hostRoutes":["198.51.100.4"],"mark":18520,"priority":18520,"table":18520})";
  EXPECT_EQ(testutil::slurp(record()), both);
  EXPECT_EQ((*t)->PhysicalInterface(), "eth0");

  routes.log.clear();
  routes.current = {"192.168.78.1", "eth1"};
  changed();
  // Searches the log instead of comparing it whole, because the gateway's own route moves in the
  // same step.
  EXPECT_NE(std::find(routes.log.begin(), routes.log.end(), std::string("add 198.51.100.4 via 192.168.78.1 eth1")),
            routes.log.end())
      << "the relay's route did not follow the default route";
  // The agent's own sockets around the tunnel leave by the new link too.
  EXPECT_EQ((*t)->PhysicalInterface(), "eth1");

  routes.log.clear();
  ASSERT_TRUE((*t)->UseUdp());
  EXPECT_FALSE((*t)->OverTcp());
  EXPECT_EQ(routes.log, (std::vector<std::string>{"del 198.51.100.4"}));
  EXPECT_EQ(testutil::slurp(record()), plain);
  // Goes back to TCP so that Down() runs with the relay in use and must clean up without a
  // UseUdp() before it.
  ASSERT_TRUE((*t)->UseTcp());
  (*t)->Down();
  EXPECT_NE(std::find(routes.log.begin(), routes.log.end(), "del 198.51.100.4"), routes.log.end());
  EXPECT_FALSE(testutil::exists(record()));

  // What a crash over TCP would have left: the restore removes every host route in it.
  testutil::spit(record(), both);
  tools.clearCalls();
  ASSERT_TRUE(RestoreRouteGuard(backup()));
  // The gateway's route goes first, then each recorded host route, both as /32 so that no wider
  // route is matched.
  EXPECT_EQ(tools.calls(), concat({removal("-4"), removal("-6"),
                                   {ip({"-4", "route", "del", "203.0.113.2/32"}),
                                    ip({"-4", "route", "del", "198.51.100.4/32"})}}));
}

}  // namespace
}  // namespace halvex::tunnel
