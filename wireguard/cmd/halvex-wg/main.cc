// halvex-wg: our engine as a standalone daemon with wireguard-go's command
// line, for tests, the demo gateway and benchmarks.
//
//   halvex-wg [-f|--foreground] INTERFACE-NAME
//   halvex-wg --version
//
// The interface gets the configuration socket /var/run/wireguard/NAME.sock,
// which `wg` uses. Without -f the program detaches once the interface and the
// socket exist; it exits on SIGTERM/SIGINT or when the interface is deleted.
// LOG_LEVEL=silent silences error lines (default: errors on standard error).
#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/process.h"
#include "halvex/wg/bind_tcp.h"
#include "halvex/wg/device.h"

namespace {

constexpr int kDefaultMtu = 1420;
constexpr const char* kVersion = "0.2.0";

int usage() {
  std::fprintf(stderr, "usage: halvex-wg [-f|--foreground] INTERFACE-NAME\n       halvex-wg --version\n");
  return 2;
}

void detachStdio() {
  int null = ::open("/dev/null", O_RDWR);
  if (null < 0) return;
  for (int fd : {0, 1, 2}) ::dup2(null, fd);
  if (null > 2) ::close(null);
}

}  // namespace

int main(int argc, char** argv) {
  bool foreground = false;
  std::string name;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--version") {
      std::printf("halvex-wg v%s\n", kVersion);
      return 0;
    }
    if (a == "-f" || a == "--foreground") {
      foreground = true;
    } else if (!a.empty() && a[0] == '-') {
      return usage();
    } else if (name.empty()) {
      name = a;
    } else {
      return usage();
    }
  }
  if (name.empty()) return usage();
  const char* level = std::getenv("LOG_LEVEL");
  const bool silent = level && std::string(level) == "silent";

  // Without -f, the parent waits for the child's word that the interface and
  // its socket exist, so that the caller can configure it right away.
  int ready[2] = {-1, -1};
  if (!foreground) {
    if (::pipe(ready) < 0) {
      std::perror("pipe");
      return 1;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
      std::perror("fork");
      return 1;
    }
    if (pid > 0) {
      ::close(ready[1]);
      char ok = 0;
      ssize_t r = ::read(ready[0], &ok, 1);
      return r == 1 && ok == '1' ? 0 : 1;
    }
    ::close(ready[0]);
    ::setsid();
  }

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Blocked before any thread starts, so only waitForSignal below sees them.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto logger = [silent, name](std::string_view m) {
    if (!silent) halvex::logLine(name + ": " + std::string(m));
  };
  auto tun = halvex::wg::createTun(name, kDefaultMtu);
  if (!tun) {
    logger(tun.error().text());
    return 1;
  }
  const std::string ifname = (*tun)->name();
  // HALVEX_WG_TCP_ENDPOINT=ADDR:PORT: datagrams to that endpoint go over TCP
  // (a relay in front of the peer); a peer is pointed at it with endpoint=.
  std::unique_ptr<halvex::wg::Bind> bind;
  if (const char* tcp = std::getenv("HALVEX_WG_TCP_ENDPOINT"); tcp && *tcp) {
    auto ep = halvex::wg::Endpoint::parse(tcp);
    if (!ep) {
      logger(std::string("HALVEX_WG_TCP_ENDPOINT: not an ADDR:PORT: ") + tcp);
      return 1;
    }
    auto fallback = halvex::wg::makeDefaultTcpFallbackBind(logger);
    fallback->setStreamEndpoint(*ep);
    bind = std::move(fallback);
  }
  auto dev = bind ? halvex::wg::Device::create(std::move(*tun), std::move(bind), logger)
                  : halvex::wg::Device::create(std::move(*tun), logger);
  if (!dev) {
    logger("create device: " + dev.error().text());
    return 1;
  }
  auto uapi = halvex::wg::UapiServer::start(**dev, "/var/run/wireguard/" + ifname + ".sock");
  if (!uapi) {
    logger("configuration socket: " + uapi.error().text());
    (*dev)->close();
    return 1;
  }
  if (auto s = (*dev)->up(); !s) {
    logger("up: " + s.error().text());
    (*uapi)->stop();
    (*dev)->close();
    return 1;
  }
  if (!foreground) {
    char ok = '1';
    [[maybe_unused]] ssize_t w = ::write(ready[1], &ok, 1);
    ::close(ready[1]);
    detachStdio();
  }

  for (;;) {
    int sig = halvex::waitForSignal(stopSignals, std::chrono::seconds(1));
    if (sig == SIGTERM || sig == SIGINT) break;
    // `ip link del` removes the interface under us: nothing left to serve.
    if (if_nametoindex(ifname.c_str()) == 0) break;
  }
  (*uapi)->stop();
  (*dev)->close();
  return 0;
}
