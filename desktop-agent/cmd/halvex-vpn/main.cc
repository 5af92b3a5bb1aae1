// halvex-vpn: the root agent daemon, the browser's native-messaging host, a
// version printer and the command line for people, chosen by the first argument.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/admission.h"
#include "agent/agent.h"
#include "agent/peer_access.h"
#include "agent/server.h"
#include "base/files.h"
#include "base/log.h"
#include "base/os.h"
#include "cli.h"
#include "cli_format.h"
#include "nativehost/host.h"
#include "tunnel/firewall.h"
#include "tunnel/mss_clamp.h"
#include "tunnel/network.h"
#include "tunnel/route_guard.h"
#include "tunnel/tunnel.h"

namespace {

constexpr const char* kVersion = HALVEX_VERSION;

// Built-in paths; HALVEX_* variables move them so tests and the sandbox never
// touch the machine's own files.
std::string setting(const char* env, const std::string& builtIn) {
  const char* v = std::getenv(env);
  return v && *v ? v : builtIn;
}

std::string supportDir() {
  return setting("HALVEX_SUPPORT_DIR", halvex::runningOnMacOS() ? "/Library/Application Support/Halvex VPN" : "/var/lib/halvex-vpn");
}
std::string socketPath() { return setting("HALVEX_SOCKET", "/var/run/halvex-vpn.sock"); }

[[noreturn]] void fatal(const std::string& message) {
  halvex::logLine(message);
  std::_Exit(1);
}

int runDaemon() {
  if (::geteuid() != 0) fatal("the daemon must run as root / Administrator (installed as a system service)");

  halvex::agent::raiseFileLimit();
  std::string dir = supportDir();
  auto cfg = halvex::agent::LoadConfig(halvex::joinPath(dir, "config.json"));
  if (!cfg) fatal("config: " + cfg.error().text());

  halvex::agent::Options opts;
  opts.up = [](const halvex::tunnel::TunnelConfig& c) { return halvex::tunnel::Up(c); };
  opts.restoreNetwork = [](const std::string& path) {
    if (auto st = halvex::tunnel::RestoreRouteGuard(path); !st)
      halvex::logLine("restore route guard from previous run: " + st.error().text());
    if (auto st = halvex::tunnel::RestoreMssClamp(path); !st)
      halvex::logLine("restore TCP clamp from previous run: " + st.error().text());
    return halvex::tunnel::RestoreNetwork(path);
  };
  opts.platform = halvex::runningOnMacOS() ? "macos" : "linux";
  opts.publicIPURL = setting("HALVEX_PUBLIC_IP_URL", HALVEX_PUBLIC_IP_URL);
  opts.watchdog = true;
  opts.lockdown = [](const std::string& d) {
    return halvex::runningOnMacOS() ? halvex::tunnel::darwinLockdown(d) : halvex::tunnel::linuxLockdown(d);
  };
  // The installing user is put in the group; on macOS it is the admin group.
  opts.unlockGroup = setting("HALVEX_SOCKET_GROUP", halvex::runningOnMacOS() ? "admin" : "halvex-vpn");
  opts.mayUnlock = [group = opts.unlockGroup](uint32_t uid) { return halvex::agent::memberOfGroup(uid, group); };

  // Signals are taken by one waiting task only; block them before any other
  // thread exists so every thread inherits the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto agent = halvex::agent::Agent::New(kVersion, dir, *cfg, std::move(opts));
  if (!agent) fatal(agent.error().text());
  halvex::logLine(std::string("halvex-vpn ") + kVersion + " daemon started");

  std::string path = socketPath();
  // Every local account may reach the socket file; each connection is then
  // checked against its peer's kernel credentials (peer_access.h).
  halvex::agent::ServerOptions serverOpts;
  serverOpts.deadline = std::chrono::milliseconds(60000);
  serverOpts.group = halvex::agent::controlSocketGroup();
  serverOpts.mode = 0666;
  halvex::agent::PeerPolicy policy;
  policy.loginDefs = setting("HALVEX_LOGIN_DEFS", policy.loginDefs);
  policy.groupName = setting("HALVEX_SOCKET_GROUP", policy.groupName);
  if (halvex::runningOnMacOS()) policy.groups.push_back(serverOpts.group);  // "staff": every local user
  // On the event loop: the databases are asked only every few seconds (admission.h).
  auto admission = std::make_shared<halvex::agent::PeerAdmission>(policy);
  serverOpts.admit = [admission](int fd) -> halvex::Status {
    auto peer = halvex::agent::peerCredentials(fd);
    if (!peer) return halvex::fail(halvex::protocol::refusalText(peer.error().text()));
    return admission->admit(*peer);
  };
  serverOpts.preempt = [a = agent->get()] { a->Preempt(); };
  halvex::agent::Handler handler = [a = agent->get()](const halvex::protocol::Request& r) { return a->Handle(r); };
  halvex::agent::Server server(std::move(handler), std::move(serverOpts));

  std::thread([sigs, a = agent->get(), path] {
    int sig = 0;
    while (sigwait(&sigs, &sig) != 0) {
    }
    halvex::logLine("shutting down");
    a->Shutdown();
    ::unlink(path.c_str());
    std::_Exit(0);
  }).detach();

  if (auto st = server.listen(path); !st) fatal(st.error().text());
  (*agent)->Resume();
  if (auto st = server.serve(); !st) fatal(st.error().text());
  return 0;
}

int runNativeHost() {
  auto st = halvex::nativehost::Run(STDIN_FILENO, STDOUT_FILENO, socketPath(), HALVEX_WEBSITE_URL);
  if (!st) {
    halvex::logLine(st.error().text());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "%s\n", halvex::cli::kUsage);
    return 2;
  }
  std::string cmd = argv[1];
  if (cmd == "version") {
    std::printf("%s\n", kVersion);
    return 0;
  }
  if (cmd == "--version") {
    std::printf("halvex-vpn %s\n", kVersion);
    return 0;
  }
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    std::fputs(halvex::cli::kHelp, stdout);
    return 0;
  }
  if (cmd == "daemon") return runDaemon();
  if (cmd == "native-host" || cmd.rfind("chrome-extension://", 0) == 0) return runNativeHost();
  if (halvex::cli::isVerb(cmd))
    return halvex::cli::run(std::vector<std::string>(argv + 1, argv + argc),
                            {socketPath(), setting("HALVEX_PUBLIC_IP_URL", HALVEX_PUBLIC_IP_URL), HALVEX_WEBSITE_URL});
  std::fprintf(stderr, "unknown command %s\n%s\n", halvex::cli::printable(cmd).c_str(), halvex::cli::kHelpHint);
  return 2;
}
