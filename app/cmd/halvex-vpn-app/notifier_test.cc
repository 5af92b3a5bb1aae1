// What the app sends to the desktop's notification service, on a real session
// bus with a small recording service: one message for a drop however long its
// repair, one for its return, one for its loss, none for the user's own
// disconnect; the tray's balloon when no service is there.
#include "notifier.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/testing/fake_agent.h"
#include "installer/installer.h"
#include "model/vpn_model.h"

namespace halvex::app {
namespace {

using halvex::testing::FakeAgent;
using halvex::testing::Reply;
using halvex::testing::TempDir;
using halvex::testing::waitUntil;

// The desktop's notification service, recording what it is asked to show.
class Recorder : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  struct Shown {
    QString app, summary, body;
    uint replaces;
  };
  std::vector<Shown> shown;

 public slots:
  uint Notify(const QString& app, uint replaces, const QString&, const QString& summary, const QString& body,
              const QStringList&, const QVariantMap&, int) {
    shown.push_back({app, summary, body, replaces});
    return static_cast<uint>(shown.size());
  }
};

// A private session bus for the test's life.
class SessionBus {
 public:
  SessionBus() {
    const QString daemon = QStandardPaths::findExecutable("dbus-daemon");
    if (daemon.isEmpty()) return;
    process_.start(daemon, {"--session", "--nofork", "--print-address"});
    if (!process_.waitForStarted(10000)) return;
    while (!process_.canReadLine() && process_.waitForReadyRead(10000)) {
    }
    address_ = QString::fromUtf8(process_.readLine()).trimmed();
  }
  ~SessionBus() {
    for (const QString& n : names_) QDBusConnection::disconnectFromBus(n);
    process_.terminate();
    process_.waitForFinished(10000);
  }
  bool ok() const { return !address_.isEmpty(); }
  QDBusConnection connect(const QString& name) {
    names_ << name;
    return QDBusConnection::connectToBus(address_, name);
  }

 private:
  QProcess process_;
  QString address_;
  QStringList names_;
};

std::unique_ptr<model::VpnModel> makeModel() {
  installer::Bundle b;
  b.os = installer::Os::Linux;
  b.path = "/nonexistent/bundle";
  b.requiredPath = b.path;
  b.version = "0.2.0";
  b.supportDir = "/nonexistent/support";
  return std::make_unique<model::VpnModel>(
      model::VpnModel::Options{installer::Installer(b, installer::linuxPlatform()), std::chrono::milliseconds(0)});
}

TEST(Notifier, DropHealLossAndNothingForTheUser) {
  SessionBus bus;
  if (!bus.ok()) GTEST_SKIP() << "no dbus-daemon";
  QDBusConnection server = bus.connect("service");
  Recorder recorder;
  ASSERT_TRUE(server.registerObject("/org/freedesktop/Notifications", &recorder, QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(server.registerService("org.freedesktop.Notifications"));

  std::string status = R"({"type":"STATUS","state":"CONNECTED","location":"DE"})";
  std::mutex mu;
  FakeAgent agent([&](const std::string& line) {
    std::lock_guard lock(mu);
    if (line.find("GET_STATUS") != std::string::npos) return status.empty() ? Reply{} : Reply::line(status);
    if (line.find("DISCONNECT") != std::string::npos) return Reply::line(R"({"type":"DISCONNECT_RESULT","success":true})");
    return Reply{};
  });
  qputenv("HALVEX_SOCKET", QByteArray::fromStdString(agent.socketPath()));
  auto set = [&](const std::string& s) {
    std::lock_guard lock(mu);
    status = s;
  };
  auto m = makeModel();
  QSystemTrayIcon tray;
  Notifier notifier(&tray, bus.connect("app"));
  announce(*m, notifier);
  QCoro::waitFor(m->refresh());

  const std::string repairing =
      R"({"type":"STATUS","state":"CONNECTING","location":"DE","reconnectingSince":"2026-12-15T21:00:00Z"})";
  const std::string connected = R"({"type":"STATUS","state":"CONNECTED","location":"DE"})";
  const std::string lost =
      R"x({"type":"STATUS","state":"ERROR","location":"DE","error":"connection lost and could not be restored: )x"
      R"x(no handshake with the gateway (UDP 51820 blocked on this network?)"})x";
  // A drop repaired over several polls, healed; a second drop, lost for good.
  for (const std::string* s : {&repairing, &repairing, &repairing, &repairing, &connected, &connected, &repairing,
                               &repairing, &lost, &lost}) {
    set(*s);
    QCoro::waitFor(m->refresh());
  }
  ASSERT_TRUE(waitUntil([&] { return recorder.shown.size() >= 4; }));
  ASSERT_EQ(recorder.shown.size(), 4u);
  // The user connects again (here: the agent says so) and disconnects.
  set(connected);
  QCoro::waitFor(m->refresh());
  set(R"({"type":"STATUS","state":"READY","location":"DE"})");
  QCoro::waitFor(m->toggle());
  QCoro::waitFor(m->refresh());
  // Connected again, and the service stops: told at once and once; its
  // return with the tunnel is told too.
  for (const std::string& s : {connected, std::string(), std::string(), std::string(), connected, connected}) {
    set(s);
    QCoro::waitFor(m->refresh());
  }
  // Anything the app sent is through by the time the bus answers a ping.
  QTest::qWait(0);
  ASSERT_TRUE(bus.connect("late").interface()->isServiceRegistered("org.freedesktop.Notifications").value());
  QCoreApplication::processEvents();

