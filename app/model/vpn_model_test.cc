// VpnModel on a scripted fake agent; ticks are driven by hand so the request
// sequences are exact.
#include "model/vpn_model.h"

#include <QDesktopServices>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/testing/fake_agent.h"

namespace halvex::model {
namespace {

namespace fs = std::filesystem;
using halvex::testing::FakeAgent;
using halvex::testing::Reply;
using halvex::testing::TempDir;
using halvex::testing::waitUntil;
using installer::Status;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kReady =
    R"({"type":"STATUS","state":"READY","connected":false,"location":"DE","city":"Frankfurt","publicIp":"198.51.100.7","error":"old","version":"0.2.0"})";
const std::string kLocations =
    R"({"type":"LOCATIONS","locations":[{"id":"US","country":"United States","name":"Nova York"},{"id":"DE","country":"Germany","name":"Frankfurt"}]})";

std::string typeOf(const std::string& line) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(line)).object().value("type").toString().toStdString();
}

// Answers by request type from a table the test changes as it goes; a type
// without an entry gets the connection closed without an answer.
class Agent {
 public:
  Agent()
      : fake_([this](const std::string& line) {
          std::lock_guard lock(mu_);
          auto it = replies_.find(typeOf(line));
          return it == replies_.end() ? Reply{} : it->second;
        }) {
    qputenv("HALVEX_SOCKET", QByteArray::fromStdString(fake_.socketPath()));
  }

  void answer(const std::string& type, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[type] = std::move(reply);
  }
  void answer(const std::string& type, const std::string& json) { answer(type, Reply::line(json)); }
  void silence(const std::string& type) {
    std::lock_guard lock(mu_);
    replies_.erase(type);
  }
  std::vector<std::string> types() const { return fake_.types(); }
  std::vector<std::string> requests() const { return fake_.requests(); }
  size_t count() const { return fake_.requests().size(); }
  void release() { fake_.release(); }
  FakeAgent& fake() { return fake_; }

 private:
  std::mutex mu_;
  std::map<std::string, Reply> replies_;
  FakeAgent fake_;
};

// A bundle in its required place whose installed version matches (ready), or
// not (needsSetup), or elsewhere (moveToApplications); pkexec is a fake first
// on PATH that runs the bundle's setup script.
class Place {
 public:
  explicit Place(Status status) : oldPath_(qgetenv("PATH")) {
    bundle_.os = installer::Os::Linux;
    bundle_.path = QString::fromStdString(dir_.file("bundle"));
    bundle_.requiredPath = status == Status::moveToApplications ? bundle_.path + "-elsewhere" : bundle_.path;
    bundle_.version = "0.2.0";
    bundle_.supportDir = QString::fromStdString(dir_.file("support"));
    fs::create_directories(bundle_.supportDir.toStdString());
    fs::create_directories(dir_.file("bin"));
    fs::create_directories(dir_.file("bundle/agent"));
    if (status == Status::ready) writeFile(bundle_.versionFile().toStdString(), "0.2.0\n");
    setScript("exit 0");
    writeFile(dir_.file("bin/pkexec"), "#!/bin/sh\necho run >> \"$(dirname \"$0\")/runs\"\nexec \"$@\"\n");
    fs::permissions(dir_.file("bin/pkexec"), fs::perms::owner_all);
    qputenv("PATH", QByteArray::fromStdString(dir_.file("bin")) + ":" + oldPath_);
  }
  ~Place() { qputenv("PATH", oldPath_); }

