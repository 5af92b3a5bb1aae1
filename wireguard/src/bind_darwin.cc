// macOS has no batched socket calls: its default binding is the portable one.
// (On Linux the default is the batched binding in bind_linux.cc.)
#include "halvex/wg/bind_tcp.h"
#include "halvex/wg/device.h"
#include "posix_bind.h"

namespace halvex::wg {

Expected<std::unique_ptr<Device>> Device::create(std::unique_ptr<Tun> tun, ErrorLogger log) {
  return create(std::move(tun), makePosixBind(), std::move(log));
}

std::unique_ptr<TcpFallbackBind> makeDefaultTcpFallbackBind(std::function<void(std::string_view)> log) {
  return makeTcpFallbackBind(makePosixBind(), std::move(log));
}

}  // namespace halvex::wg