  const char* want[][2] = {
      {"A conexão VPN caiu", "O Halvex VPN está reconectando."},
      {"Conexão VPN restabelecida", "Você está conectado de novo."},
      {"A conexão VPN caiu", "O Halvex VPN está reconectando."},
      {"Conexão VPN perdida", "O servidor VPN não respondeu. Esta rede pode estar bloqueando a VPN."},
      {"Proteção VPN interrompida: o serviço parou", "O tráfego deste computador não passa mais pela VPN."},
      {"Conexão VPN restabelecida", "Você está conectado de novo."},
  };
  ASSERT_EQ(recorder.shown.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(recorder.shown[i].app, "Halvex VPN");
    EXPECT_EQ(recorder.shown[i].summary, QString::fromUtf8(want[i][0])) << i;
    EXPECT_EQ(recorder.shown[i].body, QString::fromUtf8(want[i][1])) << i;
  }
  // Each message takes the place of the one before on screen.
  EXPECT_EQ(recorder.shown[0].replaces, 0u);
  EXPECT_EQ(recorder.shown[1].replaces, 1u);
}

// Messages faster than the service answers (nothing in between lets the
// answers in): each still names the one before it, in order; at most eight
// wait, the oldest of them giving way.
TEST(Notifier, MessagesInARowEachReplaceTheOneBefore) {
  SessionBus bus;
  if (!bus.ok()) GTEST_SKIP() << "no dbus-daemon";
  struct Case {
    int sent;
    std::vector<int> arrive;  // which messages reach the service, in order
  } cases[] = {{3, {1, 2, 3}}, {12, {1, 5, 6, 7, 8, 9, 10, 11, 12}}};
  int round = 0;
  for (const Case& c : cases) {
    const QString tag = QString::number(++round);
    QDBusConnection server = bus.connect("service" + tag);
    Recorder recorder;
    ASSERT_TRUE(server.registerObject("/org/freedesktop/Notifications", &recorder, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(server.registerService("org.freedesktop.Notifications"));
    Notifier notifier(nullptr, bus.connect("app" + tag));
    for (int i = 1; i <= c.sent; ++i) notifier.show(QString::number(i), "b");
    ASSERT_TRUE(waitUntil([&] { return recorder.shown.size() >= c.arrive.size(); })) << c.sent;
    QTest::qWait(50);
    ASSERT_EQ(recorder.shown.size(), c.arrive.size()) << c.sent;
    for (size_t i = 0; i < c.arrive.size(); ++i) {
      EXPECT_EQ(recorder.shown[i].summary, QString::number(c.arrive[i])) << c.sent << " #" << i;
      EXPECT_EQ(recorder.shown[i].replaces, static_cast<uint>(i)) << c.sent << " #" << i;
    }
    server.unregisterService("org.freedesktop.Notifications");
    server.unregisterObject("/org/freedesktop/Notifications");
  }
}

// Without a notification service on the bus nothing goes there (the tray's
// balloon is the way); once one appears, it gets the next message.
TEST(Notifier, UsesTheServiceOnlyWhenThereIsOne) {
  SessionBus bus;
  if (!bus.ok()) GTEST_SKIP() << "no dbus-daemon";
  Notifier notifier(nullptr, bus.connect("app"));
  QDBusConnection server = bus.connect("service");
  Recorder recorder;
  ASSERT_TRUE(server.registerObject("/org/freedesktop/Notifications", &recorder, QDBusConnection::ExportAllSlots));
  notifier.show("sem serviço", "b");
  ASSERT_TRUE(server.registerService("org.freedesktop.Notifications"));
  notifier.show("com serviço", "b");
  ASSERT_TRUE(waitUntil([&] { return !recorder.shown.empty(); }));
  QTest::qWait(0);
  ASSERT_EQ(recorder.shown.size(), 1u);
  EXPECT_EQ(recorder.shown[0].summary, "com serviço");
}

}  // namespace
}  // namespace halvex::app

#include "notifier_test.moc"
