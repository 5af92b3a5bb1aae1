// Network settings that a tunnel's removal could not put back (a read-only
// resolver file, say) are not a success: the failure is reported and the
// restore retried until it goes through.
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
  restorer_.start({kFirstRetry, kLastRetry, true}, [this] { return restoreAttempt(); });
  return fail(text);
}

bool Agent::restoreAttempt() {
  // A connect or disconnect under way goes first; try again later.
  std::unique_lock op(op_, std::try_to_lock);
  if (!op.owns_lock()) return false;
  {
    std::lock_guard s(mu_);
    // A new tunnel's set-up took the record over and restores it when it goes.
    if (tun_ != nullptr) return true;
  }
  if (Status st = opts_.restoreNetwork(dnsBackupPath()); !st) return false;
  logLine("network settings restored");
  std::lock_guard s(mu_);
  if (lastError_.starts_with(protocol::kRestoreFailed)) lastError_.clear();
  return true;
}

}  // namespace halvex::agent
