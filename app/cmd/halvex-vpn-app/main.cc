// halvex-vpn-app: the desktop app. A tray item with a drop-down panel and one
// window, both on one model that polls the agent.
#include <QApplication>

#include "app_shell.h"
#include "installer/platform.h"
#include "interface/panel_view.h"
#include "model/vpn_model.h"
#include "single_instance.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  app.setApplicationName(QStringLiteral("halvex-vpn-app"));
  app.setApplicationDisplayName(QStringLiteral("Halvex VPN"));
  // Closing the window only hides it; the app lives on in the tray.
  app.setQuitOnLastWindowClosed(false);

  // A copy started by a move waits for the copy it replaces to quit.
  halvex::installer::awaitReplacedCopy();
  halvex::app::SingleInstance instance;
  if (instance.claim() == halvex::app::SingleInstance::Claim::alreadyRunning) return 0;

  halvex::interface::useDarkStyle(app);
  halvex::model::VpnModel model;
  halvex::app::AppShell shell(model);
  QObject::connect(&instance, &halvex::app::SingleInstance::showRequested, &shell, &halvex::app::AppShell::showWindow);
  shell.launch(QCoreApplication::arguments().contains(QStringLiteral("--background")));
  return app.exec();
}
