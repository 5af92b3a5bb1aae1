#include "batch_pipeline.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace halvex::wg {

bool speedUpSwitchedOff(std::string_view name) {
  const char* env = std::getenv("HALVEX_WG_OFFLOADS_OFF");
  if (!env) return false;
  std::string_view list(env);
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    if (item == name || item == "all") return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

size_t dataPathWorkers() {
  if (speedUpSwitchedOff("workers")) return 1;
  if (const char* env = std::getenv("HALVEX_WG_WORKERS")) {
    char* end = nullptr;
    const long n = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && n >= 1 && static_cast<size_t>(n) <= kMaxWorkers) return static_cast<size_t>(n);
  }
  // Both directions share the cores, and each direction's reader already
  // keeps one busy: on two cores extra threads only add hand-offs (measured:
  // no more throughput, more CPU per byte).
  const unsigned cpus = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cpus / 2, 1, 4);
}

BatchPipeline::BatchPipeline(size_t workers, Stage work, Stage emit)
    : work_(std::move(work)), emit_(std::move(emit)), done_(slotsFor(workers), 0) {
  if (workers <= 1) return;
  threads_.reserve(workers - 1);
  for (size_t i = 1; i < workers; ++i) threads_.emplace_back([this] { workerLoop(); });
}

BatchPipeline::~BatchPipeline() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  workCv_.notify_all();
  freeCv_.notify_all();
  for (auto& t : threads_) t.join();
}

size_t BatchPipeline::acquire() {
  if (threads_.empty()) return 0;
  std::unique_lock lock(mu_);
  for (;;) {
    if (submitted_ - head_ < slots()) return static_cast<size_t>(submitted_ % slots());
    if (claimed_ < submitted_) {
      workOne(lock);
    } else {
      freeCv_.wait(lock);
    }
  }
}

void BatchPipeline::submit(size_t slot) {
  if (threads_.empty()) {
    work_(slot);
    emit_(slot);
    return;
  }
  {
    std::lock_guard lock(mu_);
    ++submitted_;
  }
  workCv_.notify_one();
}

void BatchPipeline::workerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    workCv_.wait(lock, [this] { return stopping_ || claimed_ < submitted_; });
    if (stopping_) return;
    workOne(lock);
  }
}

void BatchPipeline::workOne(std::unique_lock<std::mutex>& lock) {
  const uint64_t seq = claimed_++;
  const size_t n = slots();
  lock.unlock();
  work_(static_cast<size_t>(seq % n));
  lock.lock();
  done_[seq % n] = 1;
  // One emitter at a time, in order; a batch finished while another thread
  // emits is picked up by that thread's next look at the head.
  if (emitting_) return;
  emitting_ = true;
  while (!stopping_ && head_ < claimed_ && done_[head_ % n]) {
    const size_t slot = static_cast<size_t>(head_ % n);
    lock.unlock();
    emit_(slot);
    lock.lock();
    done_[slot] = 0;
    ++head_;
    freeCv_.notify_one();
  }
  emitting_ = false;
}

}  // namespace halvex::wg
