#pragma once
// The thread both routing-socket monitors share: waits on the socket and a
// wake-up pipe, coalesces bursts and calls back. Private to this folder.
#include <functional>
#include <thread>

#include "base/error.h"
#include "tunnel/route_monitor.h"

namespace halvex::tunnel::detail {

class SocketMonitor final : public RouteMonitor {
 public:
  // relevant: reads what is queued on fd and says whether any of it matters.
  static Expected<std::unique_ptr<RouteMonitor>> start(int fd, std::function<bool(int fd)> relevant,
                                                       std::function<void()> onChange);
  ~SocketMonitor() override;

 private:
  SocketMonitor(int fd, int wakeRead, int wakeWrite, std::function<bool(int)> relevant, std::function<void()> onChange);
  void loop();

  const int fd_, wakeRead_, wakeWrite_;
  std::function<bool(int)> relevant_;
  std::function<void()> onChange_;
  std::thread thread_;
};

}  // namespace halvex::tunnel::detail
