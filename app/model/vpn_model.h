#pragma once
// The one observable model behind the app's panels: mirrors the agent's
// status by polling it, keeps the location list and runs the user's actions.
// Lives on the GUI thread; every operation there suspends instead of blocking.
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QElapsedTimer>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <optional>

#include <qcoro/qcorotask.h>

#include "client/agent_client.h"
#include "installer/installer.h"
#include "model/notices.h"

namespace halvex::model {

class VpnModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString state READ state NOTIFY stateChanged)
  Q_PROPERTY(std::optional<QString> location READ location NOTIFY locationChanged)
  Q_PROPERTY(std::optional<QString> city READ city NOTIFY cityChanged)
  Q_PROPERTY(std::optional<QString> publicIp READ publicIp NOTIFY publicIpChanged)
  Q_PROPERTY(std::optional<QString> transport READ transport NOTIFY transportChanged)
  Q_PROPERTY(std::optional<QString> error READ error NOTIFY errorChanged)
  Q_PROPERTY(std::optional<QString> version READ version NOTIFY versionChanged)
  Q_PROPERTY(QList<halvex::client::VpnLocation> locations READ locations NOTIFY locationsChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  Q_PROPERTY(halvex::installer::Status install READ install NOTIFY installChanged)
  Q_PROPERTY(std::optional<QString> installError READ installError NOTIFY installErrorChanged)
  Q_PROPERTY(bool connected READ connected NOTIFY stateChanged)
  Q_PROPERTY(std::optional<QDateTime> reconnectingSince READ reconnectingSince NOTIFY reconnectingSinceChanged)
  Q_PROPERTY(bool blocking READ blocking NOTIFY blockingChanged)
  Q_PROPERTY(std::optional<bool> lockdown READ lockdown NOTIFY settingsChanged)
  Q_PROPERTY(std::optional<bool> resume READ resume NOTIFY settingsChanged)
  Q_PROPERTY(std::optional<bool> lan READ lan NOTIFY settingsChanged)

 public:
  struct Options {
    installer::Installer installer;
    // The poll period; zero leaves polling to explicit tick() calls (tests).
    std::chrono::milliseconds pollInterval{2000};
  };

  // The app's model: the running bundle's installer, a poll every 2 seconds.
  explicit VpnModel(QObject* parent = nullptr);
  explicit VpnModel(Options options, QObject* parent = nullptr);

  QString state() const { return state_; }
  std::optional<QString> location() const { return location_; }
  std::optional<QString> city() const { return city_; }
  std::optional<QString> publicIp() const { return publicIp_; }
  std::optional<QString> transport() const { return transport_; }
  std::optional<QString> error() const { return error_; }
  std::optional<QString> version() const { return version_; }
  QList<client::VpnLocation> locations() const { return locations_; }
  bool busy() const { return busy_; }
  installer::Status install() const { return install_; }
  std::optional<QString> installError() const { return installError_; }
  bool connected() const { return state_ == client::AgentState::kConnected; }
  // The agent's settings; absent while unknown (agent not reached, or too old
  // to have them).
  // Since when the agent repairs a tunnel the user still wants.
  std::optional<QDateTime> reconnectingSince() const { return reconnectingSince_; }
  // Lock-down's block stands: the agent says so, or, while it does not
  // answer, the firewall's record is there.
  bool blocking() const { return blocking_; }
  std::optional<bool> lockdown() const { return lockdown_; }
  std::optional<bool> resume() const { return resume_; }
  std::optional<bool> lan() const { return lan_; }

  const installer::Installer& installer() const { return installer_; }

  // The operations. Callers may drop the returned task: it runs on by itself.
  QCoro::Task<> refresh();
  QCoro::Task<> loadLocations();
  // Connects, disconnects, or while a connect or a repair runs, cancels it.
  QCoro::Task<> toggle();
  // Ends whatever the agent does for the tunnel (a connect, a repair, a
  // connection, lock-down's block): a DISCONNECT, whatever the state.
  QCoro::Task<> stopTunnel();
  QCoro::Task<> select(QString id);
  QCoro::Task<> runSetup();
  // The move into the required place; installError gets its failure text.
  QCoro::Task<> moveToApplications();
  // Shows the product web site in the user's browser.
  void openHalvex();
  // Reads the agent's settings, or changes one or both of them (absent =
  // unchanged). A refusal leaves the settings as the agent has them and is
  // reported through settingsFailed.
  QCoro::Task<> loadSettings();
  QCoro::Task<> changeSettings(std::optional<bool> lockdown, std::optional<bool> resume,
                               std::optional<bool> lan = std::nullopt);
  // A panel was opened: the location list is fetched again when the last
  // fetch is more than a minute old.
  void panelOpened();

  // One poll-timer tick: starts its poll and returns at once.
  void tick();

 signals:
  void stateChanged();
  void locationChanged();
  void cityChanged();
  void publicIpChanged();
  void transportChanged();
  void reconnectingSinceChanged();
  void blockingChanged();
  void errorChanged();
  void versionChanged();
  void locationsChanged();
  void busyChanged();
  void installChanged();
  void installErrorChanged();
  void settingsChanged();
  // After any of the signals above.
  void changed();
  // The tunnel dropped, came back or was lost without the user asking.
  void notice(const halvex::model::Notice& notice);
  // A settings change was refused or got no answer: the agent's words, if any.
  void settingsFailed(const QString& error);

 private:
  QCoro::Task<> poll();
  // false when the answer came after a newer one had been shown, or none came
  // to a model that is gone.
  QCoro::Task<bool> applyStatus();
  // One user action more (+1) or less (-1) in flight.
  void userAction(int delta) { userActions_ += delta; }
  template <typename T>
  void assign(T& field, T value, void (VpnModel::*signal)());

  installer::Installer installer_;
  QString state_ = QStringLiteral("LOADING");
  std::optional<QString> location_;
  std::optional<QString> city_;
  std::optional<QString> publicIp_;
  std::optional<QString> transport_;
  std::optional<QDateTime> reconnectingSince_;
  bool blocking_ = false;
  std::optional<QString> error_;
  std::optional<QString> version_;
  QList<client::VpnLocation> locations_;
  bool busy_ = false;
  installer::Status install_;
  std::optional<QString> installError_;
  std::optional<bool> lockdown_;
  std::optional<bool> resume_;
  std::optional<bool> lan_;
  QTimer* timer_ = nullptr;
  NoticeTracker notices_;
  int userActions_ = 0;
  // The agent answers again after not answering (or refusing).
  bool cameBack_ = false;
  // Polls overlap (one per tick, whatever the agent's pace): an answer older
  // than one already shown is dropped, or a slow poll would undo a newer state.
  uint64_t statusAsked_ = 0;
  uint64_t statusShown_ = 0;
  // Since the user's own connect began: a double click on Conectar is one
  // click, not a connect and its Cancelar.
  QElapsedTimer connectAsked_;
  // Since the last location list arrived; invalid before the first.
  QElapsedTimer locationsAge_;
};

}  // namespace halvex::model
