#include "app_shell.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QMenu>
#include <QScreen>

#include "interface/tray_icons.h"
#include "model_snapshot.h"
#include "model/vpn_model.h"

namespace halvex::app {

using interface::PanelView;

namespace {

// Keeps the moment the drop-down was closed: a click on the tray icon first
// closes the open panel (a click outside it), and must not open it again.
class HideWatch : public QObject {
 public:
  HideWatch(QElapsedTimer& when, QObject* parent) : QObject(parent), when_(when) {}
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Hide) when_.start();
    return false;
  }

 private:
  QElapsedTimer& when_;
};

constexpr int kReopenGuardMs = 300;

}  // namespace

AppShell::AppShell(model::VpnModel& model, QObject* parent)
    : QObject(parent), model_(model), notifier_(&tray_) {
  popup_ = new PanelView(nullptr, Qt::Popup | Qt::FramelessWindowHint);
  popup_->installEventFilter(new HideWatch(popupHidden_, this));
  bind(popup_);

  connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) togglePopup();
  });
  buildMenu();
  announce(model_, notifier_);
  connect(&model_, &model::VpnModel::changed, this, &AppShell::refresh);
  refresh();
  tray_.show();
}

AppShell::~AppShell() {
  delete popup_;
  delete window_;
  delete menu_;
}

void AppShell::buildMenu() {
  menu_ = new QMenu;
  // Where things stand, and the one thing to do about it, at the top.
  status_ = menu_->addAction(QString());
  status_->setEnabled(false);
  action_ = menu_->addAction(QString());
  connect(action_, &QAction::triggered, this, [this] { model_.toggle(); });
  menu_->addSeparator();
  connect(menu_->addAction(QStringLiteral("Abrir")), &QAction::triggered, this, &AppShell::showWindow);
  menu_->addSeparator();
  lockdown_ = menu_->addAction(QString());
  resume_ = menu_->addAction(QString());
  lan_ = menu_->addAction(QString());
  menu_->setToolTipsVisible(true);
  // The click has already flipped the mark; the agent's answer sets it right.
  connect(lockdown_, &QAction::triggered, this, [this](bool on) { model_.changeSettings(on, std::nullopt); });
  connect(resume_, &QAction::triggered, this, [this](bool on) { model_.changeSettings(std::nullopt, on); });
  connect(lan_, &QAction::triggered, this,
          [this](bool on) { model_.changeSettings(std::nullopt, std::nullopt, on); });
  menu_->addSeparator();
  connect(menu_->addAction(QStringLiteral("Sair")), &QAction::triggered, qApp, &QCoreApplication::quit,
          Qt::QueuedConnection);
  // Settings may have been changed elsewhere (the command line): asked afresh
  // whenever the menu opens.
  connect(menu_, &QMenu::aboutToShow, this, [this] { model_.loadSettings(); });
  tray_.setContextMenu(menu_);
}

void AppShell::bind(PanelView* panel) {
  panel->apply(interface::derivePanel(snapshot(model_)));
  connect(panel, &PanelView::toggleRequested, this, [this] { model_.toggle(); });
  connect(panel, &PanelView::stopRequested, this, [this] { model_.stopTunnel(); });
  connect(panel, &PanelView::locationChosen, this, [this](const QString& id) { model_.select(id); });
  connect(panel, &PanelView::setupRequested, this, [this] { model_.runSetup(); });
  connect(panel, &PanelView::moveRequested, this, [this] { model_.moveToApplications(); });
  connect(panel, &PanelView::openHalvexRequested, this, [this] { model_.openHalvex(); });
  connect(panel, &PanelView::quitRequested, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

void AppShell::refresh() {
  const interface::ModelSnapshot now = snapshot(model_);
  const interface::PanelState state = interface::derivePanel(now);
  popup_->apply(state);
  if (popup_->isVisible()) placePopup();
  if (window_) window_->apply(state);

  const interface::TrayState tray = interface::deriveTray(now);
  if (trayIcon_ != tray.icon) {
    trayIcon_ = tray.icon;
    tray_.setIcon(interface::shieldIcon(tray.icon));
  }
  if (tray_.toolTip() != tray.toolTip) tray_.setToolTip(tray.toolTip);
  status_->setText(tray.statusLine);
  action_->setText(tray.actionCaption);
  action_->setEnabled(tray.actionEnabled);
  const auto show = [](QAction* a, const interface::TrayState::Setting& s) {
    a->setText(s.text);
    a->setCheckable(s.checkable);
    a->setChecked(s.checked);
    a->setEnabled(s.enabled);
  };
  show(lockdown_, tray.lockdown);
  show(resume_, tray.resume);
  show(lan_, tray.lan);
  lockdown_->setToolTip(tray.lockdownToolTip);
  lan_->setToolTip(tray.lanToolTip);
  lan_->setStatusTip(tray.lanToolTip);
  // The settings arrive once the menu is open, and may widen it past the
  // screen's edge.
  if (menu_->isVisible()) keepMenuOnScreen();
}

void AppShell::keepMenuOnScreen() {
  menu_->adjustSize();
  QScreen* screen = menu_->screen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  QPoint at = menu_->pos();
  at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - menu_->width())));
  at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - menu_->height())));
  if (at != menu_->pos()) menu_->move(at);
}

void AppShell::launch(bool background) {
  // Without a tray the window is the app's only face, also in the background.
  if (background && QSystemTrayIcon::isSystemTrayAvailable()) return;
  showWindow();
  // The status read afresh, not the model's copy of the last poll.
  if (!background && model_.installer().status() == installer::Status::needsSetup) model_.runSetup();
}

void AppShell::showWindow() {
  if (!window_) {
    window_ = new PanelView(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                         Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
    window_->setWindowTitle(QStringLiteral("Halvex VPN"));
    window_->setWindowIcon(interface::shieldIcon(interface::TrayIconKind::idle));
    bind(window_);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      window_->move(screen->availableGeometry().center() - window_->rect().center());
    }
  }
  model_.panelOpened();
  window_->show();
  window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
  window_->raise();
  window_->activateWindow();
}

void AppShell::togglePopup() {
  if (popup_->isVisible()) {
    popup_->hide();
    return;
  }
  if (popupHidden_.isValid() && popupHidden_.elapsed() < kReopenGuardMs) return;
  model_.panelOpened();
  placePopup();
  popup_->show();
  popup_->raise();
  popup_->activateWindow();
}

// Just under the icon when the tray is at the top of the screen, just over it
// otherwise; always inside the screen.
void AppShell::placePopup() {
  QRect icon = tray_.geometry();
  if (!icon.isValid()) icon = QRect(QCursor::pos(), QSize(1, 1));
  QScreen* screen = QGuiApplication::screenAt(icon.center());
  if (!screen) screen = QGuiApplication::primaryScreen();
  const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
  const QSize size = popup_->size();
  int x = icon.center().x() - size.width() / 2;
  int y = icon.center().y() < area.center().y() ? icon.bottom() + 4 : icon.top() - size.height() - 4;
  x = std::clamp(x, area.left(), std::max(area.left(), area.right() + 1 - size.width()));
  y = std::clamp(y, area.top(), std::max(area.top(), area.bottom() + 1 - size.height()));
  popup_->move(x, y);
}

}  // namespace halvex::app
