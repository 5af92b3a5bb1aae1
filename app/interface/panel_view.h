#pragma once
// The dark 320-point panel. It keeps nothing of its own: apply() shows a
// PanelState, and every user action leaves as a signal for whoever binds the
// panel to the model.
#include <QFontMetrics>
#include <QWidget>

#include "interface/panel_state.h"

class QApplication;
class QComboBox;
class QLabel;

namespace halvex::interface {

class FilledButton;
class Indicator;
class NoticeBox;
class SetupIcon;

class PanelView : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 320;

  explicit PanelView(QWidget* parent = nullptr, Qt::WindowFlags flags = {});
  void apply(const PanelState& state);
  const PanelState& shown() const { return state_; }

  // The parts, for tests and for hosts that place the panel.
  FilledButton* actionButton() const { return action_; }
  FilledButton* setupButton() const { return setup_; }
  QComboBox* chooser() const { return chooser_; }
  Indicator* indicator() const { return indicator_; }
  QLabel* errorLine() const { return error_; }
  NoticeBox* banner() const { return banner_; }
  QLabel* bannerText() const { return bannerText_; }
  FilledButton* bannerButton() const { return bannerButton_; }
  QLabel* versionLabel() const { return version_; }
  QLabel* detailLabel() const { return detail_; }

 signals:
  void toggleRequested();
  // The banner's Desconectar: lock-down's block released.
  void stopRequested();
  void locationChosen(const QString& id);
  void setupRequested();
  void moveRequested();
  void openHalvexRequested();
  void quitRequested();

 private:
  QWidget* buildHeader();
  QWidget* buildMain();
  QWidget* buildSetupCard();
  QWidget* buildFooter();
  void fitHeight();

  PanelState state_;
  QLabel* title_ = nullptr;
  QLabel* version_ = nullptr;
  QWidget* main_ = nullptr;
  QWidget* card_ = nullptr;
  Indicator* indicator_ = nullptr;
  QLabel* statusLabel_ = nullptr;
  QLabel* detail_ = nullptr;
  QComboBox* chooser_ = nullptr;
  FilledButton* action_ = nullptr;
  QLabel* error_ = nullptr;
  NoticeBox* banner_ = nullptr;
  QLabel* bannerText_ = nullptr;
  FilledButton* bannerButton_ = nullptr;
  SetupIcon* setupIcon_ = nullptr;
  QLabel* setupTitle_ = nullptr;
  QLabel* setupText_ = nullptr;
  FilledButton* setup_ = nullptr;
  QLabel* installError_ = nullptr;
};

// The text in lines no wider than width, broken at spaces only (a word wider
// than that keeps a line of its own).
QString wrapAtSpaces(const QString& text, const QFontMetrics& metrics, int width);
// The detail line with its " · IP address" part kept together.
QString unbrokenAddress(const QString& detail);

// The app-wide look: Fusion with the panel's dark colours, so the chooser's
// pop-up list and every other toolkit part stay dark whatever the desktop uses.
void useDarkStyle(QApplication& app);

}  // namespace halvex::interface
