// The real agent daemon driven through VpnModel: a temporary socket and
// support directory, a loopback control plane that lists locations and turns
// every peer request down, so a connection attempt ends in the agent's own
// verdict without touching the host's network.
#include <signal.h>
#include <unistd.h>

#include <QProcess>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/process.h"
#include "client/testing/fake_agent.h"
#include "model/vpn_model.h"

namespace halvex::model {
namespace {

namespace fs = std::filesystem;
using halvex::testing::TempDir;
using halvex::testing::waitUntil;

// The temporary stream closes at the end of the statement, so the data is on file before the
// daemon starts.
void write(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::trunc) << data; }

class ModelDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping leaves SetUp here, but TearDown still runs, with no daemon and no server thread.
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root only";
    cp_.Get("/api/v1/locations", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"locations":[{"id":"US","country":"United States","name":"Nova York"},)"
                      R"({"id":"DE","country":"Germany","name":"Frankfurt","city":"ignored"}]})",
                      "application/json");
    });
    cp_.Post("/api/v1/peers", [](const httplib::Request&, httplib::Response& res) {
      res.status = 403;
      res.set_content(R"({"error":"no gateway for this test"})", "application/json");
    });
    // Bound before the thread starts, because config.json below needs the port number.
    port_ = cp_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    serving_ = std::thread([this] { cp_.listen_after_bind(); });

    support_ = dir_.file("support");
    socket_ = dir_.file("agent.sock");
    fs::create_directory(support_);
    write(support_ + "/config.json", R"({"controlPlaneUrl":"http://127.0.0.1:)" + std::to_string(port_) +
                                         R"(","accessCode":"test-access-code"})");
    write(support_ + "/VERSION", "0.2.0\n");  // as setup leaves it

    // Starts empty: the daemon gets the variables inserted here, not the runner's own environment.
    QProcessEnvironment env;
    env.insert("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
    env.insert("HALVEX_SUPPORT_DIR", QString::fromStdString(support_));
    env.insert("HALVEX_SOCKET", QString::fromStdString(socket_));
    env.insert("HALVEX_PUBLIC_IP_URL", "http://127.0.0.1:1/");
    daemon_.setProcessEnvironment(env);
    daemon_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // A test runner that dies takes its daemon with it.
    daemon_.setChildProcessModifier([] { dieWithParent(); });
    daemon_.start(HALVEX_VPN_PROGRAM, {"daemon"});
    ASSERT_TRUE(daemon_.waitForStarted());
    // The model runs in this process, which the daemon's environment does not reach, so the socket
    // path is set here too, before the test body creates the model.
    qputenv("HALVEX_SOCKET", QByteArray::fromStdString(socket_));
  }

  void TearDown() override {
    if (daemon_.state() != QProcess::NotRunning) {
      daemon_.terminate();
      // The daemon gets 30 seconds to end by itself before it is killed, and the control plane
      // stays up until then.
      if (!daemon_.waitForFinished(30000)) daemon_.kill();
    }
    cp_.stop();
    // stop() must come first, as it makes listen_after_bind return; destroying a thread that is
    // still joinable would end the whole test program.
    if (serving_.joinable()) serving_.join();
  }

  // Shares the daemon's support directory, where the model also looks for lockdown.json when the
  // agent gives no status.
  installer::Installer installer() const {
    installer::Bundle b;
    b.os = installer::Os::Linux;
    b.path = QString::fromStdString(dir_.file("bundle"));
    b.requiredPath = b.path;
    b.version = HALVEX_VERSION;
    b.supportDir = QString::fromStdString(support_);
    return installer::Installer(b, installer::linuxPlatform());
  }

  // Declared first, so destroyed last: the directory outlives the server and the process that use
  // it.
  TempDir dir_;
  std::string support_;
  std::string socket_;
  httplib::Server cp_;
  int port_ = 0;
  std::thread serving_;
  QProcess daemon_;
};

TEST_F(ModelDaemonTest, ReadyThenToggleShowsTheAgentsVerdict) {
  // An interval of 0 creates no timer, so after the model's own first load a poll happens only
  // through tick().
  VpnModel m(VpnModel::Options{installer(), std::chrono::milliseconds(0)});
  // The daemon needs a moment to listen: poll as the timer would.
  ASSERT_TRUE(waitUntil([&] {
    // Status and locations come from separate requests, so both are awaited; qWait runs the event
    // loop that delivers the answers.
    if (m.state() == "READY" && !m.locations().isEmpty()) return true;
    m.tick();
    QTest::qWait(50);
    return false;
  })) << "state " << m.state().toStdString();
  EXPECT_EQ(m.install(), installer::Status::ready);
  EXPECT_EQ(m.location(), "US");
  EXPECT_EQ(m.version(), HALVEX_VERSION);
  EXPECT_FALSE(m.connected());
  ASSERT_EQ(m.locations().size(), 2);
  EXPECT_EQ(m.locations()[1], (client::VpnLocation{"DE", "Germany", "Frankfurt"}));

  // DE differs from US, otherwise select would return at once. It waits for a refresh too, so the
  // location checked next is the agent's report and not just the model's early assignment.
  QCoro::waitFor(m.select("DE"));
  EXPECT_EQ(m.location(), "DE");
  EXPECT_EQ(m.state(), "READY");

  std::vector<QString> states;
  std::vector<std::optional<QString>> errors;
  QObject::connect(&m, &VpnModel::stateChanged, [&] { states.push_back(m.state()); });
  QObject::connect(&m, &VpnModel::errorChanged, [&] { errors.push_back(m.error()); });
  // From READY, toggle sets CONNECTING, sends CONNECT for DE, stores the refusal's error and then
  // refreshes, which brings ERROR and the error again. Signals fire even when a value is
  // unchanged, hence two equal entries in errors.
  QCoro::waitFor(m.toggle());
  const QString verdict = "control plane POST /api/v1/peers: 403 no gateway for this test";
  EXPECT_THAT(states, ::testing::ElementsAre("CONNECTING", "ERROR"));
  // The CONNECT answer's text, then the status's last error: the same verdict.
  EXPECT_THAT(errors, ::testing::ElementsAre(verdict, verdict));
  EXPECT_EQ(m.location(), "DE");
  EXPECT_FALSE(m.busy());
}

}  // namespace
}  // namespace halvex::model
