#pragma once
// The thread both routing-socket monitors share: waits on the socket and a
// waker, coalesces bursts and calls back. Private to this folder.
#include <functional>
#include <thread>

#include "base/error.h"
#include "base/fd.h"
#include "tunnel/route_monitor.h"

namespace halvex::tunnel::detail {

class SocketMonitor final : public RouteMonitor {
 public:
  // relevant: whether one datagram read from fd matters.
  using Relevant = std::function<bool(const char* data, size_t size)>;
  static Expected<std::unique_ptr<RouteMonitor>> start(int fd, Relevant relevant, std::function<void()> onChange);
  ~SocketMonitor() override;

 private:
  SocketMonitor(int fd, Relevant relevant, std::function<void()> onChange);
  void loop();
  bool drain();

  const int fd_;
  Waker waker_;
  Relevant relevant_;
  std::function<void()> onChange_;
  std::thread thread_;
};

}  // namespace halvex::tunnel::detail
