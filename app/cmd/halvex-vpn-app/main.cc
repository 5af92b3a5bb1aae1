// halvex-vpn-app: the desktop app. A tray item with a drop-down panel and one
// window, both on one model that polls the agent.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "app_shell.h"
#include "installer/platform.h"
#include "interface/panel_view.h"
#include "model/vpn_model.h"
#include "single_instance.h"

namespace {

constexpr char kHelp[] =
    "Uso: halvex-vpn-app [--background]\n"
    "     halvex-vpn-app --help | --version\n"
    "\n"
    "O app do Halvex VPN: um ícone na bandeja do sistema com o painel da conexão\n"
    "e uma janela com o mesmo painel. Conversa com o serviço halvex-vpn.\n"
    "Um segundo início só mostra a janela do app que já está aberto.\n"
    "\n"
    "Opções:\n"
    "  --background   inicia só o ícone na bandeja, sem abrir a janela\n"
    "  -h, --help     mostra esta ajuda e sai\n"
    "  --version      mostra a versão e sai\n"
    "\n"
    "Ambiente:\n"
    "  HALVEX_SOCKET  o socket do serviço (padrão: /var/run/halvex-vpn.sock)\n"
    "\n"
    "Veja também: halvex-vpn(1), halvex-vpn-app(1).\n";

#ifndef Q_OS_MACOS
// Whether an X server answers at a local display such as ":0" (its socket,
// by path or in the abstract namespace); remote displays are left to Qt.
// A Mac has no X display to look for.
bool localXAnswers(std::string_view display) {
  std::string_view number = display.substr(1);
  number = number.substr(0, number.find('.'));
  if (number.empty() || number.size() > 6) return false;
  const std::string path = "/tmp/.X11-unix/X" + std::string(number);
  for (bool abstract : {false, true}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + (abstract ? 1 : 0), path.c_str(), path.size());
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    ::close(fd);
    if (ok) return true;
  }
  return false;
}
#endif

// Qt ends the process with an abort when no display can be opened: that is
// found out first, to say so in one line.
bool displayAvailable(int argc, char** argv) {
#ifdef Q_OS_MACOS
  (void)argc, (void)argv;
  return true;
#else
  QByteArray platform = qgetenv("QT_QPA_PLATFORM");
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "-platform" || std::string_view(argv[i]) == "--platform") platform = argv[i + 1];
  }
  const bool x = platform.isEmpty() || platform.startsWith("xcb");
  const bool wayland = platform.isEmpty() || platform.startsWith("wayland");
  if (!x && !wayland) return true;  // offscreen, vnc, …: Qt's own matter
  if (wayland && !qgetenv("WAYLAND_DISPLAY").isEmpty()) return true;
  if (!x) return false;
  const QByteArray display = qgetenv("DISPLAY");
  if (display.isEmpty()) return false;
  return !display.startsWith(':') || localXAnswers(std::string_view(display.constData(), display.size()));
#endif
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("halvex-vpn-app %s\n", HALVEX_VERSION);
      return 0;
    }
  }
  if (!displayAvailable(argc, argv)) {
    std::fputs(
        "halvex-vpn-app: nenhuma tela gráfica disponível (DISPLAY ou WAYLAND_DISPLAY); "
        "abra o app numa sessão gráfica ou use halvex-vpn no terminal\n",
        stderr);
    return 1;
  }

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
  model.loadSettings();
  QObject::connect(&instance, &halvex::app::SingleInstance::showRequested, &shell, &halvex::app::AppShell::showWindow);
  shell.launch(QCoreApplication::arguments().contains(QStringLiteral("--background")));
  return app.exec();
}
