// Every rule of the panel as one table: a model snapshot in, the values the
// panel shows out. Only the columns a row names are compared.
#include "interface/panel_state.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include "interface/flags.h"
#include "interface/palette.h"

// Readable failures for Qt values.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
// GoogleTest finds PrintTo through argument-dependent lookup, so the QString overload has to sit
// in the namespace QString belongs to. The Qt macros open and close that namespace when Qt is
// built inside one and expand to nothing otherwise. Without the overload a failed comparison would
// not print the text as a readable string.
QT_END_NAMESPACE

namespace halvex::interface {
// Stays outside the unnamed namespace below: lookup by argument searches halvex::interface, where
// ChooserEntry is declared, and would not look into a nested unnamed one. The text is quoted so
// that a leading space, as in " XX", shows in a failure.
inline void PrintTo(const ChooserEntry& e, std::ostream* os) {
  *os << "{\"" << e.text.toStdString() << "\", " << e.value.toStdString() << "}";
}
namespace {

using O = std::optional<QString>;

// Works on its own copy of the colour, so the palette value passed in keeps its alpha. The
// connected row uses it to ask for the primary colour at 35 % as the glow.
QColor alpha(QColor c, float a) {
  c.setAlphaF(a);
  return c;
}
// Stands for "no glow": Qt::transparent has alpha 0, which is how PanelState says that a colour is
// not drawn.
const QColor kNone = QColor(Qt::transparent);
const QColor kWhite = QColor(Qt::white);

// The result of flag() is dereferenced without a test, so the id must be one that has a flag. Rows
// about ids without one, such as "XX" or "us-east", write the expected text out instead of calling
// this.
QString fl(const char* id) { return *flag(QString::fromLatin1(id)); }

// The wanted values of one row, each optional so that a row can leave it out. Rows fill it with
// designated initialisers, which C++ requires in declaration order: moving a field here means
// reordering every row that names it together with a field it has moved past.
struct Expect {
  std::optional<bool> showSetupCard;
  // Two layers of optional, because the panel's own value may be absent. Left out, the column is
  // not compared; O{} demands that the panel shows no version; O{"v0.2.0"} demands exactly that
  // text. The banner, errorMessage, errorDetails and installError columns work the same way.
  std::optional<O> versionText;
  std::optional<QColor> ring, dot, glow, labelColour;
  // One layer is enough where PanelState holds a plain QString. An empty string is still a demand:
  // .detailLine = "" fails if the panel shows any detail, while leaving the column out accepts
  // whatever is there.
  O statusLabel;
  O detailLine;
  // An explicit empty QList demands a chooser without entries, which is different from not naming
  // the column.
  std::optional<QList<ChooserEntry>> entries;
  O chooserValue;
  std::optional<bool> chooserEnabled;
  O chooserPlaceholder;
  O caption;
  std::optional<QColor> captionColour, fill, outline;
  std::optional<bool> actionEnabled;
  std::optional<qreal> actionOpacity;
  std::optional<PanelState::Action> action;
  std::optional<O> banner;
  std::optional<bool> bannerAction;
  std::optional<O> errorMessage;
  std::optional<O> errorDetails;
  std::optional<SetupSymbol> symbol;
  O setupTitle, setupExplanation, setupCaption;
  std::optional<bool> setupEnabled;
  std::optional<qreal> setupOpacity;
  std::optional<O> installError;
};

// One case of the table: the snapshot, the values wanted from it and the platform whose texts
// apply. The platform is fixed to Linux by default rather than taken from kThisPlatform, so the
// table gives the same result on whichever system the tests are built; the two macOS rows set it
// themselves.
struct Row {
  const char* name;
  ModelSnapshot model;
  Expect want;
  Platform platform = Platform::linuxDesktop;
};

// Names the state and leaves the other fields at the defaults of ModelSnapshot: installed, not
// busy, not blocking, optionals absent, no locations, and now an invalid QDateTime. A row that
// depends on any of these has to set it through with().
ModelSnapshot state(const char* s) { return ModelSnapshot{.state = QString::fromUtf8(s)}; }
// Lets a row be written as one expression: the snapshot comes in by value, the callable changes
// that copy through a reference, and the copy is returned. Nothing is shared between rows.
ModelSnapshot with(ModelSnapshot m, auto&& change) {
  change(m);
  return m;
}

// Has neither US nor JP on purpose of the chooser rows: a model without a location still reads
// "US", and one located in JP keeps "JP" as its value though no entry matches, which is when the
// placeholder is read. City and country names differ, so showing the country instead of the name
// would fail.
const QList<LocationEntry> kList{{"BR", "Brazil", "São Paulo"}, {"DE", "Germany", "Frankfurt"}, {"UK", "United Kingdom", "London"}};
// The message for a gateway that never answered, over UDP and TCP alike.
const char kHandshake[] = "O servidor VPN não respondeu. Esta rede pode estar bloqueando a VPN.";
// The same message as a QString for the panel rows; the translation table further down uses the
// character array directly. Sharing one source keeps both tests on the same wording.
const QString H = QString::fromUtf8(kHandshake);
// Differs from the Linux text in who asks for the password, macOS or "O sistema". The two
// needs-setup rows use the same snapshot, so the platform argument alone must select the text.
const QString kNeedsSetupMac =
    "Falta instalar o serviço que cria a conexão VPN. O macOS vai pedir a senha de administrador uma única vez.";
const QString kNeedsSetupLinux =
    "Falta instalar o serviço que cria a conexão VPN. O sistema vai pedir a senha de administrador uma única vez.";

// Built at start-up from kNone, kList, H and the setup texts. Objects in one source file are
// initialised in the order they are defined, so those constants have to stay above this table;
// below it they would be read before they hold a value.
const Row kRows[] = {
    // Status colour, label and the connected look, per state text.
    {"connected", state("CONNECTED"),
     {.showSetupCard = false, .ring = Palette::primary, .dot = Palette::primary, .glow = alpha(Palette::primary, 0.35f),
      .labelColour = Palette::primary, .statusLabel = "Conectado", .caption = "Desconectar", .captionColour = Palette::text,
      .fill = Palette::surface, .outline = Palette::border, .actionEnabled = true, .actionOpacity = 1.0,
      .action = PanelState::Action::disconnect, .banner = O{}, .errorMessage = O{}}},
    {"connecting: Cancelar is the way out", state("CONNECTING"),
     {.ring = Palette::border, .dot = Palette::highlight, .glow = kNone, .labelColour = Palette::text,
      .statusLabel = "Conectando…", .detailLine = "", .chooserEnabled = true, .caption = "Cancelar",
      .captionColour = Palette::text, .fill = Palette::surface, .outline = Palette::border, .actionEnabled = true,
      .actionOpacity = 1.0, .action = PanelState::Action::cancel, .banner = O{}}},
    {"connecting while the user's own connect is pending: Cancelar enabled, not dimmed",
     with(state("CONNECTING"), [](auto& m) { m.busy = true; }),
     {.chooserEnabled = false, .caption = "Cancelar", .actionEnabled = true, .actionOpacity = 1.0,
      .action = PanelState::Action::cancel}},
    {"reconnecting: amber, elapsed time, the place kept, Cancelar",
     with(state("CONNECTING"),
          [](auto& m) {
            // The address is set as well, yet the wanted detail line leaves it out: during a
            // repair the line carries flag, city and how long the attempt has lasted. The plain
            // connecting case with the same kind of data further down wants an empty line, so
            // reconnectingSince is what makes the place stay.
            m.location = "DE", m.city = "Frankfurt", m.publicIp = "203.0.113.7";
            m.reconnectingSince = QDateTime::fromString("2026-12-15T08:03:01Z", Qt::ISODate);
            // The moment of the snapshot is computed from the start of the repair, so the text is
            // "há 25 s" regardless of the real clock.
            m.now = m.reconnectingSince->addSecs(25);
          }),
     {.ring = Palette::border, .dot = Palette::warning, .glow = kNone, .labelColour = Palette::text,
      .statusLabel = "Reconectando…", .detailLine = fl("DE") + " Frankfurt · tentando há 25 s", .caption = "Cancelar",
      .actionEnabled = true, .action = PanelState::Action::cancel, .banner = O{}}},
    {"reconnecting for minutes, place unknown",
     with(state("CONNECTING"),
          [](auto& m) {
            m.reconnectingSince = QDateTime::fromString("2026-12-15T08:03:01Z", Qt::ISODate);
            // 3 * 60 + 59 is 239 seconds, one short of four minutes, and must read "há 3 min":
            // minutes are cut off, not rounded. With no place known the line begins at "tentando",
            // without a leading separator.
            m.now = m.reconnectingSince->addSecs(3 * 60 + 59);
          }),
     {.statusLabel = "Reconectando…", .detailLine = "tentando há 3 min"}},
    {"disconnecting: nothing to click", state("DISCONNECTING"),
     {.dot = Palette::highlight, .statusLabel = "Desconectando…", .chooserEnabled = true, .caption = "Desconectar",
      .actionEnabled = false}},
    {"error without an error text", state("ERROR"),
     {.ring = Palette::border, .dot = Palette::danger, .statusLabel = "Falha na conexão", .actionEnabled = true,
      .errorMessage = O{}}},
    {"not running: disabled look, not dimmed", state("NOT_RUNNING"),
     {.dot = Palette::danger, .statusLabel = "Serviço parado", .entries = QList<ChooserEntry>{},
      .chooserEnabled = false, .caption = "Conectar", .captionColour = Palette::muted, .fill = Palette::surface,
      .outline = Palette::border, .actionEnabled = false, .actionOpacity = 1.0,
      .errorMessage = O{"O serviço Halvex VPN não está em execução. Reinicie o serviço ou reinstale o Halvex VPN."}}},
    {"no permission: its own label and fix, controls disabled", state("NO_PERMISSION"),
     {.dot = Palette::danger, .labelColour = Palette::text, .statusLabel = "Sem permissão", .chooserEnabled = false,
      .caption = "Conectar", .captionColour = Palette::muted, .fill = Palette::surface, .actionEnabled = false,
      .actionOpacity = 1.0,
      .errorMessage = O{"Sua conta não tem permissão para usar o serviço Halvex VPN. Peça a um administrador que "
                        "inclua sua conta no grupo halvex-vpn; não é preciso sair da sessão."},
      .errorDetails = O{}}},
    {"loading", state("LOADING"),
     {.showSetupCard = false, .ring = Palette::border, .dot = Palette::muted, .glow = kNone, .statusLabel = "Verificando…",
      .detailLine = "", .chooserEnabled = true, .caption = "Conectar", .actionEnabled = true, .actionOpacity = 1.0,
      .errorMessage = O{}}},
    {"the agent's idle state", state("READY"),
     {.dot = Palette::muted, .labelColour = Palette::text, .statusLabel = "Desconectado", .caption = "Conectar",
      .actionEnabled = true, .action = PanelState::Action::connect, .banner = O{}}},

    // Lock-down holding traffic back without a tunnel: the banner, and its way
    // out where the main button is not one already.
    {"blocking after a failed connect: banner with Desconectar",
     with(state("ERROR"), [](auto& m) { m.blocking = true, m.error = "no handshake with the gateway"; }),
     {.statusLabel = "Falha na conexão", .caption = "Conectar", .actionEnabled = true,
      .banner = O{"Internet bloqueada até a VPN conectar"}, .bannerAction = true, .errorMessage = O{H}}},
    {"blocking while wanted but idle (an agent back without resuming)",
     with(state("READY"), [](auto& m) { m.blocking = true; }),
     {.banner = O{"Internet bloqueada até a VPN conectar"}, .bannerAction = true}},
    {"blocking while connecting: Cancelar is the way out",
     with(state("CONNECTING"), [](auto& m) { m.blocking = true; }),
     {.caption = "Cancelar", .banner = O{"Internet bloqueada até a VPN conectar"}, .bannerAction = false}},
    {"blocking during a repair",
     with(state("CONNECTING"),
          [](auto& m) {
            m.blocking = true;
            // now is left invalid here, so there is no meaningful elapsed time and the row does
            // not name detailLine. It checks that the banner stands during a repair while its
            // button stays away, since the main button is already the way out.
            m.reconnectingSince = QDateTime::fromString("2026-12-15T08:03:01Z", Qt::ISODate);
          }),
     {.statusLabel = "Reconectando…", .banner = O{"Internet bloqueada até a VPN conectar"}, .bannerAction = false}},
    {"blocking after a crash: banner, nothing to click",
     with(state("NOT_RUNNING"), [](auto& m) { m.blocking = true; }),
     {.statusLabel = "Serviço parado", .actionEnabled = false, .banner = O{"Internet bloqueada até o serviço voltar"},
      .bannerAction = false}},
    {"blocking while connected: the tunnel carries everything, no banner",
     with(state("CONNECTED"), [](auto& m) { m.blocking = true; }), {.banner = O{}}},
    {"blocking while disconnecting: on its way out, no banner",
     with(state("DISCONNECTING"), [](auto& m) { m.blocking = true; }), {.banner = O{}}},
    {"state texts are case-sensitive", state("connected"),
     {.ring = Palette::border, .dot = Palette::muted, .statusLabel = "Desconectado", .caption = "Conectar"}},
    {"an unknown state text", state("WEIRD"), {.dot = Palette::muted, .statusLabel = "Desconectado"}},

    // Header.
    {"no version: title only", state("READY"), {.versionText = O{}}},
    {"version shown with a v", with(state("READY"), [](auto& m) { m.version = "0.2.0"; }), {.versionText = O{"v0.2.0"}}},

    // Detail line.
    {"detail: flag, city and address",
     with(state("CONNECTED"), [](auto& m) { m.location = "BR", m.city = "São Paulo", m.publicIp = "203.0.113.7"; }),
     {.detailLine = fl("BR") + " São Paulo · IP 203.0.113.7"}},
    {"detail: flag and address, no city",
     with(state("CONNECTED"), [](auto& m) { m.location = "JP", m.publicIp = "198.51.100.2"; }),
     {.detailLine = fl("JP") + " · IP 198.51.100.2"}},
    {"detail: address only begins with the space",
     with(state("CONNECTED"), [](auto& m) { m.publicIp = "198.51.100.2"; }), {.detailLine = " · IP 198.51.100.2"}},
    {"detail: id without a flag is dropped",
     with(state("CONNECTED"), [](auto& m) { m.location = "XX", m.city = "Frankfurt"; }), {.detailLine = "Frankfurt"}},
    {"detail: a country code outside the table gets its flag",
     with(state("CONNECTED"), [](auto& m) { m.location = "DE", m.city = "Frankfurt"; }),
     {.detailLine = fl("DE") + " Frankfurt"}},
    {"detail: long city and IPv6 kept whole",
     with(state("CONNECTED"),
          [](auto& m) { m.location = "BR", m.city = "Barra da Tijuca (Zona Oeste)", m.publicIp = "2001:db8:77:f::1"; }),
     {.detailLine = fl("BR") + " Barra da Tijuca (Zona Oeste) · IP 2001:db8:77:f::1"}},
    {"detail: connected with nothing", state("CONNECTED"), {.detailLine = ""}},
    {"detail: over TCP says so last",
     with(state("CONNECTED"), [](auto& m) { m.location = "BR", m.city = "São Paulo", m.publicIp = "203.0.113.7", m.transport = "tcp"; }),
     {.detailLine = fl("BR") + " São Paulo · IP 203.0.113.7 · rede restrita: usando TCP"}},
    {"detail: an unknown transport is not shown",
     with(state("CONNECTED"), [](auto& m) { m.publicIp = "203.0.113.7", m.transport = "quic"; }),
     {.detailLine = " · IP 203.0.113.7"}},
    {"detail: empty when not connected",
     with(state("CONNECTING"), [](auto& m) { m.location = "BR", m.city = "São Paulo", m.publicIp = "203.0.113.7"; }),
     {.detailLine = ""}},

    // Location chooser.
    {"chooser: no list, no location", state("READY"), {.entries = QList<ChooserEntry>{}, .chooserValue = "US"}},
    {"chooser: no list, location BR", with(state("READY"), [](auto& m) { m.location = "BR"; }),
     {.entries = QList<ChooserEntry>{{fl("BR") + " BR", "BR"}}, .chooserValue = "BR"}},
    {"chooser: no list, location without a flag", with(state("READY"), [](auto& m) { m.location = "XX"; }),
     {.entries = QList<ChooserEntry>{{" XX", "XX"}}, .chooserValue = "XX"}},
    {"chooser: the list in order, names, no stand-alone row",
     with(state("CONNECTED"), [](auto& m) { m.location = "JP", m.locations = kList; }),
     {.entries = QList<ChooserEntry>{{fl("BR") + " São Paulo", "BR"}, {fl("DE") + " Frankfurt", "DE"},
                                     {fl("UK") + " London", "UK"}},
      .chooserValue = "JP", .chooserEnabled = true, .chooserPlaceholder = "Escolha uma localização"}},
    {"chooser: a listed id without a flag is one space off",
     with(state("READY"), [](auto& m) { m.locations = {{"us-east", "United States", "Virginia"}}; }),
     {.entries = QList<ChooserEntry>{{" Virginia", "us-east"}}}},
    {"chooser: nothing to offer reads so", state("NOT_RUNNING"),
     {.entries = QList<ChooserEntry>{}, .chooserPlaceholder = "Nenhuma localização"}},
    {"chooser: list without a location reads US", with(state("READY"), [](auto& m) { m.locations = kList; }),
     {.chooserValue = "US"}},

    // Busy.
    {"busy while connected: disabled and dimmed",
     with(state("CONNECTED"), [](auto& m) { m.busy = true; }),
     {.chooserEnabled = false, .caption = "Desconectar", .actionEnabled = false, .actionOpacity = 0.6}},
    {"busy while idle", with(state("READY"), [](auto& m) { m.busy = true; }),
     {.chooserEnabled = false, .caption = "Conectar", .actionEnabled = false, .actionOpacity = 0.6}},

    // Error message.
    {"error: handshake in any case", with(state("ERROR"), [](auto& m) { m.error = "no HandShake with the gateway"; }),
     {.errorMessage = O{H}}},
    {"error: unreachable in any case",
     with(state("ERROR"), [](auto& m) { m.error = "control plane UNREACHABLE: timeout"; }),
     {.errorMessage = O{"O serviço do Halvex não respondeu. Tente de novo em instantes."}}},
    {"error: both words: the handshake message",
     with(state("ERROR"), [](auto& m) { m.error = "unreachable gateway, no handshake"; }),
     {.errorMessage = O{H}}},
    {"error: texts of unknown families unchanged, no details",
     with(state("ERROR"), [](auto& m) { m.error = "out of memory"; }),
     {.errorMessage = O{"out of memory"}, .errorDetails = O{}}},
    {"error: translated texts keep the agent's words as details",
     with(state("ERROR"), [](auto& m) { m.error = "control plane POST /api/v1/peers: 402 payment required"; }),
     {.errorMessage = O{"O Halvex recusou a conexão. Verifique sua assinatura."},
      .errorDetails = O{"control plane POST /api/v1/peers: 402 payment required"}}},
    {"error: no details outside ERROR", with(state("READY"), [](auto& m) { m.error = "lockdown: nft failed"; }),
     {.errorMessage = O{}, .errorDetails = O{}}},
    {"error: only in ERROR", with(state("READY"), [](auto& m) { m.error = "no handshake"; }), {.errorMessage = O{}}},

    // Setup card.
    {"needs setup (Linux)", with(state("READY"), [](auto& m) { m.install = InstallStatus::needsSetup; }),
     {.showSetupCard = true, .symbol = SetupSymbol::lockShield, .setupTitle = "Concluir instalação",
      .setupExplanation = kNeedsSetupLinux, .setupCaption = "Instalar serviço", .setupEnabled = true,
      .setupOpacity = 1.0, .installError = O{}}},
    {"needs setup (macOS)", with(state("READY"), [](auto& m) { m.install = InstallStatus::needsSetup; }),
     {.showSetupCard = true, .setupTitle = "Concluir instalação", .setupExplanation = kNeedsSetupMac,
      .setupCaption = "Instalar serviço"},
     Platform::macOS},
    {"needs setup, busy",
     with(state("READY"), [](auto& m) { m.install = InstallStatus::needsSetup, m.busy = true; }),
     {.showSetupCard = true, .setupCaption = "Instalando…", .setupEnabled = false, .setupOpacity = 0.6}},
    {"needs setup with an install error",
     with(state("NOT_RUNNING"),
          [](auto& m) { m.install = InstallStatus::needsSetup, m.installError = "setup.sh: no systemd"; }),
     {.showSetupCard = true, .setupEnabled = true, .installError = O{"setup.sh: no systemd"}}},
    {"move (macOS)", with(state("READY"), [](auto& m) { m.install = InstallStatus::moveToApplications; }),
     {.showSetupCard = true, .symbol = SetupSymbol::folder, .setupTitle = "Mova para Aplicativos",
      .setupExplanation = "O Halvex VPN precisa estar na pasta Aplicativos para funcionar.",
      .setupCaption = "Mover para Aplicativos"},
     Platform::macOS},
    {"move (Linux)", with(state("READY"), [](auto& m) { m.install = InstallStatus::moveToApplications; }),
     {.showSetupCard = true, .symbol = SetupSymbol::folder, .setupTitle = "Mova para /opt",
      .setupExplanation = "O Halvex VPN precisa estar na pasta /opt/halvex-vpn para funcionar.",
      .setupCaption = "Mover para /opt"}},
    {"move, busy", with(state("READY"), [](auto& m) { m.install = InstallStatus::moveToApplications, m.busy = true; }),
     {.symbol = SetupSymbol::folder, .setupCaption = "Instalando…", .setupEnabled = false, .setupOpacity = 0.6}},
};

// Carries no state of its own; it ties the Row parameter to the test, so that each row runs and is
// reported as a separate test.
class Derivation : public testing::TestWithParam<Row> {};

// Both arguments deduce T and have to agree on it. For a plain field T is QString or bool; for a
// field that may be absent T is std::optional<QString>, which is why Expect wraps those twice.
// EXPECT_EQ does not stop the test, so one run lists all columns of a row that differ.
template <class T>
void expectColumn(const char* column, const std::optional<T>& want, const T& got) {
  // Looks at the outer optional alone. With .banner = O{} it holds a value, so the comparison runs
  // and requires the panel's banner to be absent.
  if (want) {
    EXPECT_EQ(got, *want) << column;
  }
}
// Compares the packed 8-bit channels instead of the QColor objects, whose equality also covers the
// colour model and the 16-bit components. A glow of 0.35 becomes alpha 89 of 255, and it matches
// another way of writing the same colour that ends in the same 89.
void expectColour(const char* column, const std::optional<QColor>& want, const QColor& got) {
  if (want) {
    // HexArgb puts the alpha in the printed name; without it a glow with the right hue and the
    // wrong transparency would look correct in the failure.
    EXPECT_EQ(got.rgba(), want->rgba()) << column << ": got " << got.name(QColor::HexArgb).toStdString();
  }
}

TEST_P(Derivation, Row) {
  const Row& row = GetParam();
  // The row's platform is passed explicitly; leaving it out would fall back to the system the test
  // is built for and break the rows of the other one.
  const PanelState p = derivePanel(row.model, row.platform);
  const Expect& w = row.want;
  // From here on one line per column of Expect. A field added there has no effect until it gets
  // its line here: rows could name it and would pass without a comparison.
  expectColumn("showSetupCard", w.showSetupCard, p.showSetupCard);
  expectColumn("versionText", w.versionText, p.versionText);
  expectColour("ring", w.ring, p.ringColour);
  expectColour("dot", w.dot, p.dotColour);
  expectColour("glow", w.glow, p.glowColour);
  expectColour("labelColour", w.labelColour, p.statusLabelColour);
  expectColumn("statusLabel", w.statusLabel, p.statusLabel);
  expectColumn("detailLine", w.detailLine, p.detailLine);
  expectColumn("entries", w.entries, p.chooserEntries);
  expectColumn("chooserValue", w.chooserValue, p.chooserValue);
  // Enabled does not depend on having entries: the loading row has none and still wants true. The
  // rows want false while busy, with the service stopped and without permission.
  expectColumn("chooserEnabled", w.chooserEnabled, p.chooserEnabled);
  expectColumn("chooserPlaceholder", w.chooserPlaceholder, p.chooserPlaceholder);
  expectColumn("caption", w.caption, p.actionCaption);
  expectColour("captionColour", w.captionColour, p.actionCaptionColour);
  expectColour("fill", w.fill, p.actionFill);
  expectColour("outline", w.outline, p.actionOutline);
  expectColumn("actionEnabled", w.actionEnabled, p.actionEnabled);
  // An exact comparison of floating-point values, so derivePanel has to yield precisely 1.0 or
  // 0.6. Dimming is tied to busy and not to being disabled: the stopped service wants a disabled
  // button at 1.0, and a pending connect shown as Cancelar wants 1.0 as well.
  expectColumn("actionOpacity", w.actionOpacity, p.actionOpacity);
  expectColumn("action", w.action, p.action);
  expectColumn("banner", w.banner, p.banner);
  // Separate from the banner text because a banner may come without its button: while connecting,
  // the main button already offers Cancelar, and with the service stopped the agent cannot take a
  // request.
  expectColumn("bannerAction", w.bannerAction, p.bannerAction);
  expectColumn("errorMessage", w.errorMessage, p.errorMessage);
  // Wanted only where the message was translated. "out of memory" passes through unchanged and
  // must leave the details absent, while the 402 text is replaced and must be kept here word for
  // word.
  expectColumn("errorDetails", w.errorDetails, p.errorDetails);
  expectColumn("symbol", w.symbol, p.setupSymbol);
  expectColumn("setupTitle", w.setupTitle, p.setupTitle);
  expectColumn("setupExplanation", w.setupExplanation, p.setupExplanation);
  expectColumn("setupCaption", w.setupCaption, p.setupCaption);
  expectColumn("setupEnabled", w.setupEnabled, p.setupEnabled);
  expectColumn("setupOpacity", w.setupOpacity, p.setupOpacity);
  expectColumn("installError", w.installError, p.installError);
}

// GoogleTest accepts only letters, digits and underscores in a parameter name and needs each to be
// unique. Other characters become "_", and the index in front keeps two names apart that end up
// alike: the second row turns into "1_connecting__Cancelar_is_the_way_out". Inserting a row shifts
// the numbers of those after it.
std::string rowName(const testing::TestParamInfo<Row>& info) {
  std::string name;
  // The cast matters because std::isalnum is undefined for negative values other than EOF, and
  // char may be signed, so a byte of a non-ASCII character could be negative.
  for (const char* c = info.param.name; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return std::to_string(info.index) + "_" + name;
}

// Gives test names such as PanelRules/Derivation.Row/0_connected, which is what a filter on the
// command line has to match.
INSTANTIATE_TEST_SUITE_P(PanelRules, Derivation, testing::ValuesIn(kRows), rowName);

// The agent's error families, each in plain Portuguese; the two first rules
// win over every family (a lost connection without a handshake is a UDP matter).
TEST(ErrorTranslation, Families) {
  // Each agent text is compared with the complete message shown. The rows also fix precedence:
  // "connection lost and could not be restored" followed by a handshake failure or a silent
  // gateway gets the message of that cause, and the general "caiu" text remains for other endings
  // such as the bind failure. In the lock-down refusals the group name is carried over from the
  // agent's text, once halvex-vpn and once admin.
  const struct {
    const char* agent;
    const char* shown;
  } rows[] = {
      {"no handshake with the gateway (UDP 51820 blocked on this network?)", kHandshake},
      {"connection lost and could not be restored: no handshake with the gateway (UDP 51820 blocked on this network?)",
       kHandshake},
      // The relay took the connection and the gateway stayed silent: no word about this network.
      {"no handshake with the gateway: the gateway stopped answering (its TCP relay took the connection)",
       "O servidor VPN parou de responder. Tente de novo em instantes."},
      {"connection lost and could not be restored: the gateway stopped answering",
       "O servidor VPN parou de responder. Tente de novo em instantes."},
      // The computer is offline when no name can be found; anything else on
      // the way to the control plane is the Halvex service not answering.
      {"control plane unreachable: POST \"https://api.example/api/v1/peers\": Could not resolve host: api.example",
       "Sem conexão com a internet. Verifique sua rede."},
      {"control plane unreachable: POST \"https://api.example/api/v1/peers\": Failed to connect to api.example port "
       "443 after 0 ms: Couldn't connect to server",
       "O serviço do Halvex não respondeu. Tente de novo em instantes."},
      {"control plane unreachable: POST \"https://api.example/\": deadline exceeded",
       "O serviço do Halvex não respondeu. Tente de novo em instantes."},
      {"control plane POST /api/v1/peers: 401 bad access code",
       "O Halvex recusou o acesso deste dispositivo. Fale com o suporte."},
      {"control plane POST /api/v1/peers: 403 forbidden", "O Halvex recusou o acesso deste dispositivo. Fale com o suporte."},
      {"control plane POST /api/v1/peers: 402 payment required", "O Halvex recusou a conexão. Verifique sua assinatura."},
      {"control plane POST /api/v1/peers: 404 unknown location", "Localização desconhecida. Escolha uma localização da lista."},
      {"control plane GET /api/v1/locations: 429 slow down", "Muitas tentativas seguidas. Aguarde um pouco e tente de novo."},
      {"control plane POST /api/v1/peers: 503 maintenance",
       "O serviço do Halvex está com problemas. Tente de novo em instantes."},
      {"control plane sent an invalid address \"x\": not an address",
       "O Halvex deu uma resposta inesperada. Tente de novo em instantes."},
      {"unknown location", "Localização desconhecida. Escolha uma localização da lista."},
      {"invalid location", "Localização desconhecida. Escolha uma localização da lista."},
      {"lockdown: nft: exit status 1", "Não foi possível ligar ou desligar o bloqueio de tráfego fora da VPN."},
      {"lockdown: only root, members of the group halvex-vpn or the account that switched it on may switch it off",
       "Só o administrador (root), membros do grupo halvex-vpn ou a conta que ligou o bloqueio podem desligá-lo."},
      {"lockdown: only root, members of the group admin or the account that switched it on may switch it off",
       "Só o administrador (root), membros do grupo admin ou a conta que ligou o bloqueio podem desligá-lo."},
      {"device key: open /var/lib/halvex-vpn/key: permission", "Não foi possível usar a chave deste dispositivo. Reinstale o serviço."},
      {"permission denied: uid 1234 may not use this service", "Sua conta não tem permissão para usar o serviço Halvex VPN."},
      {"config is missing controlPlaneUrl or accessCode", "A configuração do serviço está incompleta. Reinstale o Halvex VPN."},
      {"connection lost and could not be restored: bind to eth0: gone", "A conexão VPN caiu e não pôde ser restabelecida."},
      {"tunnel support is not available", "O sistema não permitiu criar o túnel VPN. Reinicie o serviço ou o computador."},
      {"route guard: set fwmark: operation not permitted",
       "O sistema não permitiu criar o túnel VPN. Reinicie o serviço ou o computador."},
      {"canceled: a disconnect was requested", "Conexão cancelada."},
      {"something new", "something new"},
  };
  // Both columns are decoded as UTF-8, since the shown texts contain accents. The agent's text
  // labels a failure, as these rows have no name.
  for (const auto& r : rows) EXPECT_EQ(translateError(QString::fromUtf8(r.agent)), QString::fromUtf8(r.shown)) << r.agent;
}

// No text the app shows names a port: the agent's words stay in the details.
TEST(ErrorTranslation, NoPortNumbers) {
  // Both inputs contain a port, 51820 and 8443, and fall into different families, so the check
  // covers two separate messages. A family that quoted the agent's text would let the number
  // through.
  for (const char* agent : {"no handshake with the gateway (UDP 51820 blocked on this network?)",
                            "control plane unreachable: POST \"https://h:8443/\": Could not resolve host: h"}) {
    const QString shown = translateError(QString::fromUtf8(agent));
    // The pattern looks for two or more digits in a row, so a single digit in a message would
    // still pass.
    EXPECT_FALSE(shown.contains(QRegularExpression(QStringLiteral("\\d{2,}")))) << shown.toStdString();
  }
}

TEST(ElapsedText, Units) {
  // A fixed moment in UTC, so neither the real clock nor the local time zone affects the results.
  const QDateTime t0 = QDateTime::fromString("2026-12-15T08:00:00Z", Qt::ISODate);
  const struct {
    // Offset of now from the start, chosen around the unit changes: 59 stays in seconds and 60
    // becomes "1 min"; 3599 is still "59 min" and 3600 becomes "1 h" with no zero minutes; 3900
    // gives "1 h 5 min".
    qint64 secs;
    const char* text;
  } rows[] = {{0, "há 0 s"},      {25, "há 25 s"},      {59, "há 59 s"},          {60, "há 1 min"},
              {3599, "há 59 min"}, {3600, "há 1 h"},     {3600 + 5 * 60, "há 1 h 5 min"},
              // A clock that went back shows no negative time.
              {-30, "há 0 s"}};
  for (const auto& r : rows) EXPECT_EQ(elapsedText(t0, t0.addSecs(r.secs)), QString::fromUtf8(r.text)) << r.secs;
}

// The tray: its icon, tooltip, status line, main action and settings entries.
TEST(TrayDerivation, Rows) {
  using K = TrayIconKind;
  // Used by the reconnecting row, whose lambda captures it by reference. That row leaves now
  // unset, because the tray's status line names the place and not the elapsed time.
  const QDateTime since = QDateTime::fromString("2026-12-15T08:03:01Z", Qt::ISODate);
  // The plain captions of the three settings. The table at the end of this test expects them as
  // they are for a known value and with " (indisponível)" appended for an unknown one.
  const QString lockdown = "Bloquear tráfego fora da VPN";
  const QString resume = "Reconectar automaticamente ao ligar o computador";
  const QString lan = "Permitir rede local";
  const struct {
    const char* name;
    ModelSnapshot model;
    // The busy icon follows the CONNECTING state, with or without a repair, and not the end of a
    // tunnel: the disconnecting row wants the idle icon.
    K icon;
    // The tooltip is the status line behind "Halvex VPN: ", with the block's text on a second line
    // when traffic is held back. The place is expected when connected, where the listed name
    // stands in for a missing city, and during a repair; a plain connecting row with a location
    // wants none.
    QString statusLine, toolTip, caption;
    // Disabled with the service stopped, while disconnecting and when the service still has to be
    // installed. The connecting row is busy and must stay enabled, as its action is Cancelar.
    bool actionEnabled;
  } rows[] = {
      {"connected names the city",
       with(state("CONNECTED"), [](auto& m) { m.location = "DE", m.city = "Frankfurt", m.locations = kList; }),
       K::connected, "Conectado · Frankfurt", "Halvex VPN: Conectado · Frankfurt", "Desconectar", true},
      {"connected without a city: the listed name",
       with(state("CONNECTED"), [](auto& m) { m.location = "UK", m.locations = kList; }), K::connected,
       "Conectado · London", "Halvex VPN: Conectado · London", "Desconectar", true},
      {"reconnecting keeps the place; amber icon",
       with(state("CONNECTING"), [&](auto& m) { m.location = "DE", m.city = "Frankfurt", m.reconnectingSince = since; }),
       K::busy, "Reconectando… · Frankfurt", "Halvex VPN: Reconectando… · Frankfurt", "Cancelar", true},
      {"connecting: amber icon, Cancelar", with(state("CONNECTING"), [](auto& m) { m.location = "DE", m.busy = true; }),
       K::busy, "Conectando…", "Halvex VPN: Conectando…", "Cancelar", true},
      {"idle", state("READY"), K::idle, "Desconectado", "Halvex VPN: Desconectado", "Conectar", true},
      {"failed under lock-down: the block in the tooltip",
       with(state("ERROR"), [](auto& m) { m.blocking = true; }), K::idle, "Falha na conexão",
       "Halvex VPN: Falha na conexão\nInternet bloqueada até a VPN conectar", "Conectar", true},
      {"service stopped", state("NOT_RUNNING"), K::idle, "Serviço parado", "Halvex VPN: Serviço parado", "Conectar",
       false},
      {"disconnecting", state("DISCONNECTING"), K::idle, "Desconectando…", "Halvex VPN: Desconectando…",
       "Desconectar", false},
      {"not installed: nothing to connect", with(state("READY"), [](auto& m) { m.install = InstallStatus::needsSetup; }),
       K::idle, "Desconectado", "Halvex VPN: Desconectado", "Conectar", false},
  };
  for (const auto& r : rows) {
    const TrayState t = deriveTray(r.model);
    EXPECT_EQ(t.icon, r.icon) << r.name;
    EXPECT_EQ(t.statusLine, r.statusLine) << r.name;
    EXPECT_EQ(t.toolTip, r.toolTip) << r.name;
    EXPECT_EQ(t.actionCaption, r.caption) << r.name;
    EXPECT_EQ(t.actionEnabled, r.actionEnabled) << r.name;
    // The same text is required in every row, so the explanation must not vary with the state.
    EXPECT_EQ(t.lockdownToolTip, "Enquanto a VPN estiver ligada, nada sai fora dela, nem se ela cair") << r.name;
    EXPECT_EQ(t.lanToolTip, "Impressoras, NAS e TVs da sua rede continuam acessíveis, mesmo com o bloqueio ligado.")
        << r.name;
  }

  // A setting the app cannot read is never shown as off.
  using S = TrayState::Setting;
  const struct {
    const char* name;
    // One value is written into all three settings, so a row shows how they differ for the same
    // input. nullopt means the app does not know the setting.
    std::optional<bool> value;
    bool blocking;
    // The members of Setting in order: text, checkable, checked, enabled. A known value is
    // checkable and enabled; an unknown one is neither and gets the suffix. With the block
    // standing, an unknown lock-down keeps its plain text and its tick but cannot be changed.
    S lockdown, resume, lan;
  } settings[] = {
      {"known on", true, false, {lockdown, true, true, true}, {resume, true, true, true}, {lan, true, true, true}},
      {"known off", false, false, {lockdown, true, false, true}, {resume, true, false, true}, {lan, true, false, true}},
      {"unknown", std::nullopt, false, {lockdown + " (indisponível)", false, false, false},
       {resume + " (indisponível)", false, false, false}, {lan + " (indisponível)", false, false, false}},
      // The block's record says nothing of the local network: not guessed.
      {"unknown while the block's record stands: lock-down shown on",
       std::nullopt, true, {lockdown, true, true, false}, {resume + " (indisponível)", false, false, false},
       {lan + " (indisponível)", false, false, false}},
  };
  for (const auto& r : settings) {
    // The stopped service is used for every row, including those that want enabled entries: what
    // enables a setting is that its value is known, not that the agent is running.
    ModelSnapshot m = state("NOT_RUNNING");
    // Assigns from right to left, copying an absent value as absent, so the unknown rows leave all
    // three settings without a value.
    m.lockdown = m.resume = m.lan = r.value;
    m.blocking = r.blocking;
    const TrayState t = deriveTray(m);
    // Setting's own equality compares the text and the three flags at once. There is no PrintTo
    // for it here, so the row name in the message is what tells which case failed.
    EXPECT_EQ(t.lockdown, r.lockdown) << r.name;
    EXPECT_EQ(t.resume, r.resume) << r.name;
    EXPECT_EQ(t.lan, r.lan) << r.name;
  }
}

}  // namespace
}  // namespace halvex::interface
