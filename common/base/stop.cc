#include "base/stop.h"

namespace halvex {

bool StopToken::stopRequested() const {
  return state_ && state_->requested.load();
}

void StopSource::requestStop() {
  // The lock is held while callbacks run, so a StopCallback being destroyed
  // meanwhile waits for its own run to end.
  std::lock_guard lock(state_->mu);
  if (state_->requested) return;
  state_->requested = true;
  for (auto& fn : state_->callbacks) fn();
}

StopCallback::StopCallback(const StopToken& token, std::function<void()> fn) : state_(token.state_) {
  if (!state_) return;
  std::unique_lock lock(state_->mu);
  if (state_->requested) {
    lock.unlock();
    state_.reset();
    fn();
    return;
  }
  it_ = state_->callbacks.insert(state_->callbacks.end(), std::move(fn));
}

StopCallback::~StopCallback() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->callbacks.erase(it_);
}

}  // namespace halvex
