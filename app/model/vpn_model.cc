#include "model/vpn_model.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <algorithm>
#include <utility>
#include <QPointer>
#include <QUrl>

namespace halvex::model {

namespace {

using client::AgentClient::send;

const QString kLoading = QStringLiteral("LOADING");
const QString kNotRunning = QStringLiteral("NOT_RUNNING");
const QString kError = client::AgentState::kError;
const QString kConnected = client::AgentState::kConnected;
const QString kConnecting = client::AgentState::kConnecting;
const QString kDisconnecting = client::AgentState::kDisconnecting;
const QString kNoPermission = QStringLiteral("NO_PERMISSION");
constexpr qint64 kLocationsMaxAgeMs = 60 * 1000;
// Longer than any double click, far shorter than a connect.
constexpr qint64 kDoubleClickMs = 500;

bool permissionDenied(const std::optional<client::AgentResponse>& r) {
  return r && r->type == QLatin1String("ERROR") && r->error &&
         r->error->startsWith(QLatin1String(client::AgentClient::kPermissionDenied));
}

client::Request request(const char* type) { return {{QStringLiteral("type"), QString::fromLatin1(type)}}; }

// The first status and location list, once each, whatever the first finds.
QCoro::Task<> firstLoad(QPointer<VpnModel> self) {
  co_await self->refresh();
  if (!self) co_return;
  co_await self->loadLocations();
}

}  // namespace

// Operations suspend while the agent or the installer works; the model may be
// gone when they resume, so every resumption checks a guard before touching it.
// Requests are named locals: GCC 12 mishandles temporaries that live across a
// suspension inside one full-expression.

VpnModel::VpnModel(QObject* parent) : VpnModel(Options{installer::Installer{}}, parent) {}

VpnModel::VpnModel(Options options, QObject* parent)
    : QObject(parent), installer_(std::move(options.installer)), install_(installer_.status()) {
  // Started from the event loop, so whoever created the model is connected
  // to its signals before the first change.
  QTimer::singleShot(0, this, [this] { firstLoad(this); });
  if (options.pollInterval.count() > 0) {
    timer_ = new QTimer(this);
    timer_->setInterval(options.pollInterval);
    connect(timer_, &QTimer::timeout, this, &VpnModel::tick);
    timer_->start();
  }
}

template <typename T>
void VpnModel::assign(T& field, T value, void (VpnModel::*signal)()) {
  field = std::move(value);
  emit(this->*signal)();
  emit changed();
}

void VpnModel::tick() { poll(); }

QCoro::Task<> VpnModel::poll() {
  QPointer<VpnModel> self(this);
  if (busy_) co_return;  // no poll while an action runs
  // A poll overtaken by a newer status leaves the list to that one's poll,
  // which decides on what is shown now.
  const bool current = co_await applyStatus();
  if (!self || !current) co_return;
  // An agent back from a restart may list other locations.
  const bool cameBack = std::exchange(cameBack_, false);
  if ((locations_.isEmpty() || cameBack) && state_ != kNotRunning && state_ != kNoPermission) co_await loadLocations();
}

QCoro::Task<> VpnModel::refresh() { co_await applyStatus(); }

QCoro::Task<bool> VpnModel::applyStatus() {
  QPointer<VpnModel> self(this);
  assign(install_, installer_.status(), &VpnModel::installChanged);
  client::Request get = request("GET_STATUS");
  const uint64_t asked = ++statusAsked_;
  auto r = co_await send(std::move(get));
  if (!self || asked < statusShown_) co_return false;
  statusShown_ = asked;
  const bool wasAway = state_ == kNotRunning || state_ == kNoPermission;
  if (!r || r->type != QLatin1String("STATUS")) {
    // Refused is not stopped: the agent runs, but will not serve this user.
    const QString away = permissionDenied(r) ? kNoPermission : kNotRunning;
    // The firewall's record is written before its rules go in and removed
    // only after they are out, and outlives a crash: while it is there the
    // block may stand.
    assign(blocking_, QFileInfo::exists(installer_.bundle().supportDir + QStringLiteral("/lockdown.json")),
           &VpnModel::blockingChanged);
    assign(reconnectingSince_, std::optional<QDateTime>(), &VpnModel::reconnectingSinceChanged);
    const NoticeTracker::Status seen{away, false, location_, error_, blocking_};
    if (userActions_ > 0) {
      notices_.settle(seen);
    } else if (auto n = notices_.observe(seen)) {
      emit notice(*n);
    }
    assign(state_, away, &VpnModel::stateChanged);
    co_return true;
  }
  std::optional<QDateTime> since;
  if (r->reconnectingSince) {
    since = QDateTime::fromString(*r->reconnectingSince, Qt::ISODate);
    // A time the app cannot read still says a repair runs: it began now.
    if (!since->isValid()) since = QDateTime::currentDateTimeUtc();
  }
  const bool blocking = r->blocking.value_or(false);
  const NoticeTracker::Status seen{r->state.value_or(kError), r->reconnectingSince.has_value(), r->location, r->error,
                                   blocking};
  if (userActions_ > 0) {
    notices_.settle(seen);
  } else if (auto n = notices_.observe(seen)) {
    emit notice(*n);
  }
  assign(state_, r->state.value_or(kError), &VpnModel::stateChanged);
  assign(location_, r->location, &VpnModel::locationChanged);
  assign(city_, r->city, &VpnModel::cityChanged);
  assign(publicIp_, r->publicIp, &VpnModel::publicIpChanged);
  assign(transport_, r->transport, &VpnModel::transportChanged);
  assign(reconnectingSince_, since, &VpnModel::reconnectingSinceChanged);
  assign(blocking_, blocking, &VpnModel::blockingChanged);
  assign(error_, r->error, &VpnModel::errorChanged);
  assign(version_, r->version, &VpnModel::versionChanged);
  if (wasAway) cameBack_ = true;
  co_return true;
}

QCoro::Task<> VpnModel::loadLocations() {
  QPointer<VpnModel> self(this);
  client::Request get = request("GET_LOCATIONS");
  auto r = co_await send(std::move(get));
  if (!self) co_return;
  if (r && r->locations) {
    locationsAge_.start();
    assign(locations_, *r->locations, &VpnModel::locationsChanged);
  }
}

void VpnModel::panelOpened() {
  if (locationsAge_.isValid() && locationsAge_.elapsed() < kLocationsMaxAgeMs) return;
  if (state_ == kNotRunning || state_ == kNoPermission) return;
  // Marked as fresh at once: a panel opened twice in a row asks once.
  locationsAge_.start();
  loadLocations();
}

QCoro::Task<> VpnModel::loadSettings() {
  QPointer<VpnModel> self(this);
  client::Request get = request("GET_SETTINGS");
  auto r = co_await send(std::move(get));
  if (!self) co_return;
  const bool known = r && r->type == QLatin1String("SETTINGS");
  lockdown_ = known ? r->lockdown : std::nullopt;
  resume_ = known ? r->resume : std::nullopt;
  lan_ = known ? r->lan : std::nullopt;
  emit settingsChanged();
  emit changed();
}

QCoro::Task<> VpnModel::changeSettings(std::optional<bool> lockdown, std::optional<bool> resume,
                                       std::optional<bool> lan) {
  QPointer<VpnModel> self(this);
  client::Request set = request("SET_SETTINGS");
  client::Flags flags;
  if (lockdown) flags.insert(QStringLiteral("lockdown"), *lockdown);
  if (resume) flags.insert(QStringLiteral("resume"), *resume);
  if (lan) flags.insert(QStringLiteral("lan"), *lan);
  auto r = co_await send(std::move(set), std::move(flags));
  if (!self) co_return;
  if (r && r->type == QLatin1String("SETTINGS")) {
    lockdown_ = r->lockdown;
    resume_ = r->resume;
    lan_ = r->lan;
    emit settingsChanged();
    emit changed();
    co_return;
  }
  emit settingsFailed(r && r->error ? *r->error : QString());
  co_await loadSettings();
}

QCoro::Task<> VpnModel::toggle() {
  // A connect or a repair that may never end has its way out.
  if (state_ == kConnecting) {
    if (connectAsked_.isValid() && connectAsked_.elapsed() < kDoubleClickMs) co_return;
    co_await stopTunnel();
    co_return;
  }
  QPointer<VpnModel> self(this);
  userAction(+1);
  assign(busy_, true, &VpnModel::busyChanged);
  if (state_ == kConnected) {
    assign(state_, kDisconnecting, &VpnModel::stateChanged);
    client::Request disconnect = request("DISCONNECT");
    co_await send(std::move(disconnect));
    if (!self) co_return;
  } else {
    connectAsked_.start();
    assign(state_, kConnecting, &VpnModel::stateChanged);
    client::Request connect = request("CONNECT");
    QString where = location_.value_or(QStringLiteral("US"));
    // Only a listed location is asked for: a stale or mistyped one would fail
    // every time.
    const bool listed = std::any_of(locations_.cbegin(), locations_.cend(),
                                    [&where](const client::VpnLocation& l) { return l.id == where; });
    if (!locations_.isEmpty() && !listed) where = locations_.first().id;
    connect.insert(QStringLiteral("location"), where);
    // The agent answers once its attempt has ended: this can take a while.
    auto r = co_await send(std::move(connect));
    if (!self) co_return;
    if (r && r->success == false) assign(error_, r->error, &VpnModel::errorChanged);
  }
  co_await refresh();
  if (!self) co_return;
  userAction(-1);
  assign(busy_, false, &VpnModel::busyChanged);
}

QCoro::Task<> VpnModel::stopTunnel() {
  QPointer<VpnModel> self(this);
  // Not busy: a connect of the user's may be pending, and owns that flag; its
  // own answer comes as soon as the agent has given the attempt up.
  userAction(+1);
  assign(state_, kDisconnecting, &VpnModel::stateChanged);
  client::Request disconnect = request("DISCONNECT");
  co_await send(std::move(disconnect));
  if (!self) co_return;
  co_await refresh();
  if (!self) co_return;
  userAction(-1);
}

QCoro::Task<> VpnModel::select(QString id) {
  if (location_ == id) co_return;
  QPointer<VpnModel> self(this);
  userAction(+1);
  assign(busy_, true, &VpnModel::busyChanged);
  assign(location_, std::optional<QString>(id), &VpnModel::locationChanged);
  // The agent reconnects to the new location.
  if (state_ == kConnected) assign(state_, kConnecting, &VpnModel::stateChanged);
  client::Request set = request("SET_LOCATION");
  set.insert(QStringLiteral("location"), id);
  co_await send(std::move(set));
  if (!self) co_return;
  co_await refresh();
  if (!self) co_return;
  userAction(-1);
  assign(busy_, false, &VpnModel::busyChanged);
}

QCoro::Task<> VpnModel::runSetup() {
  if (install_ != installer::Status::needsSetup || busy_) co_return;
  QPointer<VpnModel> self(this);
  assign(busy_, true, &VpnModel::busyChanged);
  assign(installError_, std::optional<QString>(), &VpnModel::installErrorChanged);
  auto result = co_await installer_.install();
  if (!self) co_return;
  // A dismissed password prompt is the user's choice, not an error.
  if (result && *result != QLatin1String(installer::kCancelled))
    assign(installError_, result, &VpnModel::installErrorChanged);
  assign(busy_, false, &VpnModel::busyChanged);
  co_await refresh();
  if (!self) co_return;
  if (install_ == installer::Status::ready) co_await loadLocations();
}

QCoro::Task<> VpnModel::moveToApplications() {
  // One privileged run at a time: a second click while the prompt is open
  // does nothing.
  if (install_ != installer::Status::moveToApplications || busy_) co_return;
  QPointer<VpnModel> self(this);
  assign(busy_, true, &VpnModel::busyChanged);
  assign(installError_, std::optional<QString>(), &VpnModel::installErrorChanged);
  auto result = co_await installer_.moveToApplications();
  if (!self) co_return;
  // A dismissed password prompt is the user's choice, not an error.
  if (result && *result != QLatin1String(installer::kCancelled))
    assign(installError_, result, &VpnModel::installErrorChanged);
  // After a move the app is on its way out: it stays busy until it quits.
  if (result) assign(busy_, false, &VpnModel::busyChanged);
}

void VpnModel::openHalvex() { QDesktopServices::openUrl(QUrl(QStringLiteral(HALVEX_WEBSITE_URL))); }

}  // namespace halvex::model