  void setScript(const std::string& body) { writeFile(bundle_.setupScriptPath().toStdString(), body + "\n"); }
  // A setup script that installs the bundle's version.
  void setWorkingScript() { setScript("printf '0.2.0\\n' > '" + bundle_.versionFile().toStdString() + "'"); }
  void setPkexec(const std::string& body) { writeFile(dir_.file("bin/pkexec"), "#!/bin/sh\n" + body + "\n"); }
  // A placing helper that holds its run (as an open password prompt would)
  // until released, then fails.
  void setHeldPlaceHelper() {
    const std::string helper = bundle_.placeHelperPath().toStdString();
    fs::create_directories(fs::path(helper).parent_path());
    writeFile(helper, "#!/bin/sh\ni=0\nwhile [ ! -e \"$0.go\" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\nexit 1\n");
    fs::permissions(helper, fs::perms::owner_all);
  }
  void releasePlaceHelper() { writeFile(bundle_.placeHelperPath().toStdString() + ".go", ""); }
  int runs() const {
    std::ifstream in(dir_.file("bin/runs"));
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  installer::Installer installer() const {
    installer::Installer i(bundle_, installer::linuxPlatform());
    i.setQuitAction([] {});
    return i;
  }

 private:
  static void writeFile(const std::string& p, const std::string& data) {
    std::ofstream(p, std::ios::trunc) << data;
  }
  TempDir dir_;
  QByteArray oldPath_;
  installer::Bundle bundle_;
};

std::unique_ptr<VpnModel> makeModel(const Place& setup, std::chrono::milliseconds interval = std::chrono::milliseconds(0)) {
  return std::make_unique<VpnModel>(VpnModel::Options{setup.installer(), interval});
}

// True once spy has seen its signal. Not QSignalSpy::wait, which counts only
// emissions during the wait: an exchange that finished on its worker before
// the model awaited it resumes at once, and the signal comes before the wait.
bool emitted(const QSignalSpy& spy) {
  return waitUntil([&] { return !spy.isEmpty(); });
}

// A model after its creation task has finished.
std::unique_ptr<VpnModel> startedModel(Agent& agent, const Place& setup) {
  auto m = makeModel(setup);
  size_t before = agent.count();
  EXPECT_TRUE(waitUntil([&] { return agent.count() >= before + 2 && m->state() != "LOADING"; }));
  QCoro::waitFor(m->refresh());  // settles the creation task's last answer
  return m;
}

void tickAndSettle(VpnModel& m, Agent& agent, size_t expectedRequests) {
  size_t before = agent.count();
  m.tick();
  EXPECT_TRUE(waitUntil([&] { return agent.count() >= before + expectedRequests; }));
  QCoreApplication::processEvents();
  QCoro::waitFor(m.refresh());  // one more exchange behind the tick's, so its answer is applied
}

TEST(VpnModelTest, CreationShowsLoadingThenStatusAndLocations) {
  Agent agent;
  agent.answer("GET_STATUS", kReady);
  agent.answer("GET_LOCATIONS", kLocations);
  Place setup(Status::ready);
  auto m = makeModel(setup);
  EXPECT_EQ(m->state(), "LOADING");
  EXPECT_EQ(m->install(), Status::ready);
  QSignalSpy locationsSpy(m.get(), &VpnModel::locationsChanged);
  ASSERT_TRUE(emitted(locationsSpy));
  EXPECT_THAT(agent.types(), ElementsAre("GET_STATUS", "GET_LOCATIONS"));
  EXPECT_EQ(agent.requests()[0], R"({"type":"GET_STATUS"})");
  EXPECT_EQ(m->state(), "READY");
  EXPECT_EQ(m->location(), "DE");
  EXPECT_EQ(m->city(), "Frankfurt");
  EXPECT_EQ(m->publicIp(), "198.51.100.7");
  EXPECT_EQ(m->error(), "old");
  EXPECT_EQ(m->version(), "0.2.0");
  EXPECT_FALSE(m->connected());
  ASSERT_EQ(m->locations().size(), 2);
  EXPECT_EQ(m->locations()[1].name, "Frankfurt");
}

TEST(VpnModelTest, TicksAskForLocationsOnlyWhileTheListIsEmptyAndTheAgentAnswers) {
  Agent agent;
  agent.answer("GET_STATUS", R"({"type":"ERROR","error":"unknown command"})");
  Place setup(Status::ready);
  auto m = startedModel(agent, setup);
  // Creation asks for both whatever the status was.
  EXPECT_THAT(agent.types(), ElementsAre("GET_STATUS", "GET_LOCATIONS", "GET_STATUS"));
  EXPECT_EQ(m->state(), "NOT_RUNNING");

  tickAndSettle(*m, agent, 1);  // not running: status only
  agent.answer("GET_STATUS", kReady);
  tickAndSettle(*m, agent, 2);  // answering, list empty (no answer to it): both
  agent.answer("GET_LOCATIONS", kLocations);
  tickAndSettle(*m, agent, 2);  // both; now the list is filled
  tickAndSettle(*m, agent, 1);  // status only
  EXPECT_THAT(agent.types(),
              ElementsAre("GET_STATUS", "GET_LOCATIONS", "GET_STATUS",   // creation, settle
                          "GET_STATUS", "GET_STATUS",                    // tick, settle
                          "GET_STATUS", "GET_LOCATIONS", "GET_STATUS",   // tick, settle
                          "GET_STATUS", "GET_LOCATIONS", "GET_STATUS",   // tick, settle
                          "GET_STATUS", "GET_STATUS"));                  // tick, settle
  EXPECT_EQ(m->locations().size(), 2);
}

TEST(VpnModelTest, NotRunningKeepsTheLastValues) {
  Agent agent;
  agent.answer("GET_STATUS", kReady);
  Place setup(Status::ready);
  auto m = startedModel(agent, setup);
  agent.silence("GET_STATUS");
  QCoro::waitFor(m->refresh());
  EXPECT_EQ(m->state(), "NOT_RUNNING");
  EXPECT_EQ(m->location(), "DE");
  EXPECT_EQ(m->city(), "Frankfurt");
  EXPECT_EQ(m->publicIp(), "198.51.100.7");
  EXPECT_EQ(m->error(), "old");
  EXPECT_EQ(m->version(), "0.2.0");
}

TEST(VpnModelTest, StatusMembersAreCopiedAsTheyCome) {
  Agent agent;
  agent.answer("GET_STATUS", kReady);
  Place setup(Status::ready);
  auto m = startedModel(agent, setup);
  agent.answer("GET_STATUS", R"({"type":"STATUS","location":"US"})");
  QCoro::waitFor(m->refresh());
  EXPECT_EQ(m->state(), "ERROR");  // a status without a state
  EXPECT_EQ(m->location(), "US");
  EXPECT_EQ(m->city(), std::nullopt);
  EXPECT_EQ(m->publicIp(), std::nullopt);
  EXPECT_EQ(m->error(), std::nullopt);
  EXPECT_EQ(m->version(), std::nullopt);
}

TEST(VpnModelTest, EveryAssignmentNotifiesEvenWithoutChange) {
  Agent agent;
  agent.answer("GET_STATUS", kReady);
  Place setup(Status::ready);
  auto m = startedModel(agent, setup);
  QSignalSpy city(m.get(), &VpnModel::cityChanged);
  QSignalSpy install(m.get(), &VpnModel::installChanged);
  QSignalSpy any(m.get(), &VpnModel::changed);
  QCoro::waitFor(m->refresh());
  QCoro::waitFor(m->refresh());
  EXPECT_EQ(city.count(), 2);
  EXPECT_EQ(install.count(), 2);
  EXPECT_EQ(any.count(), 2 * 10);  // install and nine status members, twice
}

TEST(VpnModelTest, ToggleSendsConnectOrDisconnectByState) {
  struct Case {
    const char* status;
    const char* wantRequest;
    const char* shownAtOnce;
  };
  const Case cases[] = {
      {R"({"type":"STATUS","state":"READY","location":"DE"})", R"({"location":"DE","type":"CONNECT"})", "CONNECTING"},
      {R"({"type":"STATUS","state":"ERROR","location":"DE"})", R"({"location":"DE","type":"CONNECT"})", "CONNECTING"},
      // A connect or a repair under way: the click is its way out.
      {R"({"type":"STATUS","state":"CONNECTING","location":"DE"})", R"({"type":"DISCONNECT"})", "DISCONNECTING"},
      {R"({"type":"STATUS","state":"CONNECTING","location":"DE","reconnectingSince":"2026-12-15T21:00:00Z"})",
       R"({"type":"DISCONNECT"})", "DISCONNECTING"},
      {R"({"type":"STATUS","state":"DISCONNECTING"})", R"({"location":"US","type":"CONNECT"})", "CONNECTING"},
      {R"({"type":"STATUS","state":"READY","location":""})", R"({"location":"","type":"CONNECT"})", "CONNECTING"},
      {R"({"type":"STATUS","state":"CONNECTED","location":"DE"})", R"({"type":"DISCONNECT"})", "DISCONNECTING"},
      {nullptr, R"({"location":"US","type":"CONNECT"})", "CONNECTING"},  // agent not running, no location
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status ? c.status : "not running");
    Agent agent;
    if (c.status) agent.answer("GET_STATUS", c.status);
    Place setup(Status::ready);
    auto m = startedModel(agent, setup);
    std::vector<QString> states;
    QObject::connect(m.get(), &VpnModel::stateChanged, [&] { states.push_back(m->state()); });
    size_t before = agent.count();
    QCoro::waitFor(m->toggle());
    auto requests = agent.requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before], c.wantRequest);
    EXPECT_EQ(typeOf(requests[before + 1]), "GET_STATUS");  // the follow-up refresh
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front(), c.shownAtOnce);
    EXPECT_FALSE(m->busy());
  }
}

