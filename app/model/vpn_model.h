#pragma once
// The one observable model behind the app's panels: mirrors the agent's
// status by polling it, keeps the location list and runs the user's actions.
// Lives on the GUI thread; every operation there suspends instead of blocking.
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <optional>

#include <qcoro/qcorotask.h>

#include "client/agent_client.h"
#include "installer/installer.h"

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
  bool connected() const { return state_ == QLatin1String("CONNECTED"); }

  const installer::Installer& installer() const { return installer_; }

  // The operations. Callers may drop the returned task: it runs on by itself.
  QCoro::Task<> refresh();
  QCoro::Task<> loadLocations();
  QCoro::Task<> toggle();
  QCoro::Task<> select(QString id);
  QCoro::Task<> runSetup();
  // The move into the required place; installError gets its failure text.
  QCoro::Task<> moveToApplications();
  // Shows the product web site in the user's browser.
  void openHalvex();

  // One poll-timer tick: starts its poll and returns at once.
  void tick();

 signals:
  void stateChanged();
  void locationChanged();
  void cityChanged();
  void publicIpChanged();
  void transportChanged();
  void errorChanged();
  void versionChanged();
  void locationsChanged();
  void busyChanged();
  void installChanged();
  void installErrorChanged();
  // After any of the signals above.
  void changed();

 private:
  QCoro::Task<> poll();
  template <typename T>
  void assign(T& field, T value, void (VpnModel::*signal)());

  installer::Installer installer_;
  QString state_ = QStringLiteral("LOADING");
  std::optional<QString> location_;
  std::optional<QString> city_;
  std::optional<QString> publicIp_;
  std::optional<QString> transport_;
  std::optional<QString> error_;
  std::optional<QString> version_;
  QList<client::VpnLocation> locations_;
  bool busy_ = false;
  installer::Status install_;
  std::optional<QString> installError_;
  QTimer* timer_ = nullptr;
};

}  // namespace halvex::model
