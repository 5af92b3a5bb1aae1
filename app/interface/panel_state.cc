#include "interface/panel_state.h"

#include <QRegularExpression>
#include <algorithm>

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
const QString kNoPermissionState = QString::fromLatin1(kNoPermission);

// States in which the agent cannot be asked anything.
bool unusable(const QString& state) { return state == kNotRunning || state == kNoPermissionState; }

// A tunnel the user still wants is being repaired.
bool reconnecting(const ModelSnapshot& m) { return m.state == kConnecting && m.reconnectingSince.has_value(); }

QColor statusColour(const ModelSnapshot& m) {
  const QString& state = m.state;
  if (state == kConnected) return Palette::primary;
  if (reconnecting(m)) return Palette::warning;
  if (state == kConnecting || state == kDisconnecting) return Palette::highlight;
  if (state == kError || unusable(state)) return Palette::danger;
  return Palette::muted;
}

QString statusLabel(const ModelSnapshot& m) {
  const QString& state = m.state;
  if (state == kConnected) return QStringLiteral("Conectado");
  if (reconnecting(m)) return QStringLiteral("Reconectando…");
  if (state == kConnecting) return QStringLiteral("Conectando…");
  if (state == kDisconnecting) return QStringLiteral("Desconectando…");
  if (state == kError) return QStringLiteral("Falha na conexão");
  if (state == kNotRunning) return QStringLiteral("Serviço parado");
  if (state == kNoPermissionState) return QStringLiteral("Sem permissão");
  if (state == kLoading) return QStringLiteral("Verificando…");
  return QStringLiteral("Desconectado");
}

// The flag and the city of the current location, as far as they are known.
QString whereLine(const ModelSnapshot& m) {
  QStringList parts;
  if (m.location) {
    if (auto f = flag(*m.location)) parts << *f;
  }
  if (m.city) parts << *m.city;
  return parts.join(QLatin1Char(' '));
}

QString detailLine(const ModelSnapshot& m) {
  if (reconnecting(m)) {
    // Where the tunnel is wanted, and how long it has been away; the address
    // is not in use meanwhile.
    QString line = whereLine(m);
    if (m.now.isValid()) {
      const QString since = QStringLiteral("tentando ") + elapsedText(*m.reconnectingSince, m.now);
      line = line.isEmpty() ? since : line + QStringLiteral(" · ") + since;
    }
    return line;
  }
  if (m.state != kConnected) return {};
  QString line = whereLine(m);
  if (m.publicIp) line += QStringLiteral(" · IP ") + *m.publicIp;
  if (m.transport == QStringLiteral("tcp")) line += QStringLiteral(" · rede restrita: usando TCP");
  return line;
}

// The place the tray names: the city, else the location's name, else its id.
std::optional<QString> placeName(const ModelSnapshot& m) {
  if (m.city && !m.city->isEmpty()) return m.city;
  if (!m.location) return std::nullopt;
  for (const auto& l : m.locations) {
    if (l.id == *m.location) return l.name;
  }
  return m.location;
}

// The block holds traffic back and no tunnel carries it.
bool blockedWithoutTunnel(const ModelSnapshot& m) {
  return m.blocking && m.state != kConnected && m.state != kDisconnecting && m.state != kLoading;
}

QList<ChooserEntry> chooserEntries(const ModelSnapshot& m) {
  QList<ChooserEntry> entries;
  auto row = [](const QString& id, const QString& label) {
    return ChooserEntry{flag(id).value_or(QString()) + QLatin1Char(' ') + label, id};
  };
  // Only locations the agent lists are offered; the current one stands alone
  // while there is no list yet.
  if (m.locations.isEmpty() && m.location) entries << row(*m.location, *m.location);
  for (const auto& l : m.locations) entries << row(l.id, l.name);
  return entries;
}

}  // namespace

