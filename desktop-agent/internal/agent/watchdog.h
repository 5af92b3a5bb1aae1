#pragma once
// The watchdog's judgement of a connected tunnel, one sample at a time: has
// the machine slept, or does the gateway no longer answer? Pure, so tests feed
// it any history; the agent's watchdog thread samples and repairs (watchdog.cc).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace halvex::agent {

struct TunnelSample {
  std::chrono::steady_clock::time_point at;  // stops while the machine sleeps
  std::chrono::nanoseconds sleepDrift{0};    // boot clock minus monotonic clock
  uint64_t rxBytes = 0;
  uint64_t txBytes = 0;
};

class StallDetector {
 public:
  // Data sent without any answer for this long: the engine's own limit before
  // it starts a new handshake is 15 s (keepalive timeout plus rekey timeout).
  explicit StallDetector(std::chrono::milliseconds stallAfter = std::chrono::milliseconds(16000))
      : stallAfter_(stallAfter) {}

  // The reason the tunnel needs repair, or nothing. The first sample after
  // reset() only sets the baseline.
  std::optional<std::string> observe(const TunnelSample& s);
  void reset() { last_.reset(), sendingSince_.reset(); }

 private:
  std::chrono::milliseconds stallAfter_;
  std::optional<TunnelSample> last_;
  std::optional<std::chrono::steady_clock::time_point> sendingSince_;
};

// A resume shows as the boot clock running ahead of the monotonic one. The
// test hook HALVEX_TEST_SLEEP_FILE names a file whose number of seconds is
// added, so the end-to-end tests can simulate a sleep.
std::chrono::nanoseconds systemSleepDrift();

}  // namespace halvex::agent
