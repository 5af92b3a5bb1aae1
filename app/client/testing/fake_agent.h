#pragma once
// A scripted stand-in for the agent on a real Unix socket in a temporary
// directory: every connection's request line is recorded and answered as the
// script says, each connection on a thread of its own.
#include <QString>
#include <chrono>
#include <ostream>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Readable QString values in test failures.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace halvex::testing {

struct Reply {
  // Written with one write call each, in order; then the connection closes.
  std::vector<std::string> chunks;
  // Waits for release() (or the fake's end) before writing anything.
  bool held = false;
  // Writes nothing and keeps the connection open until the fake ends.
  bool hang = false;

  static Reply line(const std::string& json) { return Reply{{json + "\n"}, false, false}; }
  static Reply heldLine(const std::string& json) { return Reply{{json + "\n"}, true, false}; }
  static Reply hung() { return Reply{{}, false, true}; }
};

class FakeAgent {
 public:
  using Script = std::function<Reply(const std::string& requestLine)>;

  explicit FakeAgent(Script script);
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  const std::string& socketPath() const { return socketPath_; }
  // The request lines received so far (without their line feed), in arrival order.
  std::vector<std::string> requests() const;
  // The "type" member of each request, in arrival order.
  std::vector<std::string> types() const;
  // Lets every held reply go, once at least one is waiting.
  void release();
  void setScript(Script script);

 private:
  void acceptLoop();
  void serve(int fd);

  std::string dir_;
  std::string socketPath_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  unsigned released_ = 0;
  unsigned heldWaiting_ = 0;
  Script script_;
  std::vector<std::string> requests_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A fresh temporary directory (short path, fit for Unix sockets); removed by
// the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs the event loop until pred holds or a generous bound passes (a hung
// test fails instead of stalling the suite); false when the bound passed.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound = std::chrono::seconds(30));

}  // namespace halvex::testing
