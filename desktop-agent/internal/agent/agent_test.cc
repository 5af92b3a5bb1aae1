/*
 * Checks how the configuration file is loaded and how an agent behaves from start to reply. The
 * loading cases form a table, each run on a file in its own temporary directory. Most other tests
 * build an agent through a harness, send it one JSON line and compare the whole reply, so member
 * order and the closing newline count. What should outlive an agent is tested by ending one and
 * starting another on the same directory.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "agent/testing.h"

namespace halvex::agent {
namespace {

using testing::AgentHarness;
using testing::FakeControlPlane;

struct ConfigCase {
  const char* name;
  const char* content;  // nullptr: no file
  const char* error;    // nullptr: loads
  // Compared only when the load succeeds, so failing cases leave it empty.
  const char* location;
};
// GoogleTest finds this by argument lookup and prints the case's name; without it a failure would
// show the struct's raw bytes.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class LoadConfigTable : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(LoadConfigTable, Loads) {
  const ConfigCase& c = GetParam();
  std::string dir = testing::makeTempDir();
  std::string path = joinPath(dir, "config.json");
  if (c.content) {
    ASSERT_TRUE(writeFile(path, c.content, 0600));
  }
  auto cfg = LoadConfig(path);
  if (c.error) {
    // Must stop the test here, since error() may only be read when there is no value.
    ASSERT_FALSE(cfg);
    // A substring is enough: the full text may hold the temporary directory, which differs on
    // every run.
    EXPECT_NE(cfg.error().text().find(c.error), std::string::npos) << cfg.error().text();
  } else {
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(cfg->DefaultLocation, c.location);
  }
  std::filesystem::remove_all(dir);
}

// The last argument turns each case's name into part of the test's name, so names must be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadConfigTable,
    ::testing::Values(
        ConfigCase{"default_location_us", R"({"controlPlaneUrl":"https://cp","accessCode":"c"})", nullptr, "US"},
        ConfigCase{"caseless_names", R"({"CONTROLPLANEURL":"https://cp","accesscode":"c","DefaultLocation":"BR"})",
                   nullptr, "BR"},
        ConfigCase{"missing_file", nullptr, "config.json: No such file or directory", ""},
        ConfigCase{"not_json", "controlPlaneUrl=x", "invalid JSON", ""},
        ConfigCase{"wrong_kind", R"({"controlPlaneUrl":1,"accessCode":"c"})", "cannot decode number", ""},
        ConfigCase{"missing_code", R"({"controlPlaneUrl":"https://cp"})",
                   "config is missing controlPlaneUrl or accessCode", ""},
        ConfigCase{"empty_url", R"({"controlPlaneUrl":"","accessCode":"c"})",
                   "config is missing controlPlaneUrl or accessCode", ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Agent, DeviceIdIsStableAndDerivedFromPublicKey) {
  FakeControlPlane cp;
  std::string dir = testing::makeTempDir();
  std::string first;
  {
    // The inner scope ends this agent before the second one starts on the same directory.
    AgentHarness h(cp.url(), testing::fakeOptions(std::make_shared<testing::TunnelLog>()), dir);
    first = h.agent->deviceID();
    auto digest = keys::Sha256(h.agent->devicePair().Public.bytes());
    EXPECT_EQ(first, "device_" + keys::ToHex(std::span<const uint8_t>(digest.data(), 6)));
    // "device_" is 7 characters and 6 digest bytes give 12 hex digits: 7 + 12 = 19.
    EXPECT_EQ(first.size(), 19u);
    struct utsname u {};
    ::uname(&u);
    EXPECT_EQ(h.send("{\"type\":\"GET_DEVICE\"}\n"),
              std::string(R"({"type":"DEVICE","deviceId":")") + first + R"(","name":")" + u.nodename +
                  R"(","platform":"linux","version":"0.2.0"})" "\n");
  }
  // Only the directory is shared with the first agent, so an equal id shows that the key was read
  // back and not made anew.
  AgentHarness again(cp.url(), testing::fakeOptions(std::make_shared<testing::TunnelLog>()), dir);
  EXPECT_EQ(again.agent->deviceID(), first);
  std::filesystem::remove_all(dir);
}

TEST(Agent, CorruptDeviceKeyStopsStartAndIsKept) {
  std::string dir = testing::makeTempDir();
  std::string key = joinPath(dir, "device.key");
  // An empty file exists but holds no key, which must not be taken for a first start.
  ASSERT_TRUE(writeFile(key, "", 0600));
  auto a = Agent::New("0.2.0", dir, Config{"http://127.0.0.1:9", "c", "US"}, {});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "device key: device key " + key + " is corrupt: invalid WireGuard key");
  // Start must not write a fresh key over the bad one: the device id is derived from the key, so
  // the device would silently become another.
  EXPECT_EQ(*readFile(key), "");
  std::filesystem::remove_all(dir);
}

TEST(Agent, LocationPersistsAcrossRestartAndBadStateIsIgnored) {
  FakeControlPlane cp;
  std::string dir = testing::makeTempDir();
  {
    AgentHarness h(cp.url(), testing::fakeOptions(std::make_shared<testing::TunnelLog>()), dir);
    EXPECT_EQ(h.send("{\"type\":\"SET_LOCATION\",\"location\":\"BR\"}\n"),
              "{\"type\":\"SET_LOCATION_RESULT\",\"success\":true}\n");
    // No CONNECT was sent, so the wish is stored as false; writePersisted would leave the member
    // out if it had no value.
    EXPECT_EQ(*readFile(joinPath(dir, "state.json")), R"({"location":"BR","tunnelWanted":false})");
  }
  {
    AgentHarness h(cp.url(), testing::fakeOptions(std::make_shared<testing::TunnelLog>()), dir);
    EXPECT_EQ(*h.agent->status().location, "BR");
  }
  // Three ways to be bad: a location that decodes but is empty, text that does not parse, and a
  // number where a string is needed. Each must end in the default.
  for (const char* bad : {R"({"location":""})", "garbage", R"({"location":5})"}) {
    ASSERT_TRUE(writeFile(joinPath(dir, "state.json"), bad, 0600));
    AgentHarness h(cp.url(), testing::fakeOptions(std::make_shared<testing::TunnelLog>()), dir);
    EXPECT_EQ(*h.agent->status().location, "US") << bad;
  }
  std::filesystem::remove_all(dir);
}

TEST(Agent, StartRestoresNetworkFromBackupPathAndSurvivesItsFailure) {
  FakeControlPlane cp;
  std::string dir = testing::makeTempDir();
  auto opts = testing::fakeOptions(std::make_shared<testing::TunnelLog>());
  std::string seen;
  // Captures seen by reference, so seen is declared before the harness and outlives it.
  opts.restoreNetwork = [&seen](const std::string& p) -> Status {
    seen = p;
    return fail("corrupt backup");
  };
  AgentHarness h(cp.url(), opts, dir);
  EXPECT_EQ(seen, joinPath(dir, "dns-backup.json"));
  // The failed restore must not keep the agent from becoming ready.
  EXPECT_EQ(h.agent->status().state, "READY");
  std::filesystem::remove_all(dir);
}

TEST(Agent, LocationsFromControlPlane) {
  FakeControlPlane cp;
  AgentHarness h(cp.url(), testing::fakeOptions(std::make_shared<testing::TunnelLog>()));
  // Set after the agent has started, so the list has to be fetched on request. The "load" member
  // is not passed on in the reply.
  cp.locationsBody = R"({"locations":[{"id":"BR","country":"Brasil","name":"São Paulo","load":3},{"id":"US","country":"US","name":"New York"}]})";
  EXPECT_EQ(h.send("{\"type\":\"GET_LOCATIONS\"}\n"),
            R"({"type":"LOCATIONS","locations":[{"id":"BR","country":"Brasil","name":"São Paulo"},{"id":"US","country":"US","name":"New York"}]})"
            "\n");
  // With no locations the reply leaves the member out instead of sending an empty array.
  cp.locationsBody = R"({"locations":[]})";
  EXPECT_EQ(h.send("{\"type\":\"GET_LOCATIONS\"}\n"), "{\"type\":\"LOCATIONS\"}\n");
  // The error reply joins the method, path and status with the "error" text taken from the body.
  cp.locationsStatus = 500;
  cp.locationsBody = R"({"error":"database down"})";
  EXPECT_EQ(h.send("{\"type\":\"GET_LOCATIONS\"}\n"),
            "{\"type\":\"ERROR\",\"error\":\"control plane GET /api/v1/locations: 500 database down\"}\n");
}

TEST(Agent, LocationsWhenControlPlaneIsUnreachable) {
  AgentHarness h("http://127.0.0.1:1", testing::fakeOptions(std::make_shared<testing::TunnelLog>()));
  std::string r = h.send("{\"type\":\"GET_LOCATIONS\"}\n");
  // rfind with position 0 can match only at the start, making this a prefix test; the reason after
  // it comes from the failed connection and is left open.
  EXPECT_EQ(r.rfind(R"({"type":"ERROR","error":"control plane unreachable: )", 0), 0u) << r;
}

TEST(Agent, TrailingSlashesOfBaseAddressAreDropped) {
  FakeControlPlane cp;
  // Joined as it stands, this base would give a path starting with "////api/v1/locations".
  AgentHarness h(cp.url() + "///", testing::fakeOptions(std::make_shared<testing::TunnelLog>()));
  cp.locationsBody = R"({"locations":[{"id":"DE","country":"DE","name":"Frankfurt"}]})";
  EXPECT_EQ(h.send("{\"type\":\"GET_LOCATIONS\"}\n"),
            R"({"type":"LOCATIONS","locations":[{"id":"DE","country":"DE","name":"Frankfurt"}]})" "\n");
}

}  // namespace
}  // namespace halvex::agent
