#include "client/agent_client.h"

#include <QHashFunctions>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <atomic>
#include <map>
#include <string>
#include <variant>

#include <qcoro/qcorofuture.h>

#include "base/fd.h"
#include "base/socket.h"
#include "json/json.h"
#include "protocol/exchange.h"

namespace halvex::client {

size_t qHash(const VpnLocation& location, size_t seed) noexcept {
  return qHashMulti(seed, location.id, location.country, location.name);
}

namespace AgentClient {
namespace {

std::atomic<long long> receiveTimeoutMs{60000};

// Exchanges wait up to a minute each, and a hung agent keeps one waiting per
// poll: a pool of their own keeps them from starving the global pool, and the
// cap bounds the threads a hung agent can hold.
QThreadPool& exchangePool() {
  static QThreadPool* pool = [] {
    auto* p = new QThreadPool;
    p->setMaxThreadCount(48);
    return p;
  }();
  return *pool;
}

QString text(const std::string& s) { return QString::fromStdString(s); }

// A text member the strict reading found, empty or not.
std::optional<QString> seenText(const protocol::Response& r, const char* name, const std::string& value) {
  if (!r.seen.contains(name)) return std::nullopt;
  return text(value);
}

std::optional<QString> optionalText(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return text(*value);
}

AgentResponse fromResponse(const protocol::Response& r) {
  AgentResponse a;
  a.type = text(r.type);
  a.state = seenText(r, "state", r.state);
  a.connected = r.connected;
  a.location = optionalText(r.location);
  a.gatewayId = optionalText(r.gatewayId);
  a.city = seenText(r, "city", r.city);
  a.publicIp = optionalText(r.publicIp);
  a.transport = seenText(r, "transport", r.transport);
  a.error = seenText(r, "error", r.error);
  a.version = seenText(r, "version", r.version);
  a.success = r.success;
  if (r.seen.contains("locations")) {
    QList<VpnLocation> list;
    for (const auto& l : r.locations) list.append(VpnLocation{text(l.id), text(l.country), text(l.name)});
    a.locations = std::move(list);
  }
  a.reconnectingSince = seenText(r, "reconnectingSince", r.reconnectingSince);
  if (r.seen.contains("blocking")) a.blocking = r.blocking;
  a.lockdown = r.lockdown;
  a.lan = r.lan;
  a.resume = r.resume;
  return a;
}

// One JSON object of the request's texts and flags, members in name order;
// a flag wins over a text of the same name.
std::string encode(const Request& request, const Flags& flags) {
  std::map<std::string, std::variant<std::string, bool>> members;
  for (auto it = request.cbegin(); it != request.cend(); ++it) members[it.key().toStdString()] = it.value().toStdString();
  for (auto it = flags.cbegin(); it != flags.cend(); ++it) members[it.key().toStdString()] = it.value();
  json::Writer w;
  w.beginObject();
  for (const auto& [name, value] : members) {
    w.key(name);
    if (const bool* b = std::get_if<bool>(&value)) w.boolean(*b);
    else w.string(std::get<std::string>(value));
  }
  w.endObject();
  return w.take();
}

}  // namespace

QString effectiveSocketPath() {
  QString fromEnv = qEnvironmentVariable("HALVEX_SOCKET");
  return fromEnv.isEmpty() ? QString::fromLatin1(socketPath) : fromEnv;
}

void setReceiveTimeoutForTesting(std::chrono::milliseconds timeout) { receiveTimeoutMs = timeout.count(); }

std::optional<AgentResponse> decode(std::string_view bytes) {
  auto r = protocol::decodeResponseStrict(bytes);
  if (!r) return std::nullopt;
  return fromResponse(*r);
}

std::optional<AgentResponse> exchange(const Request& request, const QString& socket,
                                      std::chrono::milliseconds receiveTimeout, const Flags& flags) {
  auto r = protocol::exchangeLine(socket.toStdString(), encode(request, flags), protocol::Clock::now() + receiveTimeout,
                                  {.reading = protocol::ExchangeOptions::Reading::Strict});
  if (r) return fromResponse(*r);
  // The socket's own permissions refuse this user: the agent runs, but not for us.
  if (r.error().kind == protocol::ExchangeError::Kind::NoPermission) {
    AgentResponse refused;
    refused.type = QStringLiteral("ERROR");
    refused.error = QStringLiteral("%1: %2").arg(QLatin1String(kPermissionDenied), socket);
    return refused;
  }
  return std::nullopt;
}

QCoro::Task<std::optional<AgentResponse>> send(Request request, Flags flags) {
  QString socket = effectiveSocketPath();
  std::chrono::milliseconds timeout{receiveTimeoutMs.load()};
  // The future is a named local: GCC 12 mishandles temporaries that live
  // across a suspension inside one full-expression.
  QFuture<std::optional<AgentResponse>> future =
      QtConcurrent::run(&exchangePool(), [request = std::move(request), flags = std::move(flags), socket, timeout] {
        return exchange(request, socket, timeout, flags);
      });
  std::optional<AgentResponse> response = co_await future;
  co_return response;
}

}  // namespace AgentClient
}  // namespace halvex::client
