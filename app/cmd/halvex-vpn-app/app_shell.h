#pragma once
// The app's two faces on the one model: the tray item with its drop-down
// panel, and the window. Both panels show the same snapshot and send the same
// requests.
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

#include "interface/panel_view.h"
#include "notifier.h"

class QAction;
class QMenu;

namespace halvex::model {
class VpnModel;
}

namespace halvex::app {

class AppShell : public QObject {
  Q_OBJECT

 public:
  explicit AppShell(model::VpnModel& model, QObject* parent = nullptr);
  ~AppShell() override;

  // The tray item's context menu (for tests).
  QMenu* menu() const { return menu_; }
  const QSystemTrayIcon& tray() const { return tray_; }
  // What happens once the app has started: the window (unless in the
  // background) and, when the service is missing, its installation.
  void launch(bool background);
  // Creates the window on first use, centred once; later calls bring the same
  // window back where it was.
  void showWindow();

 private:
  void refresh();
  void bind(interface::PanelView* panel);
  void togglePopup();
  void placePopup();
  void buildMenu();
  void keepMenuOnScreen();

  model::VpnModel& model_;
  QSystemTrayIcon tray_;
  interface::PanelView* popup_ = nullptr;
  QPointer<interface::PanelView> window_;
  std::optional<interface::TrayIconKind> trayIcon_;
  QMenu* menu_ = nullptr;
  QAction* status_ = nullptr;
  QAction* action_ = nullptr;
  QAction* lockdown_ = nullptr;
  QAction* resume_ = nullptr;
  QAction* lan_ = nullptr;
  Notifier notifier_;
  QElapsedTimer popupHidden_;
};

}  // namespace halvex::app
