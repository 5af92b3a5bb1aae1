#pragma once
// The desktop app's only channel to the agent: one request line and one
// response line per fresh connection to the control socket. Every failure
// collapses into "no response"; the caller decides what that means.
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QString>
#include <chrono>
#include <optional>
#include <string_view>

#include <qcoro/qcorotask.h>

#include "protocol/protocol.h"

namespace halvex::client {

// One entry of the agent's location list; identified by id in pickers.
struct VpnLocation {
  QString id;
  QString country;
  QString name;

  friend bool operator==(const VpnLocation&, const VpnLocation&) = default;
};

// Fed id, country and name in that order, so it agrees with ==.
size_t qHash(const VpnLocation& location, size_t seed = 0) noexcept;

// A decoded agent response; an empty optional is a member that was absent or
// null on the wire.
struct AgentResponse {
  QString type;
  std::optional<QString> state;
  std::optional<bool> connected;
  std::optional<QString> location;
  std::optional<QString> gatewayId;
  std::optional<QString> city;
  std::optional<QString> publicIp;
  std::optional<QString> transport;  // "tcp" while the tunnel runs over TCP
  std::optional<QString> error;
  std::optional<QString> version;
  std::optional<bool> success;
  std::optional<QList<VpnLocation>> locations;
  // Later members, read leniently: a value of another kind counts as absent,
  // so an answer that decoded before still decodes the same.
  std::optional<QString> reconnectingSince;  // STATUS, while the agent repairs a wanted tunnel
  std::optional<bool> blocking;              // STATUS, while lock-down's block stands
  std::optional<bool> lockdown;              // SETTINGS
  std::optional<bool> resume;                // SETTINGS
  std::optional<bool> lan;                   // SETTINGS: local network sharing

  friend bool operator==(const AgentResponse&, const AgentResponse&) = default;
};

// Request members, written unchanged as one JSON object of strings.
using Request = QMap<QString, QString>;
// Members written as JSON booleans beside a request's texts (the settings).
using Flags = QMap<QString, bool>;

// The agent's states, as its STATUS names them.
namespace AgentState {
inline constexpr QLatin1String kReady{protocol::states::kReady};
inline constexpr QLatin1String kConnecting{protocol::states::kConnecting};
inline constexpr QLatin1String kConnected{protocol::states::kConnected};
inline constexpr QLatin1String kDisconnecting{protocol::states::kDisconnecting};
inline constexpr QLatin1String kError{protocol::states::kError};
}  // namespace AgentState

namespace AgentClient {

inline constexpr char socketPath[] = "/var/run/halvex-vpn.sock";

// The socket this process talks to: HALVEX_SOCKET when set, socketPath otherwise.
QString effectiveSocketPath();

// The error text of the answer made up when the socket itself refuses this
// user (the agent's own refusal starts the same way).
inline constexpr auto& kPermissionDenied = protocol::kPermissionDenied;

// Sends one request and decodes the answer, or gives nothing. A socket that
// refuses this user gives an ERROR answer whose text starts with
// kPermissionDenied, so callers tell "no permission" from "not running". The blocking
// exchange runs on a worker thread; the caller's thread only suspends.
QCoro::Task<std::optional<AgentResponse>> send(Request request, Flags flags = {});

// The blocking exchange that send runs off the caller's thread.
std::optional<AgentResponse> exchange(const Request& request, const QString& socket,
                                      std::chrono::milliseconds receiveTimeout, const Flags& flags = {});

// Strict decoding of the response bytes: names matched exactly, "type"
// required, a member of the wrong kind rejects the whole answer.
std::optional<AgentResponse> decode(std::string_view bytes);

// The receive timeout of every later send (60 seconds unless a test shortens it).
void setReceiveTimeoutForTesting(std::chrono::milliseconds timeout);

}  // namespace AgentClient

}  // namespace halvex::client

Q_DECLARE_METATYPE(halvex::client::VpnLocation)
