#pragma once
// Desktop notifications: the session's notification service when there is
// one (org.freedesktop.Notifications), the tray's balloon otherwise.
#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <deque>
#include <utility>

class QSystemTrayIcon;

namespace halvex::model {
class VpnModel;
struct Notice;
}  // namespace halvex::model

namespace halvex::app {

class Notifier : public QObject {
  Q_OBJECT

 public:
  // fallback may be null (then a message without a service is dropped).
  explicit Notifier(QSystemTrayIcon* fallback, QDBusConnection bus = QDBusConnection::sessionBus(),
                    QObject* parent = nullptr);
  // Shows one message; each one replaces the app's previous one on screen.
  void show(const QString& title, const QString& body);

 private:
  void balloon(const QString& title, const QString& body);
  void send(const QString& title, const QString& body);

  QSystemTrayIcon* fallback_;
  QDBusConnection bus_;
  uint lastId_ = 0;
  // A message waits for the service's answer to the one before: the id in
  // that answer is what it replaces. Bounded; the oldest waiting goes first.
  bool sending_ = false;
  std::deque<std::pair<QString, QString>> waiting_;
  static constexpr size_t kMaxWaiting = 8;
};

// The words of a notice, in Portuguese: title and body.
std::pair<QString, QString> noticeText(const model::Notice& notice);

// Tells the person, through notifier, what the model's notices and refused
// settings changes mean.
void announce(model::VpnModel& model, Notifier& notifier);

}  // namespace halvex::app