TEST(VpnModelTest, BusyPausesPollingUntilTheConnectAnswer) {
  Agent agent;
  agent.answer("GET_STATUS", kReady);
  agent.answer("GET_LOCATIONS", kLocations);
  Place setup(Status::ready);
  auto m = startedModel(agent, setup);
  agent.answer("CONNECT", Reply::heldLine(R"({"type":"CONNECT_RESULT","success":true})"));
  agent.answer("GET_STATUS", R"({"type":"STATUS","state":"CONNECTED","location":"DE"})");
  QSignalSpy busy(m.get(), &VpnModel::busyChanged);
  auto pending = m->toggle();
  EXPECT_TRUE(m->busy());
  EXPECT_EQ(m->state(), "CONNECTING");
  ASSERT_TRUE(waitUntil([&] { return agent.types().back() == "CONNECT"; }));
  size_t before = agent.count();
  m->tick();
  m->tick();
  QCoreApplication::processEvents();
  EXPECT_EQ(agent.count(), before);  // no poll while busy
  EXPECT_EQ(m->state(), "CONNECTING");
  agent.release();
  QCoro::waitFor(pending);
  EXPECT_EQ(m->state(), "CONNECTED");
  EXPECT_TRUE(m->connected());
  EXPECT_FALSE(m->busy());
  EXPECT_EQ(busy.count(), 2);
  m->tick();
  EXPECT_TRUE(waitUntil([&] { return agent.count() == before + 2; }));  // polling again
}

