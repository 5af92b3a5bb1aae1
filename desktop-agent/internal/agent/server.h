#pragma once
// The control socket: one JSON request line in, one JSON response line out, per
// connection. One event loop serves every connection; requests that may wait
// (for the operation lock or the network) run on a small fixed set of workers,
// so GET_STATUS is answered at once while a connect runs.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "protocol/protocol.h"

namespace halvex::agent {

// Longest request line (its newline included); a longer one is answered
// "invalid request". Requests are a few dozen bytes.
inline constexpr size_t kMaxRequestLine = 64 * 1024;
// Most bytes held for unfinished lines over all connections together; past it
// the connection holding the most is dropped.
inline constexpr size_t kMaxPartialBytes = 4 * 1024 * 1024;
// Most connections served at once; the file limit may lower it. Past it the
// oldest connection still reading its line is dropped for a new one.
inline constexpr size_t kMaxConnections = 2048;
// Workers for the requests that may wait; the first takes DISCONNECT only, so
// a disconnect never waits for a free worker.
inline constexpr size_t kWorkers = 8;
// Requests waiting for a worker; past it a request is answered "agent busy".
inline constexpr size_t kMaxQueued = 64;

// Answers of the server itself, one JSON line each.
inline constexpr const char* kBusyConnections = "agent busy: too many connections; try again";
inline constexpr const char* kBusyRequests = "agent busy: too many requests waiting; try again";
inline constexpr const char* kCanceledByDisconnect = "canceled: a disconnect was requested";

using Handler = std::function<protocol::Response(const protocol::Request& request)>;
// For handlers that need only the type and the location.
using TypeHandler = std::function<protocol::Response(const std::string& type, const std::string& location)>;

struct ServerOptions {
  std::chrono::milliseconds deadline{60000};
  gid_t group = 0;            // group of the socket file
  size_t maxConnections = 0;  // 0: kMaxConnections, lowered to fit the file limit
  mode_t mode = 0660;         // 0666 when admit decides who is served
  // Decides, from the connected socket, whether its peer is served; the
  // refusal's text is sent as {"type":"ERROR","error":...} and the
  // connection closed. None: every peer is served.
  std::function<Status(int fd)> admit{};
  // Runs on the event loop, without blocking, as a DISCONNECT arrives: tells
  // a running connect to stop waiting.
  std::function<void()> preempt{};
};

// On a worker, inside the handler of a request dropped when abandoned
// (protocol::kRequests): has its client
// hung up, or its deadline passed? A handler that waited for its turn asks
// before it starts anything nobody would learn of. False otherwise.
bool requestAbandoned();

class Server {
 public:
  Server(Handler handler, ServerOptions opts);
  Server(TypeHandler handler, ServerOptions opts)
      : Server(Handler([h = std::move(handler)](const protocol::Request& r) { return h(r.type, r.location); }), opts) {}
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds path with owner 0, the group and the mode set before the socket
  // appears there, replacing whatever file (or symlink, never its target) is
  // at path; a directory there is an error.
  Status listen(const std::string& path);
  // Event loop; returns only with an unrecoverable accept error or after stop().
  Status serve();
  void stop();

 private:
  using Clock = std::chrono::steady_clock;
  enum class State { Reading, Working, Writing, Closed };
  struct Conn {
    uint64_t id;
    int fd;
    Clock::time_point deadline;
    State state = State::Reading;
    std::string partial;  // the line so far, while no newline has come
    std::string out;      // the answer line, while it is written
    size_t sent = 0;
    bool eof = false;  // the peer shut its sending side while we work
    std::optional<uint32_t> caller;  // the peer's uid, handed to the handler with its request
    // Set when the peer hangs up while its request waits: the job is dropped.
    std::shared_ptr<std::atomic<bool>> gone;
  };
  using ConnIt = std::list<Conn>::iterator;
  struct Job {
    uint64_t id;
    protocol::Request request;
    Clock::time_point deadline;
    std::shared_ptr<std::atomic<bool>> gone;
  };
  struct Done {
    uint64_t id;
    std::string line;
  };

  void work(bool disconnectOnly);
  bool enqueue(ConnIt c, protocol::Request request);
  void onWorkingEvent(ConnIt c, short revents);
  void refuse(int fd, const std::string& why);
  void wake();
  size_t connectionCap() const;
  Status acceptSome();
  void onReadable(ConnIt c);
  void dispatch(ConnIt c, std::string_view line, bool tooLong);
  void answer(ConnIt c, std::string line);
  void flush(ConnIt c);
  void close(ConnIt c);
  bool dropOldestReading();
  void dropLargestPartial();
  void takeDone();

  Handler handler_;
  ServerOptions opts_;
  int listenFd_ = -1;
  Waker waker_;
  std::string path_;
  std::atomic<bool> stopping_{false};

  // Loop thread only.
  std::list<Conn> conns_;  // in order of acceptance, hence of deadline
  std::unordered_map<uint64_t, ConnIt> byId_;
  std::vector<ConnIt> closed_;  // erased once the current round is over
  uint64_t nextId_ = 1;
  size_t live_ = 0;
  size_t partialBytes_ = 0;
  Clock::time_point acceptPausedUntil_{};
  Clock::time_point lastAcceptLog_{};
  Clock::time_point lastRefusalLog_{};

  // Shared with the workers.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::vector<Done> done_;
  bool quit_ = false;
  std::vector<std::thread> workers_;
};

// Sets owner 0 / group and the mode on the socket file; a chown failure is
// logged and does not stop serving.
Status shareSocket(const std::string& path, gid_t group, mode_t mode = 0660);

// The group that may use the socket: 20 ("staff") on macOS, the dedicated
// "halvex-vpn" group on Linux when it exists, else root's.
gid_t controlSocketGroup();

// Raises the soft limit on open files to the hard one, so that a flood of
// connections meets the connection cap before the file limit.
void raiseFileLimit();

}  // namespace halvex::agent
