// The watch's thread: waits for a change (or the recheck interval) and for the
// writer to finish, puts the tunnel's servers back, and after each repair
// pauses a moment so a program that keeps rewriting cannot make it spin.
#include "tunnel/resolver_watch.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>
#include <thread>

#include "base/fd.h"
#include "base/log.h"
#include "base/os.h"
#include "tunnel/file_watch.h"

namespace halvex::tunnel {
namespace {

constexpr std::chrono::milliseconds kPauseAfterRepair{1000};
constexpr std::chrono::milliseconds kSettle{200};

class PollingWatch final : public NetworkWatch {
 public:
  // check: puts things back and says whether it had to. watchFile: a file whose
  // changes wake the thread early ("" for none).
  PollingWatch(std::function<Expected<bool>()> check, std::string watchFile, std::chrono::milliseconds interval)
      : check_(std::move(check)), file_(watchFile), interval_(interval) {
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error& e) {
      // No thread (a task limit): the tunnel still works, only unwatched.
      logLine(std::string("dns watch not started: ") + e.what());
    }
  }

  ~PollingWatch() override {
    if (stop_) stop_.wake();
    else stopNow_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Waits up to timeout; true as soon as a change of the file arrived, false
  // on the timeout or a stop (which sets stopping_).
  bool wait(std::chrono::milliseconds timeout, bool wantEvents) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) left = std::chrono::milliseconds(0);
      pollfd fds[2] = {{stop_.fd(), POLLIN, 0}, {wantEvents ? file_.fd() : -1, POLLIN, 0}};
      int rc = ::poll(fds, 2, static_cast<int>(left.count()));
      if (rc < 0 && errno != EINTR) {
        // Never spin on a broken poll; the stop still ends the thread.
        std::this_thread::sleep_for(left);
        return false;
      }
      if (fds[0].revents != 0 || stopNow_) {
        stopping_ = true;
        return false;
      }
      if (rc == 0) return false;
      if (!(fds[1].revents & POLLIN)) continue;
      if (file_.changed()) return true;
    }
  }

  void loop() {
    while (!stopping_) {
      // A program writing in place (truncate, then write) sends several
      // events: act once it has been quiet for a moment, never mid-write.
      if (wait(interval_, file_.fd() >= 0))
        for (int i = 0; i < 10 && wait(kSettle, true);) ++i;
      if (stopping_) break;
      auto fixed = check_();
      if (!fixed) {
        // A lasting fault is logged once, not at every recheck.
        if (fixed.error().text() != lastError_) logLine("dns watch: " + fixed.error().text());
        lastError_ = fixed.error().text();
        continue;
      }
      lastError_.clear();
      if (*fixed) wait(kPauseAfterRepair, false);
    }
  }

  std::function<Expected<bool>()> check_;
  FileWatch file_;
  std::string lastError_;
  std::chrono::milliseconds interval_;
  Waker stop_;
  std::atomic<bool> stopNow_{false};  // only without a waker: seen at the next wake
  bool stopping_ = false;             // only the watch's own thread touches it
  std::thread thread_;
};

}  // namespace

std::unique_ptr<NetworkWatch> watchLinuxResolver(const std::vector<std::string>& dns, const std::string& backupPath,
                                                 const linuxNetworkPaths& paths, std::chrono::milliseconds recheck,
                                                 const std::string& link) {
  return std::make_unique<PollingWatch>([=] { return linuxReassertNetwork(dns, backupPath, paths, link); },
                                        paths.resolvConf, recheck);
}

std::unique_ptr<NetworkWatch> watchDarwinDNS(const std::vector<std::string>& dns, std::chrono::milliseconds interval) {
  return std::make_unique<PollingWatch>([=] { return darwinReassertNetwork(dns); }, "", interval);
}

std::unique_ptr<NetworkWatch> watchNetwork(const std::string& link, const std::vector<std::string>& dns,
                                           const std::string& backupPath) {
  if (runningOnMacOS()) return watchDarwinDNS(dns);
  return watchLinuxResolver(dns, backupPath, {}, std::chrono::seconds(5), link);
}

}  // namespace halvex::tunnel
