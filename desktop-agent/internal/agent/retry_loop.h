#pragma once
// A background thread that tries something until it works, waiting twice as
// long after each failure up to a longest wait, and that stops at once when
// asked: the shape of the agent's resume at start and of its restore of the
// network settings.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace halvex::agent {

class RetryLoop {
 public:
  struct Pauses {
    std::chrono::milliseconds first;
    std::chrono::milliseconds most;
    // The first try waits the first pause too; otherwise it runs at once.
    bool waitFirst = false;
  };

  RetryLoop() = default;
  ~RetryLoop() { stop(); }
  RetryLoop(const RetryLoop&) = delete;
  RetryLoop& operator=(const RetryLoop&) = delete;

  // Starts trying unless a loop is running or the loop has been stopped.
  // `attempt` returns true when there is nothing more to try (it worked, or
  // it is no longer wanted); it runs without the loop's lock.
  bool start(Pauses pauses, std::function<bool()> attempt);
  // For good: a pause under way ends at once and the thread is joined, unless
  // the caller is that thread (its loop then ends after its attempt).
  void stop();
  bool running() const;

 private:
  void run(Pauses pauses, const std::function<bool()>& attempt);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
  bool running_ = false;
  bool stopped_ = false;
};

}  // namespace halvex::agent