QString translateError(const QString& e) {
  auto has = [&e](const char* word) { return e.contains(QLatin1String(word), Qt::CaseInsensitive); };
  // Reached over its relay and still silent: the gateway, not this network.
  if (has("gateway stopped answering")) return QStringLiteral("O servidor VPN parou de responder. Tente de novo em instantes.");
  // The agent tries UDP and then the gateway's TCP relay before it says so.
  if (has("handshake")) return QStringLiteral("O servidor VPN não respondeu. Esta rede pode estar bloqueando a VPN.");
  if (has("control plane unreachable")) {
    // No name found: the computer is not online. Anything else (refused,
    // timed out, TLS) is the Halvex service not answering.
    if (has("resolve")) return QStringLiteral("Sem conexão com a internet. Verifique sua rede.");
    return QStringLiteral("O serviço do Halvex não respondeu. Tente de novo em instantes.");
  }
  if (has("unreachable")) return QStringLiteral("Sem conexão com a internet. Verifique sua rede.");
  if (has("may switch it off")) {
    // Lock-down guards the whole machine: the agent names who may switch it off.
    static const QRegularExpression group(QStringLiteral(R"(members of the group (\S+) or)"));
    const QString g = group.match(e).captured(1);
    return QStringLiteral("Só o administrador (root), membros do grupo %1 ou a conta que ligou o bloqueio podem desligá-lo.")
        .arg(g.isEmpty() ? QStringLiteral("halvex-vpn") : g);
  }
  if (has("permission denied")) {
    return QStringLiteral("Sua conta não tem permissão para usar o serviço Halvex VPN.");
  }
  if (has("unknown location") || has("invalid location") || has("location is required")) {
    return QStringLiteral("Localização desconhecida. Escolha uma localização da lista.");
  }
  if (has("lockdown")) return QStringLiteral("Não foi possível ligar ou desligar o bloqueio de tráfego fora da VPN.");
  if (has("control plane")) {
    // "control plane <method> <path>: <status> <text>": the status says who is to act.
    static const QRegularExpression statusCode(QStringLiteral(R"(control plane [A-Z]+ \S+: (\d{3})\b)"));
    const int code = statusCode.match(e).captured(1).toInt();
    if (code == 401 || code == 403) return QStringLiteral("O Halvex recusou o acesso deste dispositivo. Fale com o suporte.");
    if (code == 402) return QStringLiteral("O Halvex recusou a conexão. Verifique sua assinatura.");
    if (code == 404) return QStringLiteral("Localização desconhecida. Escolha uma localização da lista.");
    if (code == 429) return QStringLiteral("Muitas tentativas seguidas. Aguarde um pouco e tente de novo.");
    if (code >= 500) return QStringLiteral("O serviço do Halvex está com problemas. Tente de novo em instantes.");
    return QStringLiteral("O Halvex deu uma resposta inesperada. Tente de novo em instantes.");
  }
  // The user's own Cancelar, seen between the attempt's end and the disconnect.
  if (e.startsWith(QLatin1String("canceled:"))) return QStringLiteral("Conexão cancelada.");
  if (has("device key")) return QStringLiteral("Não foi possível usar a chave deste dispositivo. Reinstale o serviço.");
  if (has("config is missing")) return QStringLiteral("A configuração do serviço está incompleta. Reinstale o Halvex VPN.");
  if (has("connection lost")) return QStringLiteral("A conexão VPN caiu e não pôde ser restabelecida.");
  if (has("tunnel support") || has("create utun") || has("configure wireguard") || has("route guard") ||
      has("fwmark") || has("network settings")) {
    return QStringLiteral("O sistema não permitiu criar o túnel VPN. Reinicie o serviço ou o computador.");
  }
  return e;
}

std::optional<QString> errorMessage(const QString& state, const std::optional<QString>& error) {
  if (state == kNotRunning) {
    return QStringLiteral("O serviço Halvex VPN não está em execução. Reinicie o serviço ou reinstale o Halvex VPN.");
  }
  if (state == kNoPermissionState) {
    return QStringLiteral(
        "Sua conta não tem permissão para usar o serviço Halvex VPN. Peça a um administrador que inclua sua conta "
        "no grupo halvex-vpn; não é preciso sair da sessão.");
  }
  if (state != kError || !error) return std::nullopt;
  return translateError(*error);
}