// The user's own connect hangs (a gateway gone, a repair that never ends):
// Cancelar sends DISCONNECT at once, without waiting for the connect, and the
// model shows the agent's READY once the agent has given the attempt up.
TEST(VpnModelTest, CancelWhileTheUsersConnectIsPending) {
  Agent agent;
  agent.answer("GET_STATUS", kReady);
  agent.answer("GET_LOCATIONS", kLocations);
  Place setup(Status::ready);
  auto m = startedModel(agent, setup);
  agent.answer("CONNECT", Reply::heldLine(R"({"type":"CONNECT_RESULT","success":false,"error":"canceled"})"));
  agent.answer("DISCONNECT", R"({"type":"DISCONNECT_RESULT","success":true})");
  auto connecting = m->toggle();
  ASSERT_TRUE(waitUntil([&] { return agent.types().back() == "CONNECT"; }));
  EXPECT_TRUE(m->busy());
  // A second click right away is the same double click: nothing more.
  QCoro::waitFor(m->toggle());
  EXPECT_EQ(m->state(), "CONNECTING");
  EXPECT_EQ(agent.types().back(), "CONNECT");
  QTest::qWait(600);  // past any double click
  auto cancel = m->toggle();
  EXPECT_EQ(m->state(), "DISCONNECTING");
  // Not "the last request": the status asked right after the answer may
  // already have followed it.
  ASSERT_TRUE(waitUntil([&] {
    const auto types = agent.types();
    return std::find(types.begin(), types.end(), "DISCONNECT") != types.end();
  }));
  QCoro::waitFor(cancel);
  EXPECT_EQ(m->state(), "READY");
  agent.release();  // the agent ends the attempt
  QCoro::waitFor(connecting);
  EXPECT_EQ(m->state(), "READY");
  EXPECT_FALSE(m->busy());
  const auto types = agent.types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "CONNECT"), 1);
  EXPECT_EQ(std::count(types.begin(), types.end(), "DISCONNECT"), 1);
}

// The block is the agent's word while it answers; while it does not, the
// firewall's record in the support folder, which outlives a crash.
TEST(VpnModelTest, BlockingFromTheStatusOrTheRecord) {
  Agent agent;
  agent.answer("GET_STATUS", R"({"type":"STATUS","state":"ERROR","location":"DE","blocking":true})");
  agent.answer("GET_LOCATIONS", kLocations);
  Place setup(Status::ready);
  auto m = startedModel(agent, setup);
  EXPECT_TRUE(m->blocking());
  agent.answer("GET_STATUS", R"({"type":"STATUS","state":"READY","location":"DE"})");
  QCoro::waitFor(m->refresh());
  EXPECT_FALSE(m->blocking()) << "absent is false";

  const std::string record = setup.installer().bundle().supportDir.toStdString() + "/lockdown.json";
  agent.silence("GET_STATUS");
  QCoro::waitFor(m->refresh());
  EXPECT_EQ(m->state(), "NOT_RUNNING");
  EXPECT_FALSE(m->blocking()) << "no record: nothing blocks";
  std::ofstream(record) << "{}";
  QCoro::waitFor(m->refresh());
  EXPECT_TRUE(m->blocking()) << "the record of a crashed agent's rules";
  fs::remove(record);
  QCoro::waitFor(m->refresh());
  EXPECT_FALSE(m->blocking());
}

TEST(VpnModelTest, ReconnectingSinceIsReadAndCleared) {
  Agent agent;
  agent.answer("GET_STATUS",
               R"({"type":"STATUS","state":"CONNECTING","location":"DE","reconnectingSince":"2026-12-15T21:00:05Z"})");
  agent.answer("GET_LOCATIONS", kLocations);
  Place setup(Status::ready);
  auto m = startedModel(agent, setup);
  ASSERT_TRUE(m->reconnectingSince());
  EXPECT_EQ(*m->reconnectingSince(), QDateTime(QDate(2026, 12, 15), QTime(21, 0, 5), Qt::UTC));
  // A time it cannot read still says a repair runs.
  agent.answer("GET_STATUS", R"({"type":"STATUS","state":"CONNECTING","reconnectingSince":"soon"})");
  QCoro::waitFor(m->refresh());
  ASSERT_TRUE(m->reconnectingSince());
  EXPECT_TRUE(m->reconnectingSince()->isValid());
  agent.answer("GET_STATUS", R"({"type":"STATUS","state":"CONNECTED","location":"DE"})");
  QCoro::waitFor(m->refresh());
  EXPECT_FALSE(m->reconnectingSince());
}

TEST(VpnModelTest, TicksDoNotWaitForEarlierTicks) {
  Agent agent;
  agent.answer("GET_STATUS", kReady);
  agent.answer("GET_LOCATIONS", kLocations);
  Place setup(Status::ready);
  auto m = startedModel(agent, setup);
  agent.answer("GET_STATUS", Reply::heldLine(kReady));
  size_t before = agent.count();
  m->tick();
  m->tick();
  m->tick();
  EXPECT_TRUE(waitUntil([&] { return agent.count() == before + 3; }));  // three polls in flight at once
  agent.release();
}

