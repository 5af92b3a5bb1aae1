#pragma once
// Public face of our user-space WireGuard engine. The agent embeds it in-process;
// halvex-wg wraps it as a standalone daemon with wireguard-go's command line.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "halvex/wg/bind.h"  // the UDP side (default: IPv4 + IPv6 sockets)
#include "halvex/wg/tun.h"   // the IP side (TUN, or an in-memory double in tests)

namespace halvex::wg {

// Error-only logger; the engine prefixes nothing itself, callers pass e.g.
// [](std::string_view m){ halvex::logLine(std::string("wireguard: ") + std::string(m)); }
using ErrorLogger = std::function<void(std::string_view)>;

// Creates the kernel TUN interface. Linux: /dev/net/tun with the requested name
// as a pattern ("utun" becomes "utun%d" so the kernel picks the unit); macOS: the
// utun control socket. The MTU is set on the interface.
Expected<std::unique_ptr<Tun>> createTun(const std::string& requestedName, int mtu);

class Device {
 public:
  // Takes ownership of the TUN and binds the default UDP sockets when brought up
  // (listen_port 0 → kernel-chosen).
  static Expected<std::unique_ptr<Device>> create(std::unique_ptr<Tun> tun, ErrorLogger log);
  // Same with an explicit bind (tests use in-memory doubles).
  static Expected<std::unique_ptr<Device>> create(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind,
                                                  ErrorLogger log);
  virtual ~Device() = default;

  // Kernel name of the TUN interface, e.g. "utun3".
  virtual std::string name() const = 0;

  // Cross-platform configuration protocol. `set` takes the key=value lines that
  // follow "set=1" (an ending empty line is optional). The whole request is
  // checked before anything changes: a bad line or a refused listen port leaves
  // the device as it was. On failure the Error's sysErrno() is the errno to
  // report (EINVAL for bad input). `get` returns the key=value lines of a
  // "get=1" answer without the final "errno=0" line.
  virtual Status set(std::string_view config) = 0;
  virtual Expected<std::string> get() = 0;
  // A whole request as read from the configuration socket ("get=1\n\n" or
  // "set=1\n…\n\n"); returns the whole answer ending in "errno=N\n\n".
  virtual std::string ipc(std::string_view request) = 0;

  virtual Status up() = 0;
  virtual Status down() = 0;
  // Pins the UDP sockets to one interface (0: none), so that the engine's own
  // datagrams never follow routes into its tunnel; kept while the device lives.
  // Refused with EOPNOTSUPP where the binding cannot do it.
  virtual Status setBoundInterface(unsigned ifindex) = 0;
  // For a supervisor judging whether the path works both ways. Counts the
  // received batches of authenticated transport messages (data or keepalives)
  // over all peers since creation: unlike rx_bytes, a peer's handshake
  // initiations, which it sends whether or not it hears us, do not count.
  virtual uint64_t transportReceived() const = 0;
  // Starts a handshake with every peer now (at most one initiation per peer
  // every 5 s), keeping the current session until the new one is confirmed.
  // The peer must answer: a newer last_handshake_time proves the path.
  virtual void probePeers() = 0;
  // Stops every worker, closes the UDP sockets and the TUN (which destroys the
  // interface). Safe to call more than once.
  virtual void close() = 0;
};

// Serves the configuration protocol for `dev` on a Unix stream socket at `path`
// (normally /var/run/wireguard/<name>.sock) until stop() or destruction.
class UapiServer {
 public:
  static Expected<std::unique_ptr<UapiServer>> start(Device& dev, const std::string& path);
  virtual ~UapiServer() = default;
  virtual void stop() = 0;
};

}  // namespace halvex::wg
