#include "client/agent_client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <QHashFunctions>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>
#include <qcoro/qcorofuture.h>

#include "base/fd.h"

namespace halvex::client {

size_t qHash(const VpnLocation& location, size_t seed) noexcept {
  return qHashMulti(seed, location.id, location.country, location.name);
}

namespace AgentClient {
namespace {

using nlohmann::json;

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

class Socket {
 public:
  Socket() : fd_(socketCloexec(AF_UNIX, SOCK_STREAM)) {}
  ~Socket() { close(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// sun_path as the macOS layout has it: 104 bytes, terminator included.
constexpr size_t kMaxPathBytes = 104;

// A member that is absent or null stays empty; any other kind than wanted
// rejects the whole answer (the exception ends decode).
std::optional<QString> optionalText(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return QString::fromStdString(it->get_ref<const json::string_t&>());
}

std::optional<bool> optionalBool(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return it->get_ref<const json::boolean_t&>();
}

template <typename T>
std::optional<T> lenient(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) return it->get<bool>();
  } else {
    if (it->is_string()) return QString::fromStdString(it->get_ref<const json::string_t&>());
  }
  return std::nullopt;
}

QString requiredText(const json& object, const char* name) {
  return QString::fromStdString(object.at(name).get_ref<const json::string_t&>());
}

}  // namespace

QString effectiveSocketPath() {
  QString fromEnv = qEnvironmentVariable("HALVEX_SOCKET");
  return fromEnv.isEmpty() ? QString::fromLatin1(socketPath) : fromEnv;
}

void setReceiveTimeoutForTesting(std::chrono::milliseconds timeout) { receiveTimeoutMs = timeout.count(); }

std::optional<AgentResponse> decode(std::string_view bytes) {
  try {
    json value = json::parse(bytes.begin(), bytes.end());  // whitespace around the value only
    if (!value.is_object()) return std::nullopt;
    AgentResponse r;
    r.type = requiredText(value, "type");
    r.state = optionalText(value, "state");
    r.connected = optionalBool(value, "connected");
    r.location = optionalText(value, "location");
    r.gatewayId = optionalText(value, "gatewayId");
    r.city = optionalText(value, "city");
    r.publicIp = optionalText(value, "publicIp");
    r.transport = optionalText(value, "transport");
    r.error = optionalText(value, "error");
    r.version = optionalText(value, "version");
    r.success = optionalBool(value, "success");
    r.reconnectingSince = lenient<QString>(value, "reconnectingSince");
    r.blocking = lenient<bool>(value, "blocking");
    r.lockdown = lenient<bool>(value, "lockdown");
    r.resume = lenient<bool>(value, "resume");
    r.lan = lenient<bool>(value, "lan");
    if (auto it = value.find("locations"); it != value.end() && !it->is_null()) {
      QList<VpnLocation> list;
      for (const json& entry : it->get_ref<const json::array_t&>()) {
        if (!entry.is_object()) return std::nullopt;
        list.append(VpnLocation{requiredText(entry, "id"), requiredText(entry, "country"), requiredText(entry, "name")});
      }
      r.locations = std::move(list);
    }
    return r;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

std::optional<AgentResponse> exchange(const Request& request, const QString& socket,
                                      std::chrono::milliseconds receiveTimeout, const Flags& flags) {
  std::string line;
  try {
    json object = json::object();
    for (auto it = request.cbegin(); it != request.cend(); ++it) object[it.key().toStdString()] = it.value().toStdString();
    for (auto it = flags.cbegin(); it != flags.cend(); ++it) object[it.key().toStdString()] = it.value();
    line = object.dump();
  } catch (const json::exception&) {
    return std::nullopt;
  }
  line.push_back('\n');

  QByteArray path = socket.toUtf8();
  // A longer path would be cut and could reach another socket: refuse it.
  if (path.size() + 1 > static_cast<qsizetype>(kMaxPathBytes) || path.contains('\0')) return std::nullopt;

  Socket sock;
  if (sock.fd() < 0) return std::nullopt;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(receiveTimeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((receiveTimeout.count() % 1000) * 1000);
  (void)::setsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#ifdef SO_NOSIGPIPE
  int one = 1;
  (void)::setsockopt(sock.fd(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif

  sockaddr_un addr{};
#ifdef __APPLE__
  addr.sun_len = 106;
  constexpr socklen_t addrLen = 106;
#else
  constexpr socklen_t addrLen = sizeof addr;
#endif
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.constData(), static_cast<size_t>(path.size()) + 1);
  if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&addr), addrLen) != 0) {
    // The socket's own permissions refuse this user: the agent runs, but not for us.
    if (errno == EACCES || errno == EPERM) {
      AgentResponse refused;
      refused.type = QStringLiteral("ERROR");
      refused.error = QStringLiteral("%1: %2").arg(QLatin1String(kPermissionDenied), socket);
      return refused;
    }
    return std::nullopt;
  }

#ifdef MSG_NOSIGNAL
  constexpr int sendFlags = MSG_NOSIGNAL;  // a vanished agent must not end the app
#else
  constexpr int sendFlags = 0;
#endif
  ssize_t written = ::send(sock.fd(), line.data(), line.size(), sendFlags);
  // The agent tells a refused account and hangs up at once, perhaps before
  // this write: its line is still there to be read.
  const bool hungUp = written < 0 && (errno == EPIPE || errno == ECONNRESET);
  if (written != static_cast<ssize_t>(line.size()) && !hungUp) return std::nullopt;

  std::string response;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(sock.fd(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    response.append(buffer, static_cast<size_t>(n));
    if (std::memchr(buffer, '\n', static_cast<size_t>(n)) != nullptr) break;
  }
  sock.close();

  if (response.empty()) return std::nullopt;
  return decode(response);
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