// A slow poll's answer arriving after a newer one is not shown: it would
// undo the newer state and tell of a return that never happened.
TEST(VpnModelTest, AnAnswerOlderThanTheOneShownIsDropped) {
  Agent agent;
  agent.answer("GET_STATUS", kReady);
  agent.answer("GET_LOCATIONS", kLocations);
  Place setup(Status::ready);
  auto m = startedModel(agent, setup);
  std::vector<Notice::Kind> told;
  QObject::connect(m.get(), &VpnModel::notice, [&](const Notice& n) { told.push_back(n.kind); });
  agent.answer("GET_STATUS", Reply::heldLine(R"({"type":"STATUS","state":"CONNECTED","location":"DE"})"));
  size_t before = agent.count();
  auto older = m->refresh();
  ASSERT_TRUE(waitUntil([&] { return agent.count() == before + 1; }));
  agent.answer("GET_STATUS",
               R"({"type":"STATUS","state":"CONNECTING","location":"DE","reconnectingSince":"2026-12-15T21:00:00Z"})");
  QCoro::waitFor(m->refresh());
  EXPECT_EQ(m->state(), "CONNECTING");
  agent.release();
  QCoro::waitFor(std::move(older));
  EXPECT_EQ(m->state(), "CONNECTING");
  EXPECT_EQ(told, std::vector<Notice::Kind>{Notice::Kind::dropped});
}

TEST(VpnModelTest, ConnectFailureTextStaysUntilTheNextStatus) {
  Agent agent;
  agent.answer("GET_STATUS", R"({"type":"STATUS","state":"READY","location":"DE"})");
  Place setup(Status::ready);
  auto m = startedModel(agent, setup);
  agent.answer("CONNECT", R"({"type":"CONNECT_RESULT","success":false,"error":"control plane unreachable: timeout"})");
  agent.answer("GET_STATUS", R"j({"type":"STATUS","state":"ERROR","error":"control plane unreachable: timeout (2)"})j");
  std::vector<std::optional<QString>> errors;
  QObject::connect(m.get(), &VpnModel::errorChanged, [&] { errors.push_back(m->error()); });
  QCoro::waitFor(m->toggle());
  EXPECT_THAT(errors, ElementsAre(QString("control plane unreachable: timeout"),
                                  QString("control plane unreachable: timeout (2)")));
  EXPECT_EQ(m->state(), "ERROR");

  // A success, an answer without "success" and no answer leave error alone.
  for (const char* answer : {R"({"type":"CONNECT_RESULT","success":true,"error":"x"})", R"({"type":"CONNECT_RESULT"})", ""}) {
    SCOPED_TRACE(answer);
    if (*answer) agent.answer("CONNECT", answer);
    else agent.silence("CONNECT");
    errors.clear();
    QCoro::waitFor(m->toggle());
    EXPECT_THAT(errors, ElementsAre(QString("control plane unreachable: timeout (2)")));  // from the refresh only
  }
}

TEST(VpnModelTest, SelectShowsTheNewLocationAndSkipsTheCurrentOne) {
  Agent agent;
  agent.answer("GET_STATUS", R"({"type":"STATUS","state":"CONNECTED","location":"DE"})");
  agent.answer("SET_LOCATION", R"({"type":"SET_LOCATION_RESULT","success":true})");
  Place setup(Status::ready);
  auto m = startedModel(agent, setup);
  size_t before = agent.count();
  QSignalSpy busy(m.get(), &VpnModel::busyChanged);
  QCoro::waitFor(m->select("DE"));
  QCoreApplication::processEvents();
  EXPECT_EQ(agent.count(), before);
  EXPECT_EQ(busy.count(), 0);

  agent.answer("SET_LOCATION", Reply::heldLine(R"({"type":"SET_LOCATION_RESULT","success":true})"));
  auto pending = m->select("US");
  EXPECT_EQ(m->location(), "US");
  EXPECT_EQ(m->state(), "CONNECTING");
  EXPECT_TRUE(m->busy());
  ASSERT_TRUE(waitUntil([&] { return agent.count() == before + 1; }));
  agent.release();
  QCoro::waitFor(pending);
  EXPECT_EQ(agent.requests()[before], R"({"location":"US","type":"SET_LOCATION"})");
  EXPECT_EQ(typeOf(agent.requests()[before + 1]), "GET_STATUS");
  EXPECT_FALSE(m->busy());
  EXPECT_EQ(m->location(), "DE");  // what the agent reports afterwards
}

TEST(VpnModelTest, SelectWhileNotConnectedKeepsTheState) {
  Agent agent;
  agent.answer("GET_STATUS", R"({"type":"STATUS","state":"READY"})");
  agent.answer("SET_LOCATION", Reply::heldLine(R"({"type":"SET_LOCATION_RESULT","success":true})"));
  Place setup(Status::ready);
  auto m = startedModel(agent, setup);
  auto pending = m->select("US");
  EXPECT_EQ(m->state(), "READY");
  EXPECT_EQ(m->location(), "US");
  agent.release();
  QCoro::waitFor(pending);
}

