#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/testing.h"

namespace halvex::agent {
namespace {

using testing::AgentHarness;
using testing::FakeControlPlane;

struct WireCase {
  const char* name;
  std::string request;
  std::string response;
};

void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

const std::string kReady = R"({"type":"STATUS","state":"READY","connected":false,"location":"US","version":"0.2.0"})" "\n";

class Wire : public ::testing::TestWithParam<WireCase> {
 protected:
  static void SetUpTestSuite() {
    cp_ = new FakeControlPlane;
    h_ = new AgentHarness(cp_->url(), testing::fakeOptions(std::make_shared<testing::TunnelLog>()));
  }
  static void TearDownTestSuite() {
    delete h_;
    delete cp_;
  }
  static FakeControlPlane* cp_;
  static AgentHarness* h_;
};
FakeControlPlane* Wire::cp_ = nullptr;
AgentHarness* Wire::h_ = nullptr;

TEST_P(Wire, ExactLines) { EXPECT_EQ(h_->send(GetParam().request), GetParam().response); }

INSTANTIATE_TEST_SUITE_P(
    Requests, Wire,
    ::testing::Values(
        WireCase{"status", "{\"type\":\"GET_STATUS\"}\n", kReady},
        WireCase{"caseless_member_name", "{\"TYPE\":\"GET_STATUS\",\"id\":42}\n", kReady},
        WireCase{"null_type_member", "{\"type\":null}\n", "{\"type\":\"ERROR\",\"error\":\"unknown command \"}\n"},
        WireCase{"null_line", "null\n", "{\"type\":\"ERROR\",\"error\":\"unknown command \"}\n"},
        WireCase{"empty_line", "\n", "{\"type\":\"ERROR\",\"error\":\"invalid request\"}\n"},
        WireCase{"not_json", "GET_STATUS\n", "{\"type\":\"ERROR\",\"error\":\"invalid request\"}\n"},
        WireCase{"type_not_string", "{\"type\":7}\n", "{\"type\":\"ERROR\",\"error\":\"invalid request\"}\n"},
        WireCase{"lower_case_type", "{\"type\":\"get_status\"}\n",
                 "{\"type\":\"ERROR\",\"error\":\"unknown command get_status\"}\n"},
        WireCase{"escaped_echo", "{\"type\":\"<b>&\\u2028\"}\n",
                 "{\"type\":\"ERROR\",\"error\":\"unknown command \\u003cb\\u003e\\u0026\\u2028\"}\n"},
        WireCase{"open_halvex_is_unknown_here", "{\"type\":\"OPEN_HALVEX\"}\n",
                 "{\"type\":\"ERROR\",\"error\":\"unknown command OPEN_HALVEX\"}\n"},
        WireCase{"only_first_of_two_lines", "{\"type\":\"GET_STATUS\"}\n{\"type\":\"BOGUS\"}\n", kReady},
        WireCase{"set_location_without_location", "{\"type\":\"SET_LOCATION\"}\n",
                 "{\"type\":\"SET_LOCATION_RESULT\",\"success\":false,\"error\":\"location is required\"}\n"},
        WireCase{"set_location_same", "{\"type\":\"SET_LOCATION\",\"location\":\"US\"}\n",
                 "{\"type\":\"SET_LOCATION_RESULT\",\"success\":true}\n"},
        WireCase{"disconnect_when_ready", "{\"type\":\"DISCONNECT\"}\n",
                 "{\"type\":\"DISCONNECT_RESULT\",\"success\":true}\n"},
        WireCase{"invalid_utf8_replaced", "{\"type\":\"X\xff\"}\n",
                 "{\"type\":\"ERROR\",\"error\":\"unknown command X\xEF\xBF\xBD\"}\n"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(Wire, NoNewlineThenHalfCloseGetsNoAnswer) {
  EXPECT_EQ(testing::roundTrip(h_->socket, "{\"type\":\"GET_STATUS\"}", true), "");
}

TEST_F(Wire, OverlongLineIsRefusedWithoutEndlessBuffering) {
  std::string big = "{\"type\":\"" + std::string(kMaxRequestLine + 10, 'a');
  EXPECT_EQ(testing::roundTrip(h_->socket, big), "{\"type\":\"ERROR\",\"error\":\"invalid request\"}\n");
}

TEST(Server, IdleClientIsDroppedAtTheDeadline) {
  std::string dir = testing::makeTempDir();
  std::string path = joinPath(dir, "s.sock");
  Server s([](const std::string&, const std::string&) { return protocol::errorResponse("x"); },
           ServerOptions{std::chrono::milliseconds(200), ::getgid()});
  ASSERT_TRUE(s.listen(path));
  std::thread t([&] { (void)s.serve(); });
  EXPECT_EQ(testing::roundTrip(path, ""), "");
  s.stop();
  t.join();
  std::filesystem::remove_all(dir);
}

TEST(Server, ReplacesStaleFileAndSetsMode0660) {
  std::string dir = testing::makeTempDir();
  std::string path = joinPath(dir, "s.sock");
  ASSERT_TRUE(writeFile(path, "stale", 0644));
  Server s([](const std::string&, const std::string&) { return protocol::errorResponse("x"); },
           ServerOptions{std::chrono::milliseconds(1000), ::getgid()});
  ASSERT_TRUE(s.listen(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, ::getgid());
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 0u);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace halvex::agent
