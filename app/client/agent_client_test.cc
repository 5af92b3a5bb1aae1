// AgentClient against a scripted fake agent on a real Unix socket.
#include "client/agent_client.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/testing/fake_agent.h"

namespace halvex::client {

// Readable failures.
void PrintTo(const AgentResponse& r, std::ostream* os) {
  *os << "{type=" << r.type.toStdString();
  // An absent member prints nothing, while an empty text still prints its name and the equals
  // sign, so a failure shows which of the two came back.
  auto text = [&](const char* name, const std::optional<QString>& v) {
    if (v) *os << " " << name << "=" << v->toStdString();
  };
  text("state", r.state);
  text("location", r.location);
  text("gatewayId", r.gatewayId);
  text("city", r.city);
  text("publicIp", r.publicIp);
  text("error", r.error);
  text("version", r.version);
  if (r.connected) *os << " connected=" << *r.connected;
  if (r.success) *os << " success=" << *r.success;
  if (r.locations) *os << " locations=" << r.locations->size();
  *os << "}";
}

namespace {

using halvex::testing::FakeAgent;
using halvex::testing::Reply;
using ::testing::ElementsAre;

// send looks up HALVEX_SOCKET at each call, so pointing the variable at the fake redirects it. The
// variable stays set for the whole process afterwards; a test that needs another path sets it
// again. waitFor runs the event loop until the coroutine ends, and the coroutine needs that loop
// to resume after the pool thread's work.
std::optional<AgentResponse> sendTo(const FakeAgent& agent, Request request) {
  qputenv("HALVEX_SOCKET", QByteArray::fromStdString(agent.socketPath()));
  return QCoro::waitFor(AgentClient::send(std::move(request)));
}

// An empty list of chunks makes the fake close without writing a byte. The lambda holds chunks by
// reference, which works because the fake ends with this body.
std::optional<AgentResponse> answerOf(const std::vector<std::string>& chunks) {
  FakeAgent agent([&](const std::string&) { return Reply{chunks}; });
  return sendTo(agent, {{"type", "GET_STATUS"}});
}

// Members not set here stay empty optionals, so comparing against the result also checks that
// nothing beyond the expected members was decoded.
AgentResponse typed(const char* type) {
  AgentResponse r;
  r.type = type;
  return r;
}

AgentResponse status() { return typed("STATUS"); }

// An empty want means the whole answer is rejected, not that a member is missing.
struct DecodeCase {
  const char* name;
  std::string wire;
  std::optional<AgentResponse> want;
};

TEST(AgentClientTest, DecodingRules) {
  AgentResponse full = status();
  full.state = "CONNECTED";
  full.connected = true;
  full.location = "DE";
  full.gatewayId = "gw-1";
  full.city = "Frankfurt";
  full.publicIp = "198.51.100.7";
  full.error = "boom";
  full.version = "0.2.0";
  full.success = false;
  AgentResponse listed = typed("LOCATIONS");
  // US before DE is not alphabetical, so a decoder that sorted the entries would fail the
  // comparison.
  listed.locations = QList<VpnLocation>{{"US", "United States", "Nova York"}, {"DE", "Germany", "Frankfurt"}};
  AgentResponse emptyList = typed("LOCATIONS");
  // A list without entries is still a present member; null locations must instead compare equal to
  // an answer that has none.
  emptyList.locations = QList<VpnLocation>{};
  AgentResponse emptyLocation = status();
  emptyLocation.location = "";
  AgentResponse settings = typed("SETTINGS");
  settings.lockdown = true;
  settings.resume = false;
  AgentResponse repairing = status();
  repairing.reconnectingSince = "2026-12-15T21:00:00Z";
  AgentResponse blocked = status();
  blocked.blocking = true;

  // The kind of a member decides what a wrong value does: "state":1 loses the whole answer, while
  // "reconnectingSince":5 leaves one equal to status(). Bytes after the first line feed count too:
  // whitespace there is accepted, a second object is not.
  const DecodeCase cases[] = {
      {"type alone", R"({"type":"STATUS"})", status()},
      {"every field",
       R"({"type":"STATUS","success":false,"error":"boom","state":"CONNECTED","connected":true,"location":"DE",)"
       R"("gatewayId":"gw-1","city":"Frankfurt","publicIp":"198.51.100.7","version":"0.2.0"})",
       full},
      {"agent members without a field and unknown members are ignored",
       R"({"type":"STATUS","handshakeAt":"2024-01-01T00:00:00Z","rxBytes":12,"txBytes":34,"deviceId":"d",)"
       R"("name":"mac","platform":"linux","future":{"x":[1,2]}})",
       status()},
      {"null members stay empty", R"({"type":"STATUS","state":null,"connected":null,"locations":null})", status()},
      {"empty text is not absent", R"({"type":"STATUS","location":""})", emptyLocation},
      {"locations in order",
       R"({"type":"LOCATIONS","locations":[{"id":"US","country":"United States","name":"Nova York"},)"
       R"({"id":"DE","country":"Germany","name":"Frankfurt","extra":1}]})",
       listed},
      {"empty locations", R"({"type":"LOCATIONS","locations":[]})", emptyList},
      {"whitespace around the value", " \t{\"type\":\"STATUS\"} \r\n", status()},
      {"missing type", R"({"state":"READY","connected":false,"location":"US","version":"0.2.0"})", std::nullopt},
      {"null type", R"({"type":null})", std::nullopt},
      {"number type", R"({"type":7})", std::nullopt},
      {"names are matched exactly", R"({"Type":"STATUS"})", std::nullopt},
      {"number state", R"({"type":"STATUS","state":1})", std::nullopt},
      {"text connected", R"({"type":"STATUS","connected":"true"})", std::nullopt},
      {"number success", R"({"type":"CONNECT_RESULT","success":1})", std::nullopt},
      {"object city", R"({"type":"STATUS","city":{}})", std::nullopt},
      {"locations not an array", R"({"type":"LOCATIONS","locations":{}})", std::nullopt},
      {"entry without country", R"({"type":"LOCATIONS","locations":[{"id":"US","name":"Nova York"}]})", std::nullopt},
      {"entry with a null name",
       R"({"type":"LOCATIONS","locations":[{"id":"US","country":"United States","name":null}]})", std::nullopt},
      {"entry not an object", R"({"type":"LOCATIONS","locations":["US"]})", std::nullopt},
      {"top level array", R"([{"type":"STATUS"}])", std::nullopt},
      {"top level text", R"("STATUS")", std::nullopt},
      {"trailing garbage", R"({"type":"STATUS"} x)", std::nullopt},
      {"a second value after the line feed", "{\"type\":\"STATUS\"}\n{\"type\":\"STATUS\"}", std::nullopt},
      {"cut short", R"({"type":"STAT)", std::nullopt},
      {"later members decoded", R"({"type":"SETTINGS","lockdown":true,"resume":false})", settings},
      {"reconnecting since", R"({"type":"STATUS","reconnectingSince":"2026-12-15T21:00:00Z"})", repairing},
      {"lock-down's block", R"({"type":"STATUS","state":null,"version":"0.2.0","blocking":true})", [&] {
         AgentResponse r = blocked;
         r.version = "0.2.0";
         return r;
       }()},
      {"later members of another kind count as absent",
       R"({"type":"STATUS","reconnectingSince":5,"lockdown":"yes","resume":null,"blocking":"yes"})", status()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fake of its own, so no connection or recorded request carries over. The
    // line feed added here means the whitespace case ends in two of them.
    EXPECT_EQ(answerOf({c.wire + "\n"}), c.want);
  }
}

TEST(AgentClientTest, SendsOneRequestLinePerFreshConnection) {
  FakeAgent agent([](const std::string&) { return Reply::line(R"({"type":"CONNECT_RESULT","success":true})"); });
  auto r = sendTo(agent, {{"type", "CONNECT"}, {"location", "DE"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->success, true);
  sendTo(agent, {{"type", "GET_STATUS"}});
  // encode writes members in name order, so location comes before type. The fake reads one line
  // per connection and then closes, so two recorded lines also mean two connections.
  EXPECT_THAT(agent.requests(), ElementsAre(R"({"location":"DE","type":"CONNECT"})", R"({"type":"GET_STATUS"})"));
}

TEST(AgentClientTest, LongAnswerInSeveralWritesIsReadWhole) {
  QList<VpnLocation> want;
  std::string body = R"({"type":"LOCATIONS","locations":[)";
  for (int i = 0; i < 250; ++i) {
    VpnLocation l{QString("L%1").arg(i), "Country number " + QString::number(i), "Some city name " + QString::number(i)};
    want.append(l);
    body += (i ? "," : "") + std::string(R"({"id":")") + l.id.toStdString() + R"(","country":")" +
            l.country.toStdString() + R"(","name":")" + l.name.toStdString() + R"("})";
  }
  body += "]}\n";
  // Guards the test's own premise: 250 entries of roughly 70 bytes make about 18,000 bytes, above
  // the 12,288 asked for here. Shorter names or fewer entries could drop below it.
  ASSERT_GT(body.size(), 3 * 4096u);
  size_t third = body.size() / 3;
  // The last piece runs to the end of the body, so a remainder of the division by three is not
  // lost. The fake pauses between pieces, so the client has to go on reading until the line feed.
  auto r = answerOf({body.substr(0, third), body.substr(third, third), body.substr(2 * third)});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->locations);
  EXPECT_EQ(*r->locations, want);
}

TEST(AgentClientTest, AnswerWithoutLineFeedThenCloseIsDecoded) {
  // The object is cut between two members and no line feed follows; the fake's close is what ends
  // the answer.
  auto r = answerOf({R"({"type":"STATUS",)", R"("state":"READY"})"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, "READY");
}

// The request is read and the connection closed with zero bytes written, so here the end of the
// stream gives no answer to decode.
TEST(AgentClientTest, AgentClosingWithoutAnswerGivesNothing) { EXPECT_EQ(answerOf({}), std::nullopt); }

TEST(AgentClientTest, NoSocketOrStaleSocketGivesNothing) {
  halvex::testing::TempDir dir;
  qputenv("HALVEX_SOCKET", QByteArray::fromStdString(dir.file("missing.sock")));
  EXPECT_EQ(QCoro::waitFor(AgentClient::send({{"type", "GET_STATUS"}})), std::nullopt);

  // A socket file left behind by an agent that is gone.
  std::string stale = dir.file("stale.sock");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, stale.c_str(), stale.size() + 1);
  // bind creates the socket file and close does not remove it, so a later connect finds the file
  // with nobody listening. The directory's destructor deletes it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  qputenv("HALVEX_SOCKET", QByteArray::fromStdString(stale));
  EXPECT_EQ(QCoro::waitFor(AgentClient::send({{"type", "GET_STATUS"}})), std::nullopt);
}

// A socket that this user may not open is not "no agent": the answer says
// permission denied. Run as another user when root (root opens anything).
TEST(AgentClientTest, SocketRefusingThisUserGivesPermissionDenied) {
  halvex::testing::TempDir dir;
  const std::string path = dir.file("agent.sock");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // With a listener in place, a refusal can only come from the permissions, not from a stale
  // socket.
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  // mkdtemp makes the directory 0700, which would stop the other user before the socket's own mode
  // was ever consulted.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // Calls exchange directly because this also runs in a forked child: fork copies only the calling
  // thread, so the pool threads behind send could not be counted on there.
  auto refused = [&] {
    auto r = AgentClient::exchange({{"type", "GET_STATUS"}}, QString::fromStdString(path), std::chrono::seconds(5));
    return r && r->type == "ERROR" && r->error && r->error->startsWith("permission denied");
  };
  if (::geteuid() != 0) {
    // The owner passes 0600, so without root the mode has to drop to 0 for this same user to be
    // refused.
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    EXPECT_TRUE(refused());
  } else {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The group goes first, since a process that has given up root may no longer change it. Exit
      // code 2 means the switch of user failed, 1 that the socket did not refuse. _exit skips
      // destructors, so the child leaves the directory to its parent.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      ::_exit(refused() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The raw wait status is printed on failure: exit code 1 appears as 256, exit code 2 as 512.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  ::close(fd);
}

TEST(AgentClientTest, PathLongerThanTheAddressAllowsIsRefused) {
  // 5 + 120 + 5 gives 130 characters, more than the 108 bytes Linux has for sun_path. The result
  // is no answer at all, not the ERROR answer of a permission refusal.
  std::string longPath = "/tmp/" + std::string(120, 'a') + ".sock";
  EXPECT_EQ(AgentClient::exchange({{"type", "GET_STATUS"}}, QString::fromStdString(longPath), std::chrono::seconds(1)),
            std::nullopt);
}

TEST(AgentClientTest, AgentThatNeverAnswersGivesNothingAfterTheReceiveTimeout) {
  FakeAgent agent([](const std::string&) { return Reply::hung(); });
  AgentClient::setReceiveTimeoutForTesting(std::chrono::milliseconds(200));
  auto r = sendTo(agent, {{"type", "GET_STATUS"}});
  // The timeout is shared by the whole process, so it is put back before the checks; otherwise
  // later tests would run with 200 ms.
  AgentClient::setReceiveTimeoutForTesting(std::chrono::seconds(60));
  EXPECT_EQ(r, std::nullopt);
  // One recorded request shows that the agent was reached and that the timeout did not lead to a
  // second try.
  EXPECT_EQ(agent.requests().size(), 1u);
}

TEST(AgentClientTest, LocationsHashAgreesWithEquality) {
  VpnLocation a{"US", "United States", "Nova York"};
  VpnLocation b = a;
  EXPECT_EQ(qHash(a), qHash(b));
  b.name = "Miami";
  // Only inequality is checked here, since two different locations may still share a hash.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace halvex::client
