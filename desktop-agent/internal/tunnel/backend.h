#pragma once
// The host operations a tunnel needs, one implementation per OS, so that the
// bring-up sequence itself is one code path and can be driven by fakes in tests.
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tunnel/parse.h"

namespace halvex::tunnel {

class RouteOps {
 public:
  virtual ~RouteOps() = default;
  // Failures are only logged; an empty interface means "no default route".
  virtual defaultRoute readDefaultRoute() = 0;
  virtual Status setAddress(const std::string& name, const std::string& address) = 0;
  virtual Status linkUp(const std::string& name) = 0;
  virtual void deleteHostRoute(const std::string& ip) = 0;
  virtual Status addHostRoute(const std::string& ip, const defaultRoute& via) = 0;
  virtual Status addRoute4(const std::string& prefix, const std::string& name) = 0;
  virtual Status addRoute6(const std::string& prefix, const std::string& name) = 0;
};

std::unique_ptr<RouteOps> darwinRouteOps();
std::unique_ptr<RouteOps> linuxRouteOps();

// The engine as the tunnel drives it: a TUN interface with a WireGuard device.
class EngineDevice {
 public:
  virtual ~EngineDevice() = default;
  virtual Status set(const std::string& config) = 0;
  virtual Status up() = 0;
  virtual Expected<std::string> get() = 0;
  virtual void close() = 0;
  // Datagrams to this "ip:port" travel over TCP from now on ("": all over UDP).
  virtual Status setTcpEndpoint(const std::string& ipPort) {
    (void)ipPort;
    return fail("TCP is not supported by this engine");
  }
  // Pins the engine's UDP sockets to one interface (macOS route guard).
  // Liveness (see the engine's transportReceived and probePeers).
  virtual uint64_t authenticatedRx() { return 0; }
  virtual void probe() {}
  // Whether a connection to the TCP endpoint set last has been made.
  virtual bool tcpEndpointReached() { return false; }
  virtual Status bindToInterface(unsigned ifindex) {
    (void)ifindex;
    return fail("binding to an interface is not supported by this engine");
  }
};

struct EngineHandle {
  std::string name;
  std::unique_ptr<EngineDevice> device;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Creates the "utun" TUN interface with the MTU and the device on it.
  virtual Expected<EngineHandle> create(int mtu) = 0;
};

// Our in-process WireGuard engine.
std::unique_ptr<Engine> inProcessEngine();

}  // namespace halvex::tunnel
