/*
 * One mutex guards the two flags and the thread handle; the loop lets go of it while it pauses or
 * runs an attempt, so stop() can get in at either point.
 */
#include "agent/retry_loop.h"

#include <algorithm>

namespace halvex::agent {

bool RetryLoop::start(Pauses pauses, std::function<bool()> attempt) {
  std::lock_guard lk(mu_);
  if (running_ || stopped_) return false;
  // Cannot deadlock under mu_: running_ is false only once the old thread needs the lock no more.
  if (thread_.joinable()) thread_.join();  // an earlier loop that has ended
  running_ = true;
  thread_ = std::thread([this, pauses, attempt = std::move(attempt)] { run(pauses, attempt); });
  return true;
}

void RetryLoop::run(Pauses pauses, const std::function<bool()>& attempt) {
  auto pause = pauses.first;
  bool wait = pauses.waitFirst;
  std::unique_lock lk(mu_);
  while (!stopped_) {
    if (wait) {
      if (cv_.wait_for(lk, pause, [this] { return stopped_; })) break;
      // With 20 ms and 50 ms: 20, 40, then 50.
      pause = std::min(pause * 2, std::max(pauses.most, pauses.first));
    }
    wait = true;
    lk.unlock();
    const bool done = attempt();
    lk.lock();
    if (done) break;
  }
  running_ = false;
}

void RetryLoop::stop() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    // Moved out so the join happens without mu_, which run() needs to finish.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) t = std::move(thread_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
}

bool RetryLoop::running() const {
  std::lock_guard lk(mu_);
  return running_;
}

}  // namespace halvex::agent