TEST(VpnModelTest, RunSetupGuards) {
  for (Status status : {Status::ready, Status::moveToApplications}) {
    Agent agent;
    Place setup(status);
    auto m = startedModel(agent, setup);
    QSignalSpy busy(m.get(), &VpnModel::busyChanged);
    QCoro::waitFor(m->runSetup());
    EXPECT_EQ(setup.runs(), 0);
    EXPECT_EQ(busy.count(), 0);
  }
  // While another action runs.
  Agent agent;
  agent.answer("CONNECT", Reply::heldLine(R"({"type":"CONNECT_RESULT","success":true})"));
  Place setup(Status::needsSetup);
  auto m = startedModel(agent, setup);
  auto pending = m->toggle();
  QCoro::waitFor(m->runSetup());
  EXPECT_EQ(setup.runs(), 0);
  agent.release();
  QCoro::waitFor(pending);
}

TEST(VpnModelTest, RunSetupOutcomes) {
  struct Case {
    const char* name;
    std::string pkexec;
    std::string script;
    std::optional<QString> wantError;
    Status wantInstall;
  };
  const std::string run = "echo run >> \"$(dirname \"$0\")/runs\"; exec \"$@\"";
  const Case cases[] = {
      {"success", run, "", std::nullopt, Status::ready},
      {"cancelled", "echo run >> \"$(dirname \"$0\")/runs\"; exit 126", "", std::nullopt, Status::needsSetup},
      {"failed", run, "echo 'setup: systemctl failed' >&2; exit 1", QString("setup: systemctl failed"),
       Status::needsSetup},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent;
    agent.answer("GET_STATUS", kReady);
    agent.answer("GET_LOCATIONS", kLocations);
    Place setup(Status::needsSetup);
    if (c.script.empty()) setup.setWorkingScript();
    else setup.setScript(c.script);
    setup.setPkexec(c.pkexec);
    auto m = startedModel(agent, setup);
    EXPECT_EQ(m->install(), Status::needsSetup);
    std::vector<std::optional<QString>> installErrors;
    QObject::connect(m.get(), &VpnModel::installErrorChanged, [&] { installErrors.push_back(m->installError()); });
    size_t before = agent.count();
    QCoro::waitFor(m->runSetup());
    EXPECT_EQ(setup.runs(), 1);
    EXPECT_EQ(m->installError(), c.wantError);
    EXPECT_EQ(installErrors.front(), std::nullopt);  // cleared first
    EXPECT_EQ(m->install(), c.wantInstall);
    EXPECT_FALSE(m->busy());
    auto types = agent.types();
    std::vector<std::string> after(types.begin() + static_cast<long>(before), types.end());
    if (c.wantInstall == Status::ready)
      EXPECT_THAT(after, ElementsAre("GET_STATUS", "GET_LOCATIONS"));
    else
      EXPECT_THAT(after, ElementsAre("GET_STATUS"));
  }
}

TEST(VpnModelTest, FailedMoveShowsTheMessage) {
  Agent agent;
  Place setup(Status::moveToApplications);
  auto m = startedModel(agent, setup);
  QCoro::waitFor(m->moveToApplications());  // the bundle has no placing helper
  ASSERT_TRUE(m->installError());
  EXPECT_THAT(m->installError()->toStdString(), ::testing::StartsWith("Não foi possível mover."));
}

TEST(VpnModelTest, OneMoveAtATimeShownBusy) {
  Agent agent;
  Place setup(Status::moveToApplications);
  setup.setHeldPlaceHelper();
  auto m = startedModel(agent, setup);
  auto first = m->moveToApplications();
  EXPECT_TRUE(m->busy());  // the panel shows "Instalando…"
  QCoro::waitFor(m->moveToApplications());  // clicked again while the prompt is open
  setup.releasePlaceHelper();
  QCoro::waitFor(std::move(first));
  EXPECT_EQ(setup.runs(), 1);
  EXPECT_FALSE(m->busy());
  ASSERT_TRUE(m->installError());
  EXPECT_THAT(m->installError()->toStdString(), ::testing::StartsWith("Não foi possível mover."));
}

class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> urls;
 public slots:
  void open(const QUrl& url) { urls.append(url); }
};

TEST(VpnModelTest, OpenHalvexOpensTheWebSite) {
  Agent agent;
  Place setup(Status::ready);
  auto m = startedModel(agent, setup);
  UrlCatcher catcher;
  QDesktopServices::setUrlHandler("https", &catcher, "open");
  QDesktopServices::setUrlHandler("http", &catcher, "open");
  m->openHalvex();
  QDesktopServices::unsetUrlHandler("https");
  QDesktopServices::unsetUrlHandler("http");
  EXPECT_THAT(catcher.urls, ElementsAre(QUrl(HALVEX_WEBSITE_URL)));
}

TEST(VpnModelTest, TheTimerPollsByItself) {
  Agent agent;
  agent.answer("GET_STATUS", kReady);
  agent.answer("GET_LOCATIONS", kLocations);
  Place setup(Status::ready);
  auto m = makeModel(setup, std::chrono::milliseconds(20));
  EXPECT_TRUE(waitUntil([&] { return agent.count() >= 6; }));
}

