// The panel's widgets on the offscreen platform: one picture per main state,
// kept in the build tree, and the pixels that carry the rules checked.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QSignalSpy>
#include <QTest>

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

TEST(TrayIcons, ConnectedIconDiffers) {
  const QImage off = shieldIcon(false).pixmap(22, 22).toImage();
  const QImage on = shieldIcon(true).pixmap(22, 22).toImage();
  ASSERT_FALSE(off.isNull());
  EXPECT_NE(off, on);
  // The connected shield is filled with the accent colour in its middle.
  EXPECT_TRUE(near(on.pixelColor(11, 8), Palette::primary));
  EXPECT_TRUE(near(off.pixelColor(11, 8), Palette::surface));
  EXPECT_EQ(off.pixelColor(0, 0).alpha(), 0);
  ASSERT_TRUE(QDir().mkpath(HALVEX_SHOT_DIR));
  shieldIcon(false).pixmap(64, 64).save(HALVEX_SHOT_DIR "/tray-shield.png");
  shieldIcon(true).pixmap(64, 64).save(HALVEX_SHOT_DIR "/tray-shield-connected.png");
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
