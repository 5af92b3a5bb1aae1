/*
 * Runs RetryLoop on its real thread and the real clock, with attempts that report back through
 * promises and atomic counters. Pauses are checked only against a least length, so a slow machine
 * does not fail a test. The cases cover how pauses grow, stopping from outside and from within an
 * attempt, and starting again after a loop has ended.
 */
#include "agent/retry_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

namespace halvex::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Attempts that fail until the n-th, with the time each began.
struct Recorder {
  // Counted from 1: with 5, four calls return false and the fifth sets finished and returns true.
  int succeedAt;
  std::mutex mu;
  std::vector<Clock::time_point> at;
  std::promise<void> finished;
  bool operator()() {
    std::lock_guard lk(mu);
    at.push_back(Clock::now());
    const bool done = static_cast<int>(at.size()) == succeedAt;
    if (done) finished.set_value();
    return done;
  }
};

struct PauseCase {
  const char* name;
  RetryLoop::Pauses pauses;
  int attempts;
  // The least time before each attempt, from the start and then from the one before.
  std::vector<std::chrono::milliseconds> least;
};

class RetryLoopPauses : public testing::TestWithParam<PauseCase> {};

TEST_P(RetryLoopPauses, WaitsTwiceAsLongAfterEachFailureUpToTheLongest) {
  const PauseCase& c = GetParam();
  Recorder rec{c.attempts, {}, {}, {}};
  RetryLoop loop;
  const auto started = Clock::now();
  ASSERT_TRUE(loop.start(c.pauses, [&] { return rec(); }));
  ASSERT_EQ(rec.finished.get_future().wait_for(60s), std::future_status::ready);
  // finished is set inside the last attempt, before the loop has ended; the join here settles
  // running() for the check below.
  loop.stop();
  std::lock_guard lk(rec.mu);
  ASSERT_EQ(rec.at.size(), c.least.size());
  for (size_t i = 0; i < rec.at.size(); ++i) {
    const auto from = i == 0 ? started : rec.at[i - 1];
    EXPECT_GE(rec.at[i] - from, c.least[i]) << "attempt " << i + 1;
  }
  EXPECT_FALSE(loop.running());
}

// With 20 ms and 50 ms the pauses are 20, 40, then min(80, 50) = 50; waitFirst puts the first of
// them before attempt one. With 30 and 10 the limit is max(10, 30) = 30.
INSTANTIATE_TEST_SUITE_P(
    Cases, RetryLoopPauses,
    testing::Values(
        PauseCase{"first_at_once", {20ms, 50ms, false}, 5, {0ms, 20ms, 40ms, 50ms, 50ms}},
        PauseCase{"first_after_a_pause", {20ms, 50ms, true}, 4, {20ms, 40ms, 50ms, 50ms}},
        PauseCase{"done_at_the_first", {1h, 1h, false}, 1, {0ms}},
        // A longest wait shorter than the first is no reason to hurry.
        PauseCase{"longest_below_first", {30ms, 10ms, false}, 3, {0ms, 30ms, 30ms}}),
    [](const testing::TestParamInfo<PauseCase>& p) { return std::string(p.param.name); });

TEST(RetryLoop, StopEndsAPauseAtOnceAndNothingIsTriedAfter) {
  std::atomic<int> tries{0};
  std::promise<void> tried;
  RetryLoop loop;
  ASSERT_TRUE(loop.start({1h, 1h, false}, [&] {
    // Guarded because a second set_value would throw on the loop's thread and end the program.
    if (tries.fetch_add(1) == 0) tried.set_value();
    return false;
  }));
  ASSERT_EQ(tried.get_future().wait_for(60s), std::future_status::ready);
  loop.stop();  // would hang for an hour if the pause went on
  EXPECT_EQ(tries.load(), 1);
  EXPECT_FALSE(loop.running());
  EXPECT_FALSE(loop.start({1ms, 1ms, false}, [] { return true; })) << "a stopped loop starts again";
}

TEST(RetryLoop, OneLoopAtATimeAndAnotherOnceItEnded) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> running;
  RetryLoop loop;
  ASSERT_TRUE(loop.start({1ms, 1ms, false}, [&] {
    running.set_value();
    // Held here, the attempt keeps the loop running while the second start is refused.
    released.wait();
    return true;
  }));
  running.get_future().wait();
  EXPECT_TRUE(loop.running());
  EXPECT_FALSE(loop.start({1ms, 1ms, false}, [] { return true; }));
  release.set_value();
  // The attempt's return comes a little before running_ is cleared, so the end is polled for,
  // about 60 seconds at most.
  for (int i = 0; i < 6000 && loop.running(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(loop.running());
  std::promise<void> again;
  EXPECT_TRUE(loop.start({1ms, 1ms, false}, [&] {
    again.set_value();
    return true;
  }));
  EXPECT_EQ(again.get_future().wait_for(60s), std::future_status::ready);
}

TEST(RetryLoop, AnAttemptMayStopItsOwnLoop) {
  RetryLoop loop;
  std::atomic<int> tries{0};
  std::promise<void> tried;
  ASSERT_TRUE(loop.start({1ms, 1ms, false}, [&] {
    loop.stop();  // from the loop's own thread: must not join itself
    if (tries.fetch_add(1) == 0) tried.set_value();
    // A false would bring another try after 1 ms; the single try counted below shows that the loop
    // saw the stop first.
    return false;
  }));
  ASSERT_EQ(tried.get_future().wait_for(60s), std::future_status::ready);
  for (int i = 0; i < 6000 && loop.running(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(loop.running());
  EXPECT_EQ(tries.load(), 1);
}

}  // namespace
}  // namespace halvex::agent
