/*
 * Turns the model's notices and failed settings changes into Portuguese messages and puts them on
 * the desktop. Each goes out as an asynchronous D-Bus call; while its answer is pending, later
 * ones queue, because that answer carries the id the next one replaces. Without a bus or service,
 * or when the call fails, the text goes to the tray balloon instead.
 */
#include "notifier.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QSystemTrayIcon>
#include <QVariantMap>

#include "interface/panel_state.h"
#include "model/vpn_model.h"

namespace halvex::app {
namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

}  // namespace

Notifier::Notifier(QSystemTrayIcon* fallback, QDBusConnection bus, QObject* parent)
    : QObject(parent), fallback_(fallback), bus_(std::move(bus)) {}

void Notifier::show(const QString& title, const QString& body) {
  if (sending_) {
    // Of twelve messages shown before any answer, 1 is sent, 2 to 9 wait, and 10 to 12 push out 2
    // to 4.
    if (waiting_.size() == kMaxWaiting) waiting_.pop_front();
    waiting_.emplace_back(title, body);
    return;
  }
  send(title, body);
}

void Notifier::send(const QString& title, const QString& body) {
  QDBusConnectionInterface* names = bus_.isConnected() ? bus_.interface() : nullptr;
  // Asked anew for each message, so a service that appears or goes away later is noticed.
  if (!names || !names->isServiceRegistered(kService).value()) {
    balloon(title, body);
    return;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Notify"));
  // An id of 0, held until the first answer, replaces nothing; -1 leaves the display time to the
  // service.
  call << QStringLiteral("Halvex VPN") << lastId_ << QStringLiteral("halvex-vpn") << title << body << QStringList{}
       << QVariantMap{} << -1;
  sending_ = true;
  auto* watch = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(watch, &QDBusPendingCallWatcher::finished, this, [this, watch, title, body] {
    watch->deleteLater();
    QDBusPendingReply<uint> reply = *watch;
    if (reply.isError()) {
      // lastId_ stays as it was, so the next message still replaces the last one the service
      // accepted.
      balloon(title, body);
    } else {
      lastId_ = reply.value();
    }
    // Must be cleared before the loop, which would otherwise never run; send() sets it again once
    // a call is under way.
    sending_ = false;
    // The next goes out; a message that ends in the balloon needs no answer.
    while (!sending_ && !waiting_.empty()) {
      // Moved out before the pop, which destroys the queue's own element.
      auto [t, b] = std::move(waiting_.front());
      waiting_.pop_front();
      send(t, b);
    }
  });
}

void Notifier::balloon(const QString& title, const QString& body) {
  if (fallback_ && QSystemTrayIcon::supportsMessages()) fallback_->showMessage(title, body);
}

std::pair<QString, QString> noticeText(const model::Notice& n) {
  switch (n.kind) {
    case model::Notice::Kind::dropped:
      return {QStringLiteral("A conexão VPN caiu"), QStringLiteral("O Halvex VPN está reconectando.")};
    case model::Notice::Kind::restored:
      return {QStringLiteral("Conexão VPN restabelecida"), QStringLiteral("Você está conectado de novo.")};
    case model::Notice::Kind::serviceStopped:
      return {QStringLiteral("Proteção VPN interrompida: o serviço parou"),
              n.blocking ? QStringLiteral("A internet fica bloqueada até o serviço Halvex VPN voltar.")
                         : QStringLiteral("O tráfego deste computador não passa mais pela VPN.")};
    case model::Notice::Kind::lost:
      break;
  }
  return {QStringLiteral("Conexão VPN perdida"),
          n.error ? interface::translateError(*n.error)
                  : QStringLiteral("Não foi possível reconectar. Abra o Halvex VPN para conectar de novo.")};
}

void announce(model::VpnModel& model, Notifier& notifier) {
  // With the notifier as context, the connection ends when it is destroyed, so the captured
  // reference is not used afterwards.
  QObject::connect(&model, &model::VpnModel::notice, &notifier, [&notifier](const model::Notice& n) {
    const auto [title, body] = noticeText(n);
    notifier.show(title, body);
  });
  QObject::connect(&model, &model::VpnModel::settingsFailed, &notifier, [&notifier](const QString& error) {
    notifier.show(QStringLiteral("Não foi possível mudar a configuração"),
                  error.isEmpty() ? QStringLiteral("O serviço Halvex VPN não respondeu.")
                                  : interface::translateError(error));
  });
}

}  // namespace halvex::app
