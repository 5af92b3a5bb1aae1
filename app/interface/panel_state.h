#pragma once
// What the panel shows, derived from one snapshot of the model by a pure
// function. The widgets only apply a PanelState; every rule lives here.
#include <QColor>
#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>

namespace halvex::interface {

enum class InstallStatus { ready, moveToApplications, needsSetup };

struct LocationEntry {
  QString id;
  QString country;
  QString name;
};

// The model's published values, one field per property.
struct ModelSnapshot {
  QString state = QStringLiteral("LOADING");
  std::optional<QString> location;
  std::optional<QString> city;
  std::optional<QString> publicIp;
  std::optional<QString> transport;  // "tcp" while the tunnel runs over TCP
  // Since when the agent repairs a tunnel the user still wants; absent otherwise.
  std::optional<QDateTime> reconnectingSince;
  // The agent's lock-down block stands (from its status, or from the
  // firewall's record while the agent does not answer).
  bool blocking = false;
  // The agent's settings; absent while unknown.
  std::optional<bool> lockdown;
  std::optional<bool> resume;
  std::optional<bool> lan;
  // The moment the snapshot was taken, for how long a repair has lasted.
  QDateTime now;
  std::optional<QString> error;
  std::optional<QString> version;
  QList<LocationEntry> locations;
  bool busy = false;
  InstallStatus install = InstallStatus::ready;
  std::optional<QString> installError;
};

// The few texts that name macOS or its Applications folder read differently
// on Linux, where the app lives in its own folder under /opt.
enum class Platform { macOS, linuxDesktop };
#ifdef Q_OS_MACOS
inline constexpr Platform kThisPlatform = Platform::macOS;
#else
inline constexpr Platform kThisPlatform = Platform::linuxDesktop;
#endif

struct ChooserEntry {
  QString text;
  QString value;
  bool operator==(const ChooserEntry&) const = default;
};

enum class SetupSymbol { folder, lockShield };

struct PanelState {
  // Header: "v" and the agent's version, when it reported one.
  std::optional<QString> versionText;

  // Body: the setup card while the app is not in place or the service is not
  // installed at its version, the main content otherwise.
  bool showSetupCard = false;

  // Status block.
  bool connected = false;
  QColor ringColour;
  QColor dotColour;
  QColor glowColour;  // transparent when there is no glow
  QString statusLabel;
  QColor statusLabelColour;
  QString detailLine;

  // Location chooser.
  QList<ChooserEntry> chooserEntries;
  QString chooserValue;
  bool chooserEnabled = false;
  // What the closed chooser reads when chooserValue is not one of its entries.
  QString chooserPlaceholder;

  // Action button.
  QString actionCaption;
  QColor actionCaptionColour;
  QColor actionFill;
  QColor actionOutline;  // transparent when there is none
  bool actionEnabled = false;
  qreal actionOpacity = 1.0;

  // What the action button does when clicked.
  enum class Action { connect, disconnect, cancel };
  Action action = Action::connect;

  // Lock-down holding traffic back while no tunnel carries it: a banner in the
  // error area, with its way out when the agent can take one.
  std::optional<QString> banner;
  bool bannerAction = false;

  std::optional<QString> errorMessage;
  // The agent's own words behind a translated error message, for support.
  std::optional<QString> errorDetails;

  // Setup card.
  bool setupMoving = false;
  SetupSymbol setupSymbol = SetupSymbol::lockShield;
  QString setupTitle;
  QString setupExplanation;
  QString setupCaption;
  bool setupEnabled = false;
  qreal setupOpacity = 1.0;
  std::optional<QString> installError;

  bool operator==(const PanelState&) const = default;
};

enum class TrayIconKind { idle, busy, connected };

// The tray item: its icon, tooltip and the menu's status line, main action
// and settings entries.
struct TrayState {
  TrayIconKind icon = TrayIconKind::idle;
  QString toolTip;
  QString statusLine;
  QString actionCaption;
  bool actionEnabled = false;
  struct Setting {
    QString text;
    bool checkable = false;
    bool checked = false;
    bool enabled = false;
    bool operator==(const Setting&) const = default;
  };
  Setting lockdown;
  Setting resume;
  Setting lan;
  QString lockdownToolTip;
  QString lanToolTip;

  bool operator==(const TrayState&) const = default;
};

PanelState derivePanel(const ModelSnapshot& model, Platform platform = kThisPlatform);

TrayState deriveTray(const ModelSnapshot& model);

// "há 25 s", "há 3 min", "há 1 h 5 min": how long ago since was, seen at now.
QString elapsedText(const QDateTime& since, const QDateTime& now);

// The message under the action button for a state and the agent's error text.
std::optional<QString> errorMessage(const QString& state, const std::optional<QString>& error);

// The agent's error text in plain Portuguese when it belongs to a family the
// app knows; texts of other families come back unchanged.
QString translateError(const QString& error);

// The model's state while the agent refuses this user ("permission denied").
inline constexpr char kNoPermission[] = "NO_PERMISSION";

}  // namespace halvex::interface
