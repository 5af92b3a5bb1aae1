// macOS route guard: the engine's sockets are pinned to the physical interface
// of the default route (IP_BOUND_IF), and re-pinned when that interface
// changes. A pinned datagram can never enter the tunnel interface; with the
// interface gone it fails to send and is dropped. Nothing on the host changes,
// so there is nothing to record or remove.
#include <net/if.h>

#include "base/log.h"
#include "tunnel/route_guard.h"

namespace halvex::tunnel {
namespace {

class DarwinRouteGuard final : public RouteGuard {
 public:
  explicit DarwinRouteGuard(std::function<unsigned(const std::string&)> indexOf) : indexOf_(std::move(indexOf)) {
    if (!indexOf_) indexOf_ = [](const std::string& name) { return ::if_nametoindex(name.c_str()); };
  }

  Status install(EngineDevice& dev, const defaultRoute& physical) override { return pin(dev, physical.Interface); }

  void follow(EngineDevice& dev, const defaultRoute& physical) override {
    // No default route: the old pin stays, and sends fail until one returns.
    if (physical.Interface.empty() || physical.Interface == pinned_) return;
    if (auto st = pin(dev, physical.Interface); !st) logLine("route guard: " + st.error().text());
  }

  void remove() override { pinned_.clear(); }

 private:
  Status pin(EngineDevice& dev, const std::string& name) {
    const unsigned index = indexOf_(name);
    if (index == 0) return fail("interface " + name + " not found");
    if (auto st = dev.bindToInterface(index); !st) return fail(Error::wrap("bind to " + name, st.error()));
    pinned_ = name;
    return {};
  }

  std::function<unsigned(const std::string&)> indexOf_;
  std::string pinned_;
};

}  // namespace

std::unique_ptr<RouteGuard> darwinRouteGuard(std::function<unsigned(const std::string&)> indexOf) {
  return std::make_unique<DarwinRouteGuard>(std::move(indexOf));
}

}  // namespace halvex::tunnel
