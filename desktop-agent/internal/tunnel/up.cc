// The production wiring of Up: our WireGuard engine in this process and the
// route and network-settings backends of the running OS.
#include <halvex/wg/bind_tcp.h>
#include <halvex/wg/device.h>

#include "base/log.h"
#include "base/os.h"

#include <cstring>

#include "tunnel/backend.h"
#include "tunnel/network.h"
#include "tunnel/tunnel_internal.h"

namespace halvex::tunnel {
namespace {

// Passes the calls of a tunnel on to a wg::Device it owns. The TCP fallback is steered on the
// device's bind rather than on the device, so a plain pointer to that bind is kept beside it; it
// may be used only while dev_ lives.
class InProcessDevice final : public EngineDevice {
 public:
  // bind: the device's own, alive as long as the device.
  InProcessDevice(std::unique_ptr<wg::Device> d, wg::TcpFallbackBind* bind) : dev_(std::move(d)), bind_(bind) {}
  // Closes the device even when the owner never called close(). After an explicit close() the
  // device is closed a second time here, so closing has to be repeatable.
  ~InProcessDevice() override { close(); }
  Status set(const std::string& config) override { return dev_->set(config); }
  Status up() override { return dev_->up(); }
  Expected<std::string> get() override { return dev_->get(); }
  void close() override { dev_->close(); }
  Status bindToInterface(unsigned ifindex) override { return dev_->setBoundInterface(ifindex); }
  // An empty text switches the TCP endpoint off and is handled first, so it never reaches the
  // parser. A text that does not parse is reported as an error and leaves the earlier endpoint in
  // place.
  Status setTcpEndpoint(const std::string& ipPort) override {
    if (ipPort.empty()) {
      bind_->setStreamEndpoint(std::nullopt);
      return {};
    }
    auto ep = wg::Endpoint::parse(ipPort);
    if (!ep) return fail("not an address and port: " + ipPort);
    bind_->setStreamEndpoint(*ep);
    return {};
  }
  uint64_t authenticatedRx() override { return dev_->transportReceived(); }
  void probe() override { dev_->probePeers(); }
  bool tcpEndpointReached() override { return bind_->streamReached(); }

 private:
  std::unique_ptr<wg::Device> dev_;
  wg::TcpFallbackBind* bind_;
};

class InProcessEngine final : public Engine {
 public:
  Expected<EngineHandle> create(int mtu) override {
    auto tun = wg::createTun("utun", mtu);
    if (!tun) return fail(tun.error());
    auto log = [](std::string_view m) { logLine("wireguard: " + std::string(m)); };
    // UDP, and TCP to the gateway's relay once the agent asks for it.
    auto bind = wg::makeDefaultTcpFallbackBind(log);
    // Taken before the move below, which leaves bind empty. The object itself lives on inside the
    // device; if create() fails, the pointer is dropped unused.
    wg::TcpFallbackBind* fallback = bind.get();
    auto dev = wg::Device::create(std::move(*tun), std::move(bind), log);
    if (!dev) return fail(dev.error());
    EngineHandle h;
    // The name has to be read before the device is moved into the wrapper on the next line.
    h.name = (*dev)->name();
    h.device = std::make_unique<InProcessDevice>(std::move(*dev), fallback);
    return h;
  }
};

}  // namespace

std::unique_ptr<Engine> inProcessEngine() { return std::make_unique<InProcessEngine>(); }


// Fills a Backend with the real implementations and lets upWith do the work. The two statics are
// built on the first call and reused by later ones; whatever is not macOS gets the Linux variants.
Expected<std::unique_ptr<Tunnel>> Up(const TunnelConfig& cfg) {
  // Process-wide: the tunnel keeps pointers to them until Down.
  static std::unique_ptr<RouteOps> routes = runningOnMacOS() ? darwinRouteOps() : linuxRouteOps();
  static std::unique_ptr<Engine> engine = inProcessEngine();
  Backend b;
  b.routes = routes.get();
  b.engine = engine.get();
  b.applyNetwork = [](const std::string& link, const std::vector<std::string>& dns, const std::string& path) {
    return applyNetwork(link, dns, path);
  };
  b.restoreNetwork = [](const std::string& path) { return RestoreNetwork(path); };
  b.watchNetwork = [](const std::string& link, const std::vector<std::string>& dns, const std::string& path) {
    return watchNetwork(link, dns, path);
  };
  // Only the Linux guard takes a record file, derived from the backup path, and the endpoint
  // address; on macOS both arguments go unused.
  b.guard = [](const TunnelConfig& c, const std::string& endpointIP) {
    return runningOnMacOS() ? darwinRouteGuard() : linuxRouteGuard(routeGuardRecordPath(c.BackupPath), endpointIP);
  };
  b.monitor = [](std::function<void()> onChange) { return watchRoutes(std::move(onChange)); };
  b.setMtu = [](const std::string& link, int mtu) { return setInterfaceMtu(link, mtu); };
  b.clamp = [](const std::string& link, const std::string& backupPath) {
    const std::string record = mssClampRecordPath(backupPath);
    return runningOnMacOS() ? darwinMssClamp(link, record) : linuxMssClamp(link, record);
  };
  b.prober = [](const std::string& link, const std::string& target) { return icmpProber(link, target); };
  b.shareLanIPv6 = [](bool on) { return shareLanIPv6(on); };
  // The lambdas capture nothing and both pointers refer to statics, so nothing in b depends on
  // this stack frame.
  return upWith(cfg, b);
}


}  // namespace halvex::tunnel
