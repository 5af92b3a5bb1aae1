/*
 * Pins the exact bytes of encoded requests and responses and the leniency of the plain decoders.
 * Most response tests fill a record, compare its line with a literal and, in several cases, decode
 * the line again. Because whole lines are compared, moving a member or changing when it is omitted
 * fails here. The request table is checked too, for unique entries and exact lookup by type.
 */
#include "protocol/protocol.h"

#include <set>

#include "protocol/requests.h"

#include <gtest/gtest.h>

namespace halvex::protocol {
namespace {

// The record mixes both kinds of emptiness: gatewayId is an optional holding "", so it is written,
// while the plain txBytes of 0 and the untouched error are not.
TEST(Response, MembersInTableOrderAndOnlyWhenPresent) {
  Response r;
  r.type = "STATUS";
  r.state = "CONNECTED";
  r.connected = true;
  r.location = "BR";
  r.gatewayId = "";
  r.city = "São Paulo";
  r.publicIp = "203.0.113.7";
  r.handshakeAt = "2026-12-15T03:00:00Z";
  r.rxBytes = 10;
  r.txBytes = 0;
  r.version = "0.2.0";
  EXPECT_EQ(encodeResponse(r),
            R"({"type":"STATUS","state":"CONNECTED","connected":true,"location":"BR","gatewayId":"",)"
            R"("city":"São Paulo","publicIp":"203.0.113.7","handshakeAt":"2026-12-15T03:00:00Z","rxBytes":10,)"
            R"("version":"0.2.0"})");
}

// Only txBytes is non-zero, so rxBytes is missing from the line and transport directly follows the
// one counter that is there.
TEST(Response, TransportFollowsTheCountersOnlyWhenSet) {
  Response r;
  r.type = "STATUS";
  r.state = "CONNECTED";
  r.txBytes = 5;
  r.transport = "tcp";
  r.version = "0.2.0";
  const std::string line = encodeResponse(r);
  EXPECT_EQ(line, R"({"type":"STATUS","state":"CONNECTED","txBytes":5,"transport":"tcp","version":"0.2.0"})");
  Response back;
  auto v = json::parse(line);
  ASSERT_TRUE(v);
  ASSERT_TRUE(decodeResponse(*v, back));
  EXPECT_EQ(back.transport, "tcp");
}

// blocking closes the line here because lan, mtu and mtuReason, which encodeResponse writes after
// it, are unset.
TEST(Response, BlockingIsLastAndOnlyWhenTrue) {
  Response r;
  r.type = "STATUS";
  r.state = "ERROR";
  r.connected = false;
  r.location = "DE";
  r.version = "0.2.0";
  const std::string plain = R"({"type":"STATUS","state":"ERROR","connected":false,"location":"DE","version":"0.2.0"})";
  EXPECT_EQ(encodeResponse(r), plain);
  r.blocking = true;
  const std::string line = encodeResponse(r);
  // Cutting the closing brace and appending the member shows that everything before it keeps its
  // bytes.
  EXPECT_EQ(line, plain.substr(0, plain.size() - 1) + R"(,"blocking":true})");
  Response back;
  auto v = json::parse(line);
  ASSERT_TRUE(v);
  ASSERT_TRUE(decodeResponse(*v, back));
  EXPECT_TRUE(back.blocking);
}

// Goes through three steps: no MTU, an MTU of 1420 without a reason, and 1328 with one. The two
// members are written independently, each when it is not zero or empty.
TEST(Response, TheTunnelsMtuComesAfterEveryOtherMember) {
  Response r;
  r.type = "STATUS";
  r.state = "CONNECTED";
  r.connected = true;
  r.version = "0.2.0";
  r.blocking = true;
  const std::string plain = R"({"type":"STATUS","state":"CONNECTED","connected":true,"version":"0.2.0","blocking":true})";
  EXPECT_EQ(encodeResponse(r), plain);
  r.mtu = 1420;
  EXPECT_EQ(encodeResponse(r), plain.substr(0, plain.size() - 1) + R"(,"mtu":1420})");
  r.mtu = 1328;
  r.mtuReason = "lowered: large packets are lost on this path";
  const std::string line = encodeResponse(r);
  EXPECT_EQ(line, plain.substr(0, plain.size() - 1) +
                      R"(,"mtu":1328,"mtuReason":"lowered: large packets are lost on this path"})");
  Response back;
  auto v = json::parse(line);
  ASSERT_TRUE(v);
  ASSERT_TRUE(decodeResponse(*v, back));
  EXPECT_EQ(back.mtu, 1328);
  EXPECT_EQ(back.mtuReason, r.mtuReason);
}

// The counterpart to omitting plain members: an optional that was set goes out even when it holds
// false or "".
TEST(Response, OptionalFalseAndEmptyAreWritten) {
  Response r;
  r.type = "STATUS";
  r.success = false;
  r.connected = false;
  r.location = "";
  r.deviceId = "";
  EXPECT_EQ(encodeResponse(r), R"({"type":"STATUS","success":false,"connected":false,"location":"","deviceId":""})");
}

TEST(Response, ResultBuilder) {
  // The empty braces make a Status that holds success, so no error member is written.
  EXPECT_EQ(encodeResponse(Result("DISCONNECT_RESULT", {})), R"({"type":"DISCONNECT_RESULT","success":true})");
  EXPECT_EQ(encodeResponse(Result("SET_LOCATION_RESULT", fail("location is required"))),
            R"({"type":"SET_LOCATION_RESULT","success":false,"error":"location is required"})");
  EXPECT_EQ(encodeResponse(errorResponse("unknown command <x>")), R"({"type":"ERROR","error":"unknown command \u003cx\u003e"})");
}

TEST(Response, RoundTripDropsUnknownMembers) {
  // rxBytes comes after the list on the way in but before it on the way out, since the encoder
  // follows its own order and not the input's.
  auto v = json::parse(R"({"type":"LOCATIONS","extra":1,"locations":[{"id":"BR","country":"Brasil","name":"São Paulo","x":2}],"rxBytes":5})");
  ASSERT_TRUE(v);
  Response r;
  ASSERT_TRUE(decodeResponse(*v, r));
  EXPECT_EQ(encodeResponse(r),
            R"({"type":"LOCATIONS","rxBytes":5,"locations":[{"id":"BR","country":"Brasil","name":"São Paulo"}]})");
}

TEST(Request, EncodesLocationOnlyWhenSet) {
  EXPECT_EQ(encodeRequest({"CONNECT", ""}), R"({"type":"CONNECT"})");
  EXPECT_EQ(encodeRequest({"SET_LOCATION", "US"}), R"({"type":"SET_LOCATION","location":"US"})");
}

// Member names match in any letter case and unknown ones are skipped. A bare null decodes to an
// empty type, so whoever handles the request must cope with that; a blank line or a wrong kind is
// an error.
TEST(Request, DecodeRules) {
  EXPECT_EQ(decodeRequest(R"({"TYPE":"GET_STATUS","id":9})" "\n")->type, "GET_STATUS");
  EXPECT_EQ(decodeRequest("null\n")->type, "");
  EXPECT_FALSE(decodeRequest("\n"));
  EXPECT_FALSE(decodeRequest(R"({"type":1})"));
  EXPECT_FALSE(decodeRequest(R"({"location":["US"]})"));
}

TEST(Request, SettingsMembers) {
  struct Case {
    const char* line;
    std::optional<bool> lockdown, resume;
    const char* bad;
    // Last and with a default, so that rows about the other two settings need not mention it.
    std::optional<bool> lan = std::nullopt;
  };
  // A null is no value and no fault: it leaves the setting alone, even one given earlier in the
  // line, so false followed by null stays false. Where two members are bad, lockdown is named
  // before resume and resume before lan, whatever their order in the line.
  const Case cases[] = {
      {R"({"type":"SET_SETTINGS","lockdown":true})", true, std::nullopt, ""},
      {R"({"type":"SET_SETTINGS","RESUME":false,"Lockdown":false})", false, false, ""},
      {R"({"type":"SET_SETTINGS","lockdown":null,"resume":null})", std::nullopt, std::nullopt, ""},
      {R"({"type":"SET_SETTINGS","lockdown":"true"})", std::nullopt, std::nullopt, "lockdown"},
      {R"({"type":"SET_SETTINGS","lockdown":true,"resume":1})", true, std::nullopt, "resume"},
      {R"({"type":"SET_SETTINGS","resume":{},"lockdown":[]})", std::nullopt, std::nullopt, "lockdown"},
      // The last of repeated members counts, a bad one included.
      {R"({"type":"SET_SETTINGS","lockdown":"x","lockdown":true})", true, std::nullopt, ""},
      {R"({"type":"SET_SETTINGS","lockdown":true,"lockdown":0})", std::nullopt, std::nullopt, "lockdown"},
      {R"({"type":"SET_SETTINGS","LAN":true})", std::nullopt, std::nullopt, "", true},
      {R"({"type":"SET_SETTINGS","lan":"on","resume":true})", std::nullopt, true, "lan"},
      {R"({"type":"SET_SETTINGS","lan":1,"lockdown":"x"})", std::nullopt, std::nullopt, "lockdown"},
      {R"({"type":"SET_SETTINGS","lan":false,"lan":null})", std::nullopt, std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    auto r = decodeRequest(c.line);
    // Decoding succeeds in every row, the bad ones included; a wrong setting shows only in
    // badSetting.
    ASSERT_TRUE(r) << c.line;
    EXPECT_EQ(r->lockdown, c.lockdown) << c.line;
    EXPECT_EQ(r->resume, c.resume) << c.line;
    EXPECT_EQ(r->lan, c.lan) << c.line;
    EXPECT_EQ(r->badSetting, c.bad) << c.line;
  }
  // Requests that take no settings decode as they always did, whatever the members hold.
  auto st = decodeRequest(R"({"type":"GET_STATUS","lockdown":"yes","resume":[1]})");
  // Text and a list in the settings members must not fail a request that has no use for them.
  ASSERT_TRUE(st);
  EXPECT_EQ(st->type, "GET_STATUS");

  Request set{"SET_SETTINGS", ""};
  set.resume = false;
  // resume is false but set, so it is sent; lockdown and lan are unset and stay out.
  EXPECT_EQ(encodeRequest(set), R"({"type":"SET_SETTINGS","resume":false})");
  set.lockdown = true;
  // lockdown was assigned after resume yet comes first: the order is the encoder's, not that of
  // the assignments.
  EXPECT_EQ(encodeRequest(set), R"({"type":"SET_SETTINGS","lockdown":true,"resume":false})");
  set.lan = true;
  EXPECT_EQ(encodeRequest(set), R"({"type":"SET_SETTINGS","lockdown":true,"resume":false,"lan":true})");
}

// Settings have three states: a lockdown of false must stay apart from an absent one through
// encoding and decoding.
TEST(Response, SettingsAreWrittenOnlyWhenSetAndSurviveARoundTrip) {
  Response r;
  r.type = "SETTINGS";
  r.lockdown = false;
  r.resume = true;
  const std::string line = R"({"type":"SETTINGS","lockdown":false,"resume":true})";
  EXPECT_EQ(encodeResponse(r), line);
  auto v = json::parse(line);
  ASSERT_TRUE(v);
  Response back;
  ASSERT_TRUE(decodeResponse(*v, back));
  // Encoding the decoded record again compares all written members at once, so a value lost or
  // invented on the way would show.
  EXPECT_EQ(encodeResponse(back), line);

  // The newer member comes last: answers without it keep their bytes.
  r.lan = true;
  EXPECT_EQ(encodeResponse(r), R"({"type":"SETTINGS","lockdown":false,"resume":true,"lan":true})");
  // The old line without its closing brace must be a prefix of the new one.
  EXPECT_TRUE(encodeResponse(r).starts_with(line.substr(0, line.size() - 1)));
}

// One entry per request: a kind or a type listed twice would make the server
// and the handler disagree about which entry counts.
TEST(Requests, EachKindAndTypeOnceAndMatchedExactly) {
  std::set<RequestKind> kinds;
  std::set<std::string_view> types;
  for (const auto& r : kRequests) {
    // insert reports false in second when the value was already there, which is how a duplicate is
    // caught.
    EXPECT_TRUE(kinds.insert(r.kind).second) << r.type;
    EXPECT_TRUE(types.insert(r.type).second) << r.type;
    // Compares addresses, so r has to be a reference into kRequests, and the lookup must return
    // that very entry rather than an equal one.
    EXPECT_EQ(findRequest(r.type), &r);
    // Only what waits for its turn can be canceled or dropped while waiting.
    EXPECT_TRUE(r.mayWait || (!r.canceledByDisconnect && !r.droppedWhenAbandoned)) << r.type;
  }
  // Wrong letter case, a trailing space, an empty text and an unknown type all find nothing.
  // Member names are matched loosely, but the value of type is not.
  for (const char* other : {"connect", "GET_STATUS ", "", "OPEN_HALVEX"}) EXPECT_EQ(findRequest(other), nullptr) << other;
}

TEST(Refusal, OnlyAnErrorAnswerThatSaysSo) {
  EXPECT_EQ(refusalText("uid 1001"), "permission denied: uid 1001");
  EXPECT_TRUE(isRefusal(errorResponse(refusalText("uid 1001"))));
  EXPECT_FALSE(isRefusal(errorResponse("unknown command X")));
  // Carries the refusal text, but under CONNECT_RESULT instead of ERROR, so the type check in
  // isRefusal has to turn it down.
  EXPECT_FALSE(isRefusal(Result("CONNECT_RESULT", fail(refusalText("not an answer of the socket")))));
}

}  // namespace
}  // namespace halvex::protocol
