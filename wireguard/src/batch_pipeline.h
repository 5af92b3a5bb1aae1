#pragma once
// Hands numbered batches from one producer to a few worker threads and emits
// them in the order they were submitted. The producer fills a slot of a fixed
// ring and submits it; any thread runs the work on it (encryption or
// decryption); whichever thread finishes the oldest outstanding batch emits it
// and every finished batch after it, one emitter at a time. One lock per batch,
// none per packet; the slots and their buffers belong to the caller.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace halvex::wg {

// Crypto threads per direction: 1 when HALVEX_WG_OFFLOADS_OFF names "workers"
// or "all", else HALVEX_WG_WORKERS (1 to kMaxWorkers) when set, else half the
// online CPUs, 1 to 4. 1 means no pool: everything runs inline in the reading
// thread.
inline constexpr size_t kMaxWorkers = 16;
size_t dataPathWorkers();

// Whether HALVEX_WG_OFFLOADS_OFF (a comma list) names this speed-up or "all".
bool speedUpSwitchedOff(std::string_view name);

class BatchPipeline {
 public:
  using Stage = std::function<void(size_t slot)>;

  // workers: threads doing the work, the producer counted (it helps while
  // the ring is full). 1: submit() works and emits inline, no threads.
  // slots(): the ring size the caller must provide buffers for.
  BatchPipeline(size_t workers, Stage work, Stage emit);
  ~BatchPipeline();  // batches not yet emitted are dropped
  BatchPipeline(const BatchPipeline&) = delete;
  BatchPipeline& operator=(const BatchPipeline&) = delete;

  static size_t slotsFor(size_t workers) { return workers <= 1 ? 1 : workers + 1; }
  size_t slots() const { return done_.size(); }

  // The slot for the next batch. Blocks while every slot is in flight,
  // working on submitted batches meanwhile. A slot acquired and not submitted
  // is handed out again by the next call.
  size_t acquire();
  void submit(size_t slot);

 private:
  void workerLoop();
  // Runs the work of the oldest unclaimed batch; lock held on entry and exit.
  void workOne(std::unique_lock<std::mutex>& lock);

  const Stage work_, emit_;
  std::mutex mu_;
  std::condition_variable workCv_, freeCv_;
  uint64_t head_ = 0;       // oldest batch not yet emitted
  uint64_t claimed_ = 0;    // batches whose work has been taken
  uint64_t submitted_ = 0;  // batches handed over
  std::vector<uint8_t> done_;  // per slot: work finished, not yet emitted
  bool emitting_ = false;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace halvex::wg
