#pragma once
// One exchange with the agent over its control socket, the way every client
// does it: a request line out, an answer line back, then the agent hangs up.
#include <chrono>
#include <functional>
#include <string>

#include "protocol/protocol.h"

namespace halvex::cli {

struct Answer {
  // NoPermission: the agent refused this account ("permission denied: ...",
  // kept in problem), or the socket file is closed to it.
  enum class Outcome { Answered, NotRunning, NoPermission, Failed };
  Outcome outcome = Outcome::Failed;
  protocol::Response response;  // when Answered
  std::string problem;          // when Failed or NoPermission: why there is no answer
  bool ok() const { return outcome == Outcome::Answered; }
};

// While the answer is awaited, tick (when given) runs about every 100 ms.
Answer ask(const std::string& socketPath, const protocol::Request& request, std::chrono::milliseconds limit,
           const std::function<void()>& tick = {});

}  // namespace halvex::cli
