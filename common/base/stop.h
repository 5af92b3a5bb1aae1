#pragma once
// A request to abandon work, made by one thread and seen by another: what
// std::stop_source/stop_token/stop_callback give, which the C++ library of
// the Apple toolchains does not offer yet.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace halvex {

namespace detail {
struct StopState {
  std::mutex mu;  // held while callbacks run
  // Read without the lock, so a callback may take a lock that a reader holds.
  std::atomic<bool> requested{false};
  std::list<std::function<void()>> callbacks;
};
}  // namespace detail

// Never stopped when default-made.
class StopToken {
 public:
  StopToken() = default;
  bool stopRequested() const;

 private:
  friend class StopSource;
  friend class StopCallback;
  explicit StopToken(std::shared_ptr<detail::StopState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::StopState> state_;
};

class StopSource {
 public:
  StopSource() : state_(std::make_shared<detail::StopState>()) {}
  StopToken token() const { return StopToken(state_); }
  // Runs every registered callback once, in this thread; later calls do nothing.
  void requestStop();

 private:
  std::shared_ptr<detail::StopState> state_;
};

// Runs fn when a stop is requested while it lives (at once when it already
// was). Its destructor returns only after a run of fn in another thread ends,
// so fn may use what the caller's frame holds. fn must not throw.
class StopCallback {
 public:
  StopCallback(const StopToken& token, std::function<void()> fn);
  ~StopCallback();
  StopCallback(const StopCallback&) = delete;
  StopCallback& operator=(const StopCallback&) = delete;

 private:
  std::shared_ptr<detail::StopState> state_;
  std::list<std::function<void()>>::iterator it_;
};

}  // namespace halvex
