// The panel's widgets on the offscreen platform: one picture per main state,
// kept in the build tree, and the pixels that carry the rules checked.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <QTextLayout>
#include <QToolTip>

#include "interface/drawing.h"
#include "interface/flags.h"
#include "interface/palette.h"
#include "interface/panel_view.h"
#include "interface/tray_icons.h"

namespace halvex::interface {
namespace {

std::string hex(const QColor& c) { return c.name().toStdString(); }

QColor blend(const QColor& over, const QColor& under, qreal opacity) {
  auto mix = [&](int a, int b) { return qRound(a * opacity + b * (1 - opacity)); };
  return QColor(mix(over.red(), under.red()), mix(over.green(), under.green()), mix(over.blue(), under.blue()));
}

// Colours within 2 steps per channel (rounding of blending and antialiasing).
::testing::AssertionResult near(const QColor& got, const QColor& want) {
  if (std::abs(got.red() - want.red()) <= 2 && std::abs(got.green() - want.green()) <= 2 &&
      std::abs(got.blue() - want.blue()) <= 2) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "got " << got.name().toStdString() << ", want " << want.name().toStdString();
}

ModelSnapshot ready() {
  ModelSnapshot m;
  m.state = "READY";
  m.version = "0.2.0";
  m.location = "BR";
  m.locations = {{"BR", "Brazil", "São Paulo"}, {"US", "United States", "New York"}, {"UK", "United Kingdom", "London"}};
  return m;
}

// A label's text as a reader sees it: no joiners, plain spaces.
QString readable(QString text) {
  text.replace(QChar(0x00A0), QLatin1Char(' '));
  text.replace(QLatin1Char('\n'), QLatin1Char(' '));
  return text;
}

// The lines a wrapping label lays its text out in, at its present width.
QStringList lines(const QLabel* l) {
  QString text = l->text();
  text.replace(QLatin1Char('\n'), QChar::LineSeparator);
  QTextLayout layout(text, l->font());
  QTextOption option(l->alignment());
  option.setWrapMode(QTextOption::WordWrap);
  layout.setTextOption(option);
  layout.beginLayout();
  QStringList out;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(l->contentsRect().width());
    out << readable(text.mid(line.textStart(), line.textLength()).remove(QChar::LineSeparator)).trimmed();
  }
  layout.endLayout();
  return out;
}

struct Shot {
  const char* file;
  ModelSnapshot model;
};
void PrintTo(const Shot& s, std::ostream* os) { *os << s.file; }

ModelSnapshot with(ModelSnapshot m, auto&& change) {
  change(m);
  return m;
}

const Shot kShots[] = {
    {"loading", ModelSnapshot{}},
    {"ready", ready()},
    {"connecting", with(ready(), [](auto& m) { m.state = "CONNECTING", m.busy = true; })},
    {"connected", with(ready(), [](auto& m) { m.state = "CONNECTED", m.city = "São Paulo", m.publicIp = "203.0.113.7"; })},
    {"connected-busy", with(ready(), [](auto& m) { m.state = "CONNECTED", m.busy = true; })},
    {"error-handshake", with(ready(), [](auto& m) { m.state = "ERROR", m.error = "no handshake with the gateway"; })},
    {"error-unreachable",
     with(ready(), [](auto& m) { m.state = "ERROR", m.error = "control plane unreachable: timeout"; })},
    {"error-other", with(ready(), [](auto& m) { m.state = "ERROR", m.error = "device key: unreadable file"; })},
    {"not-running", with(ready(), [](auto& m) { m.state = "NOT_RUNNING"; })},
    {"setup", with(ModelSnapshot{}, [](auto& m) { m.state = "NOT_RUNNING", m.install = InstallStatus::needsSetup; })},
    {"setup-busy", with(ModelSnapshot{}, [](auto& m) { m.install = InstallStatus::needsSetup, m.busy = true; })},
    {"setup-failed",
     with(ModelSnapshot{},
          [](auto& m) { m.install = InstallStatus::needsSetup, m.installError = "Não foi possível instalar o serviço."; })},
    {"move", with(ModelSnapshot{}, [](auto& m) { m.install = InstallStatus::moveToApplications; })},
    {"move-busy", with(ModelSnapshot{}, [](auto& m) { m.install = InstallStatus::moveToApplications, m.busy = true; })},
    {"not-running-fresh", with(ModelSnapshot{}, [](auto& m) { m.state = "NOT_RUNNING"; })},
    {"no-permission", with(ModelSnapshot{}, [](auto& m) { m.state = "NO_PERMISSION"; })},
    {"long-city-ipv6", with(ready(), [](auto& m) {
       m.state = "CONNECTED", m.city = "Barra da Tijuca (Zona Oeste)", m.publicIp = "2001:db8:77:f:1234:5678:9abc:def0";
       m.version = "0.2.1~rc3+git20261215.677045e.dirty-build";
     })},
    {"flag-de", with(ready(), [](auto& m) {
       m.state = "CONNECTED", m.location = "DE", m.city = "Frankfurt", m.publicIp = "198.51.100.9";
       m.locations.append({"DE", "Germany", "Frankfurt"});
     })},
    {"error-translated",
     with(ready(), [](auto& m) { m.state = "ERROR", m.error = "control plane POST /api/v1/peers: 402 payment required"; })},
    {"reconnecting", with(ready(), [](auto& m) {
       m.state = "CONNECTING", m.location = "DE", m.city = "Frankfurt", m.publicIp = "198.51.100.9";
       m.reconnectingSince = QDateTime::fromString("2026-12-15T08:03:01Z", Qt::ISODate);
       m.now = m.reconnectingSince->addSecs(25);
     })},
    {"connected-tcp", with(ready(), [](auto& m) {
       m.state = "CONNECTED", m.city = "São Paulo", m.publicIp = "203.0.113.7", m.transport = "tcp";
     })},
    {"blocking-error", with(ready(), [](auto& m) {
       m.state = "ERROR", m.blocking = true, m.error = "no handshake with the gateway (UDP 51820 blocked on this network?)";
     })},
    {"blocking-connecting", with(ready(), [](auto& m) { m.state = "CONNECTING", m.blocking = true; })},
    {"blocking-not-running", with(ready(), [](auto& m) { m.state = "NOT_RUNNING", m.blocking = true; })},
};

class PanelPicture : public ::testing::TestWithParam<Shot> {};

TEST_P(PanelPicture, DrawsTheRules) {
  const Shot& shot = GetParam();
  const PanelState s = derivePanel(shot.model);
  PanelView panel;
  panel.apply(s);
  panel.show();
  const QImage img = panel.grab().toImage();
  ASSERT_TRUE(QDir().mkpath(HALVEX_SHOT_DIR));
  ASSERT_TRUE(img.save(QStringLiteral(HALVEX_SHOT_DIR "/%1.png").arg(shot.file)));

  EXPECT_EQ(panel.width(), 320);
  EXPECT_EQ(img.width(), 320);
  // Background under the header's left padding and below the footer's links.
  EXPECT_EQ(hex(img.pixelColor(4, 4)), hex(Palette::bg));
  EXPECT_EQ(hex(img.pixelColor(4, img.height() - 3)), hex(Palette::bg));

  // The texts of the state are the ones on screen, and only those.
  QStringList shown;
  for (QLabel* l : panel.findChildren<QLabel*>()) {
    if (l->isVisible() && !l->text().isEmpty()) shown << readable(l->text());
  }
  auto onScreen = [&](const QString& t) { return shown.contains(t); };
  // A long version is cut on screen, whole in its tooltip.
  const bool versionShown = onScreen(s.versionText.value_or("-")) ||
                            (s.versionText && panel.versionLabel()->toolTip() == *s.versionText);
  EXPECT_EQ(versionShown, s.versionText.has_value());
  if (s.showSetupCard) {
    EXPECT_TRUE(onScreen(s.setupTitle));
    EXPECT_TRUE(onScreen(s.setupExplanation));
    EXPECT_EQ(onScreen(s.installError.value_or("-")), s.installError.has_value());
    EXPECT_FALSE(onScreen(s.statusLabel));
  } else {
    EXPECT_TRUE(onScreen(s.statusLabel));
    EXPECT_EQ(onScreen(s.detailLine), !s.detailLine.isEmpty());
    EXPECT_EQ(onScreen(s.errorMessage.value_or("-")), s.errorMessage.has_value());
    EXPECT_EQ(onScreen(s.banner.value_or("-")), s.banner.has_value());
    EXPECT_EQ(panel.bannerButton()->isVisible(), s.banner && s.bannerAction);
    EXPECT_EQ(panel.actionButton()->text(), s.actionCaption);
  }

  if (s.showSetupCard) {
    EXPECT_FALSE(panel.actionButton()->isVisible());
    FilledButton* b = panel.setupButton();
    ASSERT_TRUE(b->isVisible());
    EXPECT_EQ(b->isEnabled(), s.setupEnabled);
    EXPECT_EQ(b->text(), s.setupCaption);
    const QPoint p = b->mapTo(&panel, QPoint(6, b->height() / 2));
    EXPECT_TRUE(near(img.pixelColor(p), blend(Palette::primaryStrong, Palette::bg, s.setupOpacity)));
    return;
  }

  // The indicator: dot at the centre, ring at the disc's edge, the disc's
  // surface between them, and a glow only while connected.
  Indicator* ind = panel.indicator();
  const QPoint c = ind->mapTo(&panel, ind->rect().center() + QPoint(1, 1));
  EXPECT_EQ(hex(img.pixelColor(c)), hex(s.dotColour));
  EXPECT_TRUE(near(img.pixelColor(c.x() - 1, c.y() - Indicator::kDisc / 2), s.ringColour)) << "ring";
  EXPECT_TRUE(near(img.pixelColor(c.x() - 1, c.y() + Indicator::kDisc / 2 - 1), s.ringColour)) << "ring, bottom";
  EXPECT_EQ(hex(img.pixelColor(c.x() + 24, c.y())), hex(Palette::surface));
  const QColor outside = img.pixelColor(c.x() - 1, c.y() - Indicator::kDisc / 2 - 4);
  if (s.connected) {
    EXPECT_GT(outside.green(), Palette::bg.green() + 10) << "glow";
  } else {
    EXPECT_EQ(hex(outside), hex(Palette::bg)) << "no glow";
  }

  // The action button's fill, drawn at its opacity over the background.
  FilledButton* b = panel.actionButton();
  EXPECT_EQ(b->isEnabled(), s.actionEnabled);
  EXPECT_EQ(b->width(), 320 - 32);
  const QPoint f = b->mapTo(&panel, QPoint(6, b->height() / 2));
  EXPECT_TRUE(near(img.pixelColor(f), blend(s.actionFill, Palette::bg, s.actionOpacity))) << "button fill";
  EXPECT_EQ(panel.chooser()->isEnabled(), s.chooserEnabled);
}

std::string shotName(const ::testing::TestParamInfo<Shot>& param) {
  std::string n = param.param.file;
  std::replace(n.begin(), n.end(), '-', '_');
  return n;
}
INSTANTIATE_TEST_SUITE_P(States, PanelPicture, ::testing::ValuesIn(kShots), shotName);

TEST(PanelView, HeightFollowsContent) {
  PanelView panel;
  panel.apply(derivePanel(ready()));
  const int plain = panel.height();
  panel.apply(derivePanel(with(ready(), [](auto& m) { m.state = "NOT_RUNNING"; })));
  EXPECT_GT(panel.height(), plain) << "the error line adds height";
  panel.apply(derivePanel(ready()));
  EXPECT_EQ(panel.height(), plain);
  EXPECT_EQ(panel.width(), 320);
}

TEST(PanelView, ControlsSendTheirRequests) {
  PanelView panel;
  panel.apply(derivePanel(ready()));
  panel.show();
  QSignalSpy toggle(&panel, &PanelView::toggleRequested);
  QSignalSpy chosen(&panel, &PanelView::locationChosen);
  QTest::mouseClick(panel.actionButton(), Qt::LeftButton);
  EXPECT_EQ(toggle.count(), 1);

  // The list holds the flag and the name; choosing sends the id, and choosing
  // the location already shown sends nothing.
  QComboBox* chooser = panel.chooser();
  ASSERT_EQ(chooser->count(), 3);
  EXPECT_EQ(chooser->currentText(), *flag(u"BR") + " São Paulo");
  EXPECT_EQ(chooser->itemText(2), *flag(u"UK") + " London");
  emit chooser->activated(2);
  emit chooser->activated(0);
  ASSERT_EQ(chosen.count(), 1);
  EXPECT_EQ(chosen.at(0).at(0).toString(), "UK");

  // Disabled while busy: a click sends nothing.
  panel.apply(derivePanel(with(ready(), [](auto& m) { m.busy = true; })));
  QTest::mouseClick(panel.actionButton(), Qt::LeftButton);
  EXPECT_EQ(toggle.count(), 1);

  // ... but while that connect runs, Cancelar takes a click.
  panel.apply(derivePanel(with(ready(), [](auto& m) { m.busy = true, m.state = "CONNECTING"; })));
  QTest::mouseClick(panel.actionButton(), Qt::LeftButton);
  EXPECT_EQ(toggle.count(), 2);

  // The banner's Desconectar releases lock-down's block.
  QSignalSpy stop(&panel, &PanelView::stopRequested);
  panel.apply(derivePanel(with(ready(), [](auto& m) { m.state = "ERROR", m.blocking = true; })));
  ASSERT_TRUE(panel.bannerButton()->isVisible());
  QTest::mouseClick(panel.bannerButton(), Qt::LeftButton);
  EXPECT_EQ(stop.count(), 1);
  EXPECT_EQ(toggle.count(), 2);
}

TEST(PanelView, SetupButtonInstallsOrMoves) {
  PanelView panel;
  panel.show();
  QSignalSpy setup(&panel, &PanelView::setupRequested);
  QSignalSpy move(&panel, &PanelView::moveRequested);
  panel.apply(derivePanel(with(ModelSnapshot{}, [](auto& m) { m.install = InstallStatus::needsSetup; })));
  QTest::mouseClick(panel.setupButton(), Qt::LeftButton);
  panel.apply(derivePanel(with(ModelSnapshot{}, [](auto& m) { m.install = InstallStatus::moveToApplications; })));
  QTest::mouseClick(panel.setupButton(), Qt::LeftButton);
  EXPECT_EQ(setup.count(), 1);
  EXPECT_EQ(move.count(), 1);
}

TEST(PanelView, ChooserKeepsItsListWhenOnlyTheValueChanges) {
  PanelView panel;
  panel.apply(derivePanel(ready()));
  QComboBox* chooser = panel.chooser();
  chooser->showPopup();
  ASSERT_TRUE(chooser->view()->isVisible());
  // A poll that rewrites the same list must not close an open pop-up.
  panel.apply(derivePanel(ready()));
  EXPECT_TRUE(chooser->view()->isVisible());
  chooser->hidePopup();
  panel.apply(derivePanel(with(ready(), [](auto& m) { m.location = "UK"; })));
  EXPECT_EQ(chooser->currentData().toString(), "UK");
}

// Outside texts are shown as they are: markup from the agent or the control
// plane neither loads images nor restyles the panel.
TEST(PanelView, OutsideTextIsPlain) {
  const QString markup = "<img src=\"/usr/share/pixmaps/debian-logo.png\"><b><font size=5>x</font></b>";
  PanelView panel;
  panel.apply(derivePanel(with(ready(), [&](auto& m) {
    m.state = "ERROR", m.error = markup, m.version = markup;
  })));
  panel.apply(derivePanel(with(ready(), [&](auto& m) {
    m.state = "CONNECTED", m.error = markup, m.version = markup, m.city = markup, m.publicIp = markup;
    m.installError = markup;
  })));
  int withMarkup = 0;
  for (QLabel* l : panel.findChildren<QLabel*>()) {
    if (!l->text().contains("<b>")) continue;
    ++withMarkup;
    EXPECT_EQ(l->textFormat(), Qt::PlainText) << l->text().toStdString();
  }
  EXPECT_GE(withMarkup, 2);  // detail line, install error
  panel.apply(derivePanel(with(ready(), [&](auto& m) { m.state = "ERROR", m.error = markup; })));
  EXPECT_EQ(panel.errorLine()->textFormat(), Qt::PlainText);
  EXPECT_EQ(readable(panel.errorLine()->text()), markup);
}

// Nothing is lost mid-word: a long city with an IPv6 address wraps between
// words and keeps the address whole; a long version is cut at its end with
// the whole text in its tooltip, and the title keeps its room.
TEST(PanelView, LongTextsStayWhole) {
  const QString address = "2001:db8:77:f:1234:5678:9abc:def0";
  const QString version = "0.2.1~rc3+git20261215.677045e.dirty-build";
  PanelView panel;
  panel.apply(derivePanel(with(ready(), [&](auto& m) {
    m.state = "CONNECTED", m.city = "Barra da Tijuca (Zona Oeste)", m.publicIp = address, m.version = version;
  })));
  panel.show();
  QLabel* detail = panel.detailLabel();
  EXPECT_LE(detail->width(), 320 - 32);
  const QStringList l = lines(detail);
  ASSERT_GE(l.size(), 2) << "the line wraps";
  EXPECT_TRUE(l.last().endsWith("· IP " + address)) << l.last().toStdString();
  EXPECT_LE(detail->heightForWidth(detail->width()), detail->height()) << "no line is clipped";
  for (const QString& line : l) EXPECT_LE(detail->fontMetrics().horizontalAdvance(line), detail->contentsRect().width());

  QLabel* v = panel.versionLabel();
  EXPECT_EQ(v->toolTip(), "v" + version);
  EXPECT_TRUE(v->text().endsWith(QChar(0x2026)));
  EXPECT_LE(v->geometry().right(), 320 - 16);
  EXPECT_GE(v->width(), v->sizeHint().width());
}

// The required place in the move card, and any path in an error, stays on one line.
TEST(PanelView, PathsAreNotBrokenAcrossLines) {
  PanelView panel;
  panel.apply(derivePanel(with(ModelSnapshot{}, [](auto& m) {
    m.install = InstallStatus::moveToApplications;
    m.installError = "cp: cannot create /opt/halvex-vpn/bin/halvex-vpn-app: read-only file system";
  })));
  panel.show();
  for (QLabel* l : panel.findChildren<QLabel*>()) {
    if (!l->isVisible() || !l->wordWrap() || !readable(l->text()).contains("/opt/halvex-vpn")) continue;
    const QStringList got = lines(l);
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const QString& s) { return s.contains("/opt/halvex-vpn"); }))
        << got.join(" | ").toStdString() << " width " << l->contentsRect().width();
    EXPECT_EQ(readable(l->text()).count("/opt/halvex-vpn"), got.join(' ').count("/opt/halvex-vpn"));
  }
  // Lines break at spaces only; a word wider than the room keeps its own line.
  const QFontMetrics m(panelFont(12));
  const int w = m.horizontalAdvance("abc def");
  EXPECT_EQ(wrapAtSpaces("abc def ghi", m, w), "abc def\nghi");
  EXPECT_EQ(wrapAtSpaces("ab /opt/halvex-vpn/bin q", m, w), "ab\n/opt/halvex-vpn/bin\nq");
  EXPECT_EQ(wrapAtSpaces("a\nb", m, w), "a\nb");
}