TEST(VpnModelTest, ModelGoneWhileAnExchangeIsPending) {
  Agent agent;
  agent.answer("GET_STATUS", Reply::heldLine(kReady));
  Place setup(Status::ready);
  auto m = makeModel(setup);
  ASSERT_TRUE(waitUntil([&] { return agent.count() == 1; }));
  m.reset();
  agent.answer("GET_STATUS", kReady);
  agent.release();
  // The creation task resumes, finds no model and stops: it asks for nothing
  // more. A later exchange of our own ends after the released one.
  QCoro::waitFor(client::AgentClient::send({{"type", "GET_STATUS"}}));
  QTest::qWait(50);
  EXPECT_EQ(agent.count(), 2u);
}


// The agent refusing this user is told apart from an agent that is not there.
TEST(VpnModelTest, RefusedIsNotStopped) {
  Agent agent;
  agent.answer("GET_STATUS", R"({"type":"ERROR","error":"permission denied: uid 1234 is not served"})");
  Place setup(Status::ready);
  auto m = startedModel(agent, setup);
  EXPECT_EQ(m->state(), "NO_PERMISSION");
  agent.answer("GET_STATUS", R"({"type":"ERROR","error":"unknown request"})");
  QCoro::waitFor(m->refresh());
  EXPECT_EQ(m->state(), "NOT_RUNNING");
  agent.silence("GET_STATUS");
  QCoro::waitFor(m->refresh());
  EXPECT_EQ(m->state(), "NOT_RUNNING");
}

// The settings: read, changed with JSON booleans, and a refusal reported with
// the agent's words while the settings stay as the agent has them.
TEST(VpnModelTest, Settings) {
  Agent agent;
  agent.answer("GET_STATUS", kReady);
  Place setup(Status::ready);
  auto m = startedModel(agent, setup);
  EXPECT_EQ(m->lockdown(), std::nullopt);

  agent.answer("GET_SETTINGS", R"({"type":"SETTINGS","lockdown":false,"resume":true})");
  QCoro::waitFor(m->loadSettings());
  EXPECT_EQ(m->lockdown(), false);
  EXPECT_EQ(m->resume(), true);
  EXPECT_EQ(m->lan(), std::nullopt) << "an older agent without it: unknown, not off";

  agent.answer("SET_SETTINGS", R"({"type":"SETTINGS","lockdown":true,"resume":true})");
  QSignalSpy failed(m.get(), &VpnModel::settingsFailed);
  size_t before = agent.count();
  QCoro::waitFor(m->changeSettings(true, std::nullopt));
  EXPECT_EQ(agent.requests()[before], R"({"lockdown":true,"type":"SET_SETTINGS"})");
  EXPECT_EQ(m->lockdown(), true);
  EXPECT_EQ(failed.count(), 0);

  agent.answer("SET_SETTINGS", R"({"type":"ERROR","error":"lockdown: nft: exit status 1"})");
  agent.answer("GET_SETTINGS", R"({"type":"SETTINGS","lockdown":true,"resume":true})");
  before = agent.count();
  QCoro::waitFor(m->changeSettings(false, false));
  EXPECT_EQ(agent.requests()[before], R"({"lockdown":false,"resume":false,"type":"SET_SETTINGS"})");
  ASSERT_EQ(failed.count(), 1);
  EXPECT_EQ(failed.at(0).at(0).toString(), "lockdown: nft: exit status 1");
  EXPECT_EQ(m->lockdown(), true);
  EXPECT_EQ(m->resume(), true);

  // Local network sharing goes alone, and comes back from the answer.
  agent.answer("SET_SETTINGS", R"({"type":"SETTINGS","lockdown":true,"resume":true,"lan":true})");
  before = agent.count();
  QCoro::waitFor(m->changeSettings(std::nullopt, std::nullopt, true));
  EXPECT_EQ(agent.requests()[before], R"({"lan":true,"type":"SET_SETTINGS"})");
  EXPECT_EQ(m->lan(), true);
  EXPECT_EQ(m->lockdown(), true);

  // An agent that does not know the request: settings unknown, not guessed.
  agent.answer("GET_SETTINGS", R"({"type":"ERROR","error":"unknown request type"})");
  QCoro::waitFor(m->loadSettings());
  EXPECT_EQ(m->lockdown(), std::nullopt);
  EXPECT_EQ(m->resume(), std::nullopt);
  EXPECT_EQ(m->lan(), std::nullopt);
}

