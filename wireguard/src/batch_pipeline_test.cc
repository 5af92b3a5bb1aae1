// The batch pipeline alone: whatever thread works on a batch, batches are
// emitted exactly once, in the order submitted, one emitter at a time, and a
// slot is never reused before its batch was emitted.
#include "batch_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <vector>

namespace halvex::wg {
namespace {

// The caller's side of one ring slot; the pipeline passes only indexes. Only state is atomic: with
// worker threads, the plain fields pass between them under the order set by the pipeline's own
// lock.
struct Slot {
  uint64_t seq = 0;       // written by the producer
  uint64_t counter = 0;   // assigned by the producer, serially
  uint64_t checksum = 0;  // written by the work
  std::atomic<int> state{0};  // 0 free, 1 submitted, 2 worked
};

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}

class BatchPipelineOrder : public ::testing::TestWithParam<size_t> {};

TEST_P(BatchPipelineOrder, BatchesAreEmittedOnceInSubmissionOrderWhateverThreadWorksOnThem) {
  constexpr uint64_t kBatches = 3000;
  const size_t workers = GetParam();
  std::vector<Slot> slots(BatchPipeline::slotsFor(workers));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint64_t> emittedSeq, emittedCounter;
  std::atomic<int> emitters{0};
  std::atomic<uint64_t> sink{0};
  bool overlap = false, dirty = false, unworked = false;
  uint64_t nextCounter = 100;
  {
    // Declared after the slots, mutex and vectors its callbacks use, so its destructor joins the
    // workers before those go away.
    BatchPipeline pipe(
        workers,
        [&](size_t s) {
          Slot& slot = slots[s];
          if (slot.state.load() != 1) unworked = true;
          // Uneven work, so that later batches often finish first.
          uint64_t x = slot.seq;
          for (uint64_t i = 0, rounds = mix(slot.seq) % 2000; i < rounds; ++i) x = mix(x);
          if (slot.seq % 7 == 0) std::this_thread::yield();
          slot.checksum = mix(slot.seq);
          sink.store(x, std::memory_order_relaxed);  // keeps the uneven work from being optimised away
          slot.state = 2;
        },
        [&](size_t s) {
          if (emitters.fetch_add(1) != 0) overlap = true;
          Slot& slot = slots[s];
          if (slot.state.load() != 2 || slot.checksum != mix(slot.seq)) dirty = true;
          // The slot cannot be handed out yet, because head_ advances only after this callback
          // returns; seq and counter can still be read below.
          slot.state = 0;
          {
            std::lock_guard lock(mu);
            emittedSeq.push_back(slot.seq);
            emittedCounter.push_back(slot.counter);
          }
          emitters.fetch_sub(1);
          cv.notify_all();
        });
    ASSERT_EQ(pipe.slots(), slots.size());
    for (uint64_t seq = 0; seq < kBatches; ++seq) {
      const size_t s = pipe.acquire();
      Slot& slot = slots[s];
      if (slot.state.load() != 0) dirty = true;  // handed out before its batch was emitted
      // submitted_ has not moved, so the next acquire() returns this same slot, its state still 0.
      // The skipped numbers (3, 14, 25 and so on) leave gaps in the emitted sequence.
      if (seq % 11 == 3) continue;                // acquired but not submitted: comes back next time
      slot.seq = seq;
      slot.counter = nextCounter;
      nextCounter += 1 + seq % 3;  // as a run of 1 to 3 packets would take
      slot.state = 1;
      pipe.submit(s);
    }
    std::unique_lock lock(mu);
    // Of the numbers below 3000, (3000 + 7) / 11 = 273 leave remainder 3 and were skipped, so 2727
    // must be emitted.
    const size_t expected = kBatches - (kBatches + 7) / 11;
    // Waits while the pipeline still exists, since its destructor drops batches not yet emitted.
    // Waiting releases mu, which the emit callback needs.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::minutes(2), [&] { return emittedSeq.size() == expected; }))
        << emittedSeq.size() << " of " << expected << " emitted";
  }
  EXPECT_FALSE(overlap) << "two threads emitted at once";
  EXPECT_FALSE(dirty) << "a slot was reused or emitted before its work was done";
  EXPECT_FALSE(unworked) << "work ran on a slot that was not submitted";
  for (size_t i = 1; i < emittedSeq.size(); ++i) {
    // Strictly rising rules out a repeat as well as a swap, and allows for the skipped numbers.
    ASSERT_LT(emittedSeq[i - 1], emittedSeq[i]) << "at " << i;
    ASSERT_LT(emittedCounter[i - 1], emittedCounter[i]) << "at " << i;
  }
}

// One worker runs inline on a single slot; 2 means one thread and 3 slots, 4 means three threads
// and 5 slots.
INSTANTIATE_TEST_SUITE_P(Workers, BatchPipelineOrder, ::testing::Values(1, 2, 4));

TEST(BatchPipeline, StoppingWithBatchesInFlightReturnsAndEmitsNoneTwice) {
  std::atomic<int> emitted{0}, worked{0};
  {
    BatchPipeline pipe(
        3, [&](size_t) { worked.fetch_add(1); }, [&](size_t) { emitted.fetch_add(1); });
    // Three workers have 4 slots, so acquire() never blocks here and the destructor may find
    // batches unclaimed. How many get through depends on timing, so only upper bounds are checked.
    for (int i = 0; i < 3; ++i) pipe.submit(pipe.acquire());
  }
  EXPECT_LE(emitted.load(), worked.load());
  EXPECT_LE(worked.load(), 3);
}

TEST(DataPathWorkers, EnvironmentSwitchesAreHonouredAndBadValuesIgnored) {
  const char* keepWorkers = std::getenv("HALVEX_WG_WORKERS");
  const char* keepOff = std::getenv("HALVEX_WG_OFFLOADS_OFF");
  // Copied because changing the environment may invalidate what getenv() returned; the pointers
  // later tell only whether the variable was set.
  const std::string savedWorkers = keepWorkers ? keepWorkers : "", savedOff = keepOff ? keepOff : "";
  ::unsetenv("HALVEX_WG_OFFLOADS_OFF");
  ::unsetenv("HALVEX_WG_WORKERS");
  const size_t byCpus = dataPathWorkers();
  EXPECT_GE(byCpus, 1u);
  EXPECT_LE(byCpus, 4u);
  // 17 exceeds kMaxWorkers, "2x" has text after the number and "" has no digits, so all three fall
  // back to the CPU count. List items must match whole: "workersx" does not switch off "workers".
  const struct {
    const char* workers;
    const char* off;
    size_t want;
  } cases[] = {
      {"1", nullptr, 1},          {"3", nullptr, 3},          {"16", nullptr, 16},
      {"0", nullptr, byCpus},     {"17", nullptr, byCpus},    {"2x", nullptr, byCpus},
      {"", nullptr, byCpus},      {"-2", nullptr, byCpus},    {"3", "workers", 1},
      {"3", "udp-gso,all", 1},    {"3", "tun,workers", 1},    {"3", "udp-gso,tun-gro", 3},
      {nullptr, "workersx", byCpus},
  };
  for (const auto& c : cases) {
    if (c.workers) ::setenv("HALVEX_WG_WORKERS", c.workers, 1); else ::unsetenv("HALVEX_WG_WORKERS");
    if (c.off) ::setenv("HALVEX_WG_OFFLOADS_OFF", c.off, 1); else ::unsetenv("HALVEX_WG_OFFLOADS_OFF");
    EXPECT_EQ(dataPathWorkers(), c.want) << (c.workers ? c.workers : "-") << " / " << (c.off ? c.off : "-");
  }
  if (keepWorkers) ::setenv("HALVEX_WG_WORKERS", savedWorkers.c_str(), 1); else ::unsetenv("HALVEX_WG_WORKERS");
  if (keepOff) ::setenv("HALVEX_WG_OFFLOADS_OFF", savedOff.c_str(), 1); else ::unsetenv("HALVEX_WG_OFFLOADS_OFF");
}

}  // namespace
}  // namespace halvex::wg
