#pragma once
// The control socket: one JSON request line in, one JSON response line out, per
// connection, each connection on a task of its own.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "protocol/protocol.h"

namespace halvex::agent {

// Longest request line we buffer; a local client must not make the root
// daemon hold memory without end.
inline constexpr size_t kMaxRequestLine = 1 << 20;

using Handler = std::function<protocol::Response(const std::string& type, const std::string& location)>;

struct ServerOptions {
  std::chrono::milliseconds deadline{60000};
  gid_t group = 0;  // group given access to the socket (mode 0660)
};

class Server {
 public:
  Server(Handler handler, ServerOptions opts) : handler_(std::move(handler)), opts_(opts) {}
  ~Server();

  // Binds path (replacing whatever file is there) with owner 0, the group and
  // mode 0660.
  Status listen(const std::string& path);
  // Accept loop; returns only with an accept error or after stop().
  Status serve();
  void stop();

 private:
  void serveConn(int fd);
  Handler handler_;
  ServerOptions opts_;
  int listenFd_ = -1;
  std::string path_;
  std::atomic<bool> stopping_{false};
};

// Sets owner 0 / group and mode 0660 on the socket file; a chown failure is
// logged and does not stop serving.
Status shareSocket(const std::string& path, gid_t group);

// The group that may use the socket: 20 ("staff") on macOS, the dedicated
// "halvex-vpn" group on Linux when it exists, else root's.
gid_t controlSocketGroup();

}  // namespace halvex::agent