// A location the agent does not list (a typo from the command line) is never
// asked for again: Conectar asks for a listed one.
TEST(VpnModelTest, ConnectAsksOnlyForAListedLocation) {
  Agent agent;
  agent.answer("GET_STATUS", R"({"type":"STATUS","state":"ERROR","location":"XX","error":"invalid location"})");
  agent.answer("GET_LOCATIONS", kLocations);
  Place setup(Status::ready);
  auto m = startedModel(agent, setup);
  ASSERT_EQ(m->locations().size(), 2);
  size_t before = agent.count();
  QCoro::waitFor(m->toggle());
  EXPECT_EQ(agent.requests()[before], R"({"location":"US","type":"CONNECT"})");
  agent.answer("GET_STATUS", R"({"type":"STATUS","state":"READY","location":"DE"})");
  QCoro::waitFor(m->refresh());
  before = agent.count();
  QCoro::waitFor(m->toggle());
  EXPECT_EQ(agent.requests()[before], R"({"location":"DE","type":"CONNECT"})");
}

// The list is asked for again when the agent comes back, and when a panel
// opens with a list more than a minute old (here: none yet).
TEST(VpnModelTest, LocationsAreFetchedAgain) {
  Agent agent;
  agent.answer("GET_STATUS", kReady);
  agent.answer("GET_LOCATIONS", kLocations);
  Place setup(Status::ready);
  auto m = startedModel(agent, setup);
  ASSERT_EQ(m->locations().size(), 2);
  tickAndSettle(*m, agent, 1);
  agent.silence("GET_STATUS");
  tickAndSettle(*m, agent, 1);
  EXPECT_EQ(m->state(), "NOT_RUNNING");
  agent.answer("GET_STATUS", kReady);
  agent.answer("GET_LOCATIONS",
               R"({"type":"LOCATIONS","locations":[{"id":"JP","country":"Japan","name":"Tóquio"}]})");
  QSignalSpy listed(m.get(), &VpnModel::locationsChanged);
  m->tick();
  ASSERT_TRUE(emitted(listed));
  ASSERT_EQ(m->locations().size(), 1);
  EXPECT_EQ(m->locations()[0].id, "JP");

  // Fresh list: opening a panel asks for nothing.
  size_t before = agent.count();
  m->panelOpened();
  QCoro::waitFor(client::AgentClient::send({{"type", "GET_STATUS"}}));
  EXPECT_EQ(agent.count(), before + 1);
}

TEST(VpnModelTest, PanelOpenedFetchesAListNeverFetched) {
  Agent agent;
  agent.answer("GET_STATUS", kReady);
  Place setup(Status::ready);
  auto m = startedModel(agent, setup);  // the list's request got no answer
  agent.answer("GET_LOCATIONS", kLocations);
  QSignalSpy listed(m.get(), &VpnModel::locationsChanged);
  m->panelOpened();
  m->panelOpened();
  ASSERT_TRUE(emitted(listed));
  EXPECT_EQ(m->locations().size(), 2);
  auto types = agent.types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "GET_LOCATIONS"), 2) << "creation's and one for two openings";
}

// Through the model: a drop, its repair retried and healed, then a loss; the
// user's own disconnect tells nothing.
TEST(VpnModelTest, NoticesFollowTheAgentNotTheUser) {
  Agent agent;
  const std::string connected = R"({"type":"STATUS","state":"CONNECTED","location":"DE"})";
  const std::string repairing =
      R"({"type":"STATUS","state":"CONNECTING","location":"DE","reconnectingSince":"2026-12-15T21:00:00Z"})";
  agent.answer("GET_STATUS", connected);
  agent.answer("GET_LOCATIONS", kLocations);
  Place setup(Status::ready);
  auto m = startedModel(agent, setup);
  std::string told;
  QObject::connect(m.get(), &VpnModel::notice, [&](const Notice& n) {
    told += n.kind == Notice::Kind::dropped    ? 'd'
            : n.kind == Notice::Kind::restored ? 'r'
            : n.kind == Notice::Kind::lost     ? 'l'
                                               : 's';
  });
  for (const std::string* s : {&repairing, &repairing, &repairing, &connected, &connected}) {
    agent.answer("GET_STATUS", *s);
    QCoro::waitFor(m->refresh());
  }
  EXPECT_EQ(told, "dr");
  agent.answer("GET_STATUS", repairing);
  QCoro::waitFor(m->refresh());
  agent.answer("GET_STATUS", R"({"type":"STATUS","state":"ERROR","location":"DE","error":"connection lost"})");
  QCoro::waitFor(m->refresh());
  EXPECT_EQ(told, "drdl");

  agent.answer("GET_STATUS", connected);
  QCoro::waitFor(m->refresh());
  agent.answer("DISCONNECT", R"({"type":"DISCONNECT_RESULT","success":true})");
  agent.answer("GET_STATUS", R"({"type":"STATUS","state":"READY","location":"DE"})");
  QCoro::waitFor(m->toggle());
  QCoro::waitFor(m->refresh());
  EXPECT_EQ(told, "drdl");

  // Connected, then the service goes: told at the first poll without an answer.
  agent.answer("GET_STATUS", connected);
  QCoro::waitFor(m->refresh());
  agent.silence("GET_STATUS");
  QCoro::waitFor(m->refresh());
  EXPECT_EQ(told, "drdls");
  QCoro::waitFor(m->refresh());
  EXPECT_EQ(told, "drdls");
}

}  // namespace
}  // namespace halvex::model

#include "vpn_model_test.moc"