PanelState derivePanel(const ModelSnapshot& m, Platform platform) {
  const bool mac = platform == Platform::macOS;
  const bool connected = m.state == kConnected;
  PanelState p;
  if (m.version) p.versionText = QStringLiteral("v") + *m.version;
  p.showSetupCard = m.install != InstallStatus::ready;

  p.connected = connected;
  p.ringColour = connected ? Palette::primary : Palette::border;
  p.dotColour = statusColour(m);
  if (connected) {
    p.glowColour = Palette::primary;
    p.glowColour.setAlphaF(0.35f);
  } else {
    p.glowColour = QColor(Qt::transparent);
  }
  p.statusLabel = statusLabel(m);
  p.statusLabelColour = connected ? Palette::primary : Palette::text;
  p.detailLine = detailLine(m);

  p.chooserEntries = chooserEntries(m);
  p.chooserValue = m.location.value_or(QStringLiteral("US"));
  p.chooserEnabled = !m.busy && !unusable(m.state);
  p.chooserPlaceholder = p.chooserEntries.isEmpty() ? QStringLiteral("Nenhuma localização")
                                                    : QStringLiteral("Escolha uma localização");

  // While a connect or a repair runs, the way out: it ends the attempt and
  // whatever the block holds back.
  const bool connecting = m.state == kConnecting;
  if (connected) {
    p.action = PanelState::Action::disconnect;
    p.actionCaption = QStringLiteral("Desconectar");
  } else if (connecting) {
    p.action = PanelState::Action::cancel;
    p.actionCaption = QStringLiteral("Cancelar");
  } else {
    p.action = PanelState::Action::connect;
    p.actionCaption = m.state == kDisconnecting ? QStringLiteral("Desconectar") : QStringLiteral("Conectar");
  }
  p.actionEnabled = connecting || (!m.busy && m.state != kDisconnecting && !unusable(m.state));
  const bool quiet = connected || connecting;  // a way out, not an invitation
  if (p.actionEnabled) {
    p.actionCaptionColour = quiet ? Palette::text : QColor(Qt::white);
    p.actionFill = quiet ? Palette::surface : Palette::primaryStrong;
    p.actionOutline = quiet ? Palette::border : QColor(Qt::transparent);
  } else {
    // The toolkit's disabled look in the panel's palette: no inviting fill.
    p.actionCaptionColour = Palette::muted;
    p.actionFill = Palette::surface;
    p.actionOutline = Palette::border;
  }
  p.actionOpacity = m.busy && !connecting ? 0.6 : 1.0;
  if (blockedWithoutTunnel(m)) {
    // Without the service nothing connects: the block lasts until it is back.
    p.banner = m.state == kNotRunning ? QStringLiteral("Internet bloqueada até o serviço voltar")
                                      : QStringLiteral("Internet bloqueada até a VPN conectar");
    // Cancelar already releases it; without the agent nothing can.
    p.bannerAction = !connecting && !unusable(m.state);
  }
  p.errorMessage = errorMessage(m.state, m.error);
  if (p.errorMessage && m.error && m.state == kError && *p.errorMessage != *m.error) p.errorDetails = m.error;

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

QString elapsedText(const QDateTime& since, const QDateTime& now) {
  const qint64 secs = std::max<qint64>(0, since.secsTo(now));
  if (secs < 60) return QStringLiteral("há %1 s").arg(secs);
  const qint64 mins = secs / 60;
  if (mins < 60) return QStringLiteral("há %1 min").arg(mins);
  if (mins % 60 == 0) return QStringLiteral("há %1 h").arg(mins / 60);
  return QStringLiteral("há %1 h %2 min").arg(mins / 60).arg(mins % 60);
}

TrayState deriveTray(const ModelSnapshot& m) {
  const PanelState panel = derivePanel(m);
  TrayState t;
  if (m.state == kConnected) t.icon = TrayIconKind::connected;
  else if (m.state == kConnecting) t.icon = TrayIconKind::busy;

  t.statusLine = panel.statusLabel;
  if (m.state == kConnected || reconnecting(m)) {
    if (auto place = placeName(m)) t.statusLine += QStringLiteral(" · ") + *place;
  }
  t.toolTip = QStringLiteral("Halvex VPN: ") + t.statusLine;
  if (panel.banner) t.toolTip += QLatin1Char('\n') + *panel.banner;
  t.actionCaption = panel.actionCaption;
  t.actionEnabled = panel.actionEnabled && !panel.showSetupCard;

  // Unknown is never shown as off: without the agent's word the block's own
  // record says it is on; otherwise the entry says it cannot be read.
  const auto setting = [](const QString& text, std::optional<bool> value, bool seenOn) {
    TrayState::Setting s;
    s.enabled = value.has_value();
    s.checkable = value.has_value() || seenOn;
    s.checked = value.value_or(seenOn);
    s.text = s.checkable ? text : text + QStringLiteral(" (indisponível)");
    return s;
  };
  t.lockdown = setting(QStringLiteral("Bloquear tráfego fora da VPN"), m.lockdown, m.blocking);
  t.resume = setting(QStringLiteral("Reconectar automaticamente ao ligar o computador"), m.resume, false);
  t.lan = setting(QStringLiteral("Permitir rede local"), m.lan, false);
  t.lockdownToolTip = QStringLiteral("Enquanto a VPN estiver ligada, nada sai fora dela, nem se ela cair");
  t.lanToolTip = QStringLiteral("Impressoras, NAS e TVs da sua rede continuam acessíveis, mesmo com o bloqueio ligado.");
  return t;
}

}  // namespace halvex::interface