// A control that cannot be used looks and behaves so: the disabled colours,
// no pointing hand, and a chooser that says why it is empty.
TEST(PanelView, DisabledControlsLookDisabled) {
  PanelView panel;
  panel.apply(derivePanel(with(ModelSnapshot{}, [](auto& m) { m.state = "NOT_RUNNING"; })));
  panel.show();
  FilledButton* b = panel.actionButton();
  EXPECT_FALSE(b->isEnabled());
  EXPECT_NE(b->cursor().shape(), Qt::PointingHandCursor);
  const QImage img = panel.grab().toImage();
  const QPoint f = b->mapTo(&panel, QPoint(6, b->height() / 2));
  EXPECT_TRUE(near(img.pixelColor(f), Palette::surface)) << "no inviting fill";
  EXPECT_EQ(panel.chooser()->currentIndex(), -1);
  EXPECT_EQ(panel.chooser()->placeholderText(), "Nenhuma localização");

  panel.apply(derivePanel(ready()));
  EXPECT_TRUE(b->isEnabled());
  EXPECT_EQ(b->cursor().shape(), Qt::PointingHandCursor);
}

// A translated error keeps the agent's own words in its tooltip; the picture
// shows both.
TEST(PanelView, TranslatedErrorKeepsTheAgentsWords) {
  const QString agent = "control plane POST /api/v1/peers: 402 payment required";
  PanelView panel;
  panel.apply(derivePanel(with(ready(), [&](auto& m) { m.state = "ERROR", m.error = agent; })));
  panel.show();
  QLabel* e = panel.errorLine();
  EXPECT_EQ(readable(e->text()), "O Halvex recusou a conexão. Verifique sua assinatura.");
  EXPECT_EQ(e->toolTip(), "Detalhes: " + agent);

  // The tooltip as the user sees it when pointing at the error line.
  const QPoint at = e->mapToGlobal(e->rect().center());
  QToolTip::showText(at, e->toolTip(), e);
  QWidget* tip = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->inherits("QTipLabel") && w->isVisible()) tip = w;
  }
  ASSERT_NE(tip, nullptr);
  QImage img = panel.grab().toImage();
  // The panel with its tooltip under it, as wide as the tooltip needs.
  QImage canvas(std::max(img.width(), tip->width() + 8), img.height() + tip->height() + 8, QImage::Format_RGB32);
  canvas.fill(Qt::black);
  QPainter p(&canvas);
  p.drawImage(0, 0, img);
  p.drawImage(4, img.height() + 4, tip->grab().toImage());
  p.end();
  ASSERT_TRUE(QDir().mkpath(HALVEX_SHOT_DIR));
  EXPECT_TRUE(canvas.save(HALVEX_SHOT_DIR "/error-translated-details.png"));
  QToolTip::hideText();
}

