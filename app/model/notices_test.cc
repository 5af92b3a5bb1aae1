// What a person is told about the tunnel, as sequences of polled states: a
// drop once however long the repair, its return or its loss once, and nothing
// for what the user asked for.
#include "model/notices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvex::model {
namespace {

using Kind = Notice::Kind;

// One polled status: 'u' marks a status that answers the user's own action.
struct Step {
  const char* state;
  bool repairing = false;
  const char* location = "DE";
  bool user = false;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::string want;  // d(ropped) r(estored) l(ost) s(ervice stopped), in order
};

char letter(Kind k) {
  switch (k) {
    case Kind::dropped: return 'd';
    case Kind::restored: return 'r';
    case Kind::lost: return 'l';
    case Kind::serviceStopped: break;
  }
  return 's';
}

TEST(NoticeTracker, Sequences) {
  const Case cases[] = {
      {"repair marked by the agent, retried, healed",
       {{"CONNECTED"}, {"CONNECTING", true}, {"CONNECTING", true}, {"CONNECTING", true}, {"CONNECTED"}}, "dr"},
      {"repair without the agent's mark", {{"CONNECTED"}, {"CONNECTING"}, {"CONNECTING"}, {"CONNECTED"}}, "dr"},
      {"repair that gives up", {{"CONNECTED"}, {"CONNECTING", true}, {"CONNECTING", true}, {"ERROR"}}, "dl"},
      {"loss seen only at its end", {{"CONNECTED"}, {"ERROR"}}, "l"},
      {"two drops, two stories",
       {{"CONNECTED"}, {"CONNECTING", true}, {"CONNECTED"}, {"CONNECTED"}, {"CONNECTING", true}, {"CONNECTED"}},
       "drdr"},
      // The tunnel goes with the service: told at once, and once; the
      // service's own resume at its start is no drop.
      {"service stops while connected, resumes at its start",
       {{"CONNECTED"}, {"NOT_RUNNING"}, {"NOT_RUNNING"}, {"CONNECTING"}, {"CONNECTED"}}, "sr"},
      {"service stops mid-repair", {{"CONNECTED"}, {"CONNECTING", true}, {"NOT_RUNNING"}, {"CONNECTING", true}, {"CONNECTED"}},
       "dsr"},
      {"service stops and comes back idle", {{"CONNECTED"}, {"NOT_RUNNING"}, {"READY"}, {"CONNECTING"}, {"CONNECTED"}}, "s"},
      {"service stops while idle", {{"READY"}, {"NOT_RUNNING"}, {"READY"}}, ""},
      {"service down from the start", {{"NOT_RUNNING"}, {"NOT_RUNNING"}}, ""},
      {"service stops after the user's disconnect",
       {{"CONNECTED"}, {"DISCONNECTING", false, "DE", true}, {"READY", false, "DE", true}, {"NOT_RUNNING"}}, ""},
      {"repair that the user ends", {{"CONNECTED"}, {"CONNECTING", true}, {"READY", false, "DE", true}, {"READY"}},
       "d"},
      {"user's disconnect", {{"CONNECTED"}, {"DISCONNECTING", false, "DE", true}, {"READY", false, "DE", true}}, ""},
      {"disconnect from elsewhere (the command line)", {{"CONNECTED"}, {"DISCONNECTING"}, {"READY"}}, ""},
      {"user's connect that fails", {{"READY"}, {"CONNECTING", false, "DE", true}, {"ERROR", false, "DE", true}}, ""},
      {"connect from elsewhere that fails", {{"READY"}, {"CONNECTING"}, {"ERROR"}}, ""},
      {"user's switch of location",
       {{"CONNECTED"}, {"CONNECTING", false, "US", true}, {"CONNECTING", false, "US"}, {"CONNECTED", false, "US"}}, ""},
      {"switch from elsewhere", {{"CONNECTED"}, {"CONNECTING", false, "US"}, {"CONNECTED", false, "US"}}, ""},
      {"first sight of a repair", {{"CONNECTING", true}, {"CONNECTED"}}, "dr"},
      {"first sight of an error", {{"ERROR"}}, ""},
      {"steady", {{"CONNECTED"}, {"CONNECTED"}, {"CONNECTED"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NoticeTracker t;
    std::string got;
    for (const Step& s : c.steps) {
      const NoticeTracker::Status st{s.state, s.repairing, QString::fromLatin1(s.location), QStringLiteral("boom"),
                                     true};
      if (s.user) {
        t.settle(st);
      } else if (auto n = t.observe(st)) {
        got += letter(n->kind);
        if (n->kind == Kind::lost) {
          EXPECT_EQ(n->error, QStringLiteral("boom"));
        }
        if (n->kind == Kind::serviceStopped) {
          EXPECT_TRUE(n->blocking);
        }
      }
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace halvex::model
