#include "interface/panel_state.h"

#include "interface/flags.h"
#include "interface/palette.h"

namespace halvex::interface {
namespace {

const QString kConnected = QStringLiteral("CONNECTED");
const QString kConnecting = QStringLiteral("CONNECTING");
const QString kDisconnecting = QStringLiteral("DISCONNECTING");
const QString kError = QStringLiteral("ERROR");
const QString kNotRunning = QStringLiteral("NOT_RUNNING");
const QString kLoading = QStringLiteral("LOADING");

QColor statusColour(const QString& state) {
  if (state == kConnected) return Palette::primary;
  if (state == kConnecting || state == kDisconnecting) return Palette::highlight;
  if (state == kError || state == kNotRunning) return Palette::danger;
  return Palette::muted;
}

QString statusLabel(const QString& state) {
  if (state == kConnected) return QStringLiteral("Conectado");
  if (state == kConnecting) return QStringLiteral("Conectando…");
  if (state == kDisconnecting) return QStringLiteral("Desconectando…");
  if (state == kError) return QStringLiteral("Falha na conexão");
  if (state == kNotRunning) return QStringLiteral("Serviço parado");
  if (state == kLoading) return QStringLiteral("Verificando…");
  return QStringLiteral("Desconectado");
}

QString detailLine(const ModelSnapshot& m) {
  if (m.state != kConnected) return {};
  QStringList parts;
  if (m.location) {
    if (auto f = flag(*m.location)) parts << *f;
  }
  if (m.city) parts << *m.city;
  QString line = parts.join(QLatin1Char(' '));
  if (m.publicIp) line += QStringLiteral(" · IP ") + *m.publicIp;
  if (m.transport == QStringLiteral("tcp")) line += QStringLiteral(" · via TCP");
  return line;
}

QList<ChooserEntry> chooserEntries(const ModelSnapshot& m) {
  QList<ChooserEntry> entries;
  auto row = [](const QString& id, const QString& label) {
    return ChooserEntry{flag(id).value_or(QString()) + QLatin1Char(' ') + label, id};
  };
  if (m.locations.isEmpty() && m.location) entries << row(*m.location, *m.location);
  for (const auto& l : m.locations) entries << row(l.id, l.name);
  return entries;
}

}  // namespace

std::optional<QString> errorMessage(const QString& state, const std::optional<QString>& error) {
  if (state == kNotRunning) {
    return QStringLiteral("O serviço Halvex VPN não está em execução. Abra o app de novo ou reinstale.");
  }
  if (state != kError || !error) return std::nullopt;
  if (error->contains(QLatin1String("handshake"), Qt::CaseInsensitive)) {
    return QStringLiteral("O servidor não respondeu. Esta rede pode bloquear VPN (UDP 51820).");
  }
  if (error->contains(QLatin1String("unreachable"), Qt::CaseInsensitive)) {
    return QStringLiteral("Sem conexão com o Halvex. Verifique a internet.");
  }
  return *error;
}

PanelState derivePanel(const ModelSnapshot& m, Platform platform) {
  const bool mac = platform == Platform::macOS;
  const bool connected = m.state == kConnected;
  PanelState p;
  if (m.version) p.versionText = QStringLiteral("v") + *m.version;
  p.showSetupCard = m.install != InstallStatus::ready;

  p.connected = connected;
  p.ringColour = connected ? Palette::primary : Palette::border;
  p.dotColour = statusColour(m.state);
  if (connected) {
    p.glowColour = Palette::primary;
    p.glowColour.setAlphaF(0.35f);
  } else {
    p.glowColour = QColor(Qt::transparent);
  }
  p.statusLabel = statusLabel(m.state);
  p.statusLabelColour = connected ? Palette::primary : Palette::text;
  p.detailLine = detailLine(m);

  p.chooserEntries = chooserEntries(m);
  p.chooserValue = m.location.value_or(QStringLiteral("US"));
  p.chooserEnabled = !m.busy && m.state != kNotRunning;

  p.actionCaption = connected ? QStringLiteral("Desconectar") : QStringLiteral("Conectar");
  p.actionCaptionColour = connected ? Palette::text : QColor(Qt::white);
  p.actionFill = connected ? Palette::surface : Palette::primaryStrong;
  p.actionOutline = connected ? Palette::border : QColor(Qt::transparent);
  p.actionEnabled = !m.busy && m.state != kConnecting && m.state != kDisconnecting && m.state != kNotRunning;
  p.actionOpacity = m.busy ? 0.6 : 1.0;
  p.errorMessage = errorMessage(m.state, m.error);

  p.setupMoving = m.install == InstallStatus::moveToApplications;
  p.setupSymbol = p.setupMoving ? SetupSymbol::folder : SetupSymbol::lockShield;
  if (p.setupMoving) {
    p.setupTitle = mac ? QStringLiteral("Mova para Aplicativos") : QStringLiteral("Mova para /opt");
    p.setupExplanation = mac ? QStringLiteral("O Halvex VPN precisa estar na pasta Aplicativos para funcionar.")
                             : QStringLiteral("O Halvex VPN precisa estar na pasta /opt/halvex-vpn para funcionar.");
  } else {
    p.setupTitle = QStringLiteral("Concluir instalação");
    p.setupExplanation =
        QStringLiteral("Falta instalar o serviço que cria a conexão VPN. ") +
        (mac ? QStringLiteral("O macOS vai pedir a senha de administrador uma única vez.")
             : QStringLiteral("O sistema vai pedir a senha de administrador uma única vez."));
  }
  if (m.busy) {
    p.setupCaption = QStringLiteral("Instalando…");
  } else if (p.setupMoving) {
    p.setupCaption = mac ? QStringLiteral("Mover para Aplicativos") : QStringLiteral("Mover para /opt");
  } else {
    p.setupCaption = QStringLiteral("Instalar serviço");
  }
  p.setupEnabled = !m.busy;
  p.setupOpacity = m.busy ? 0.6 : 1.0;
  p.installError = m.installError;
  return p;
}

}  // namespace halvex::interface
