// Network settings that a tunnel's removal could not put back (a read-only
// resolver file, say) are not a success: the failure is reported and the
// restore retried until it goes through.
#include <algorithm>

#include "agent/agent.h"
#include "base/log.h"

namespace halvex::agent {

namespace {
constexpr auto kFirstRetry = std::chrono::seconds(1);
constexpr auto kLastRetry = std::chrono::seconds(60);
}  // namespace

// Under op_, after teardown. The tunnel's removal has tried once already and
// kept its record of what is left; trying again here gives the reason.
Status Agent::restoreAfterTeardown() {
  if (!opts_.restoreNetwork) return {};
  Status st = opts_.restoreNetwork(dnsBackupPath());
  if (st) return {};
  std::string text = std::string(protocol::kRestoreFailed) + " (retrying): " + st.error().text();
  logLine(text);
  std::lock_guard lk(restoreMu_);
  if (!restoreRunning_ && !restoreStop_) {
    if (restorer_.joinable()) restorer_.join();  // an earlier loop that has ended
    restoreRunning_ = true;
    restorer_ = std::thread([this] { restoreLoop(); });
  }
  return fail(text);
}

void Agent::restoreLoop() {
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstRetry);
  std::unique_lock lk(restoreMu_);
  while (!restoreCv_.wait_for(lk, wait, [this] { return restoreStop_; })) {
    lk.unlock();
    bool done = false;
    {
      // A connect or disconnect under way goes first; try again later.
      std::unique_lock op(op_, std::try_to_lock);
      if (op.owns_lock()) {
        bool tunnelUp = false;
        {
          std::lock_guard s(mu_);
          tunnelUp = tun_ != nullptr;
        }
        // A new tunnel's set-up took the record over and restores it when it goes.
        if (tunnelUp) {
          done = true;
        } else if (Status st = opts_.restoreNetwork(dnsBackupPath()); st) {
          done = true;
          logLine("network settings restored");
          std::lock_guard s(mu_);
          if (lastError_.starts_with(protocol::kRestoreFailed)) lastError_.clear();
        }
      }
    }
    lk.lock();
    if (done) break;
    wait = std::min(wait * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kLastRetry));
  }
  restoreRunning_ = false;
}

void Agent::stopRestoreLoop() {
  {
    std::lock_guard lk(restoreMu_);
    restoreStop_ = true;
  }
  restoreCv_.notify_all();
  if (restorer_.joinable()) restorer_.join();
}

}  // namespace halvex::agent