TEST(TrayIcons, ThreeIconsThreeColours) {
  const QImage off = shieldIcon(TrayIconKind::idle).pixmap(22, 22).toImage();
  const QImage busy = shieldIcon(TrayIconKind::busy).pixmap(22, 22).toImage();
  const QImage on = shieldIcon(TrayIconKind::connected).pixmap(22, 22).toImage();
  ASSERT_FALSE(off.isNull());
  EXPECT_NE(off, on);
  EXPECT_NE(off, busy);
  EXPECT_NE(busy, on);
  // Each shield is filled with its state's colour in its middle.
  EXPECT_TRUE(near(on.pixelColor(11, 8), Palette::primary));
  EXPECT_TRUE(near(busy.pixelColor(11, 5), Palette::warning));
  EXPECT_TRUE(near(off.pixelColor(11, 8), Palette::surface));
  EXPECT_EQ(off.pixelColor(0, 0).alpha(), 0);
  ASSERT_TRUE(QDir().mkpath(HALVEX_SHOT_DIR));
  shieldIcon(TrayIconKind::idle).pixmap(64, 64).save(HALVEX_SHOT_DIR "/tray-shield.png");
  shieldIcon(TrayIconKind::busy).pixmap(64, 64).save(HALVEX_SHOT_DIR "/tray-shield-busy.png");
  shieldIcon(TrayIconKind::connected).pixmap(64, 64).save(HALVEX_SHOT_DIR "/tray-shield-connected.png");
}

}  // namespace
}  // namespace halvex::interface

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  halvex::interface::useDarkStyle(app);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
