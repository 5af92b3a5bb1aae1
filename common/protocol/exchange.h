#pragma once
// One exchange with the agent over its control socket, the way every client
// does it: a request line out, an answer line back, then the agent hangs up.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/protocol.h"

namespace halvex::protocol {

using Clock = std::chrono::steady_clock;

struct ExchangeError {
  enum class Kind {
    NotRunning,    // no socket file, or one nobody listens on
    NoPermission,  // the socket file is closed to this account
    Unreachable,   // any other failure to connect
    Send,          // the request could not be sent and no answer came
    Receive,       // reading the answer failed
    Timeout,       // no answer line by the deadline
    TooLarge,      // more than maxAnswer bytes without a line end
    Closed,        // the agent hung up without a whole answer
    Invalid,       // the answer line is not an answer
  };
  Kind kind = Kind::Invalid;
  // "dial unix <path>: ...", "write unix <path>: ...", "read: ..." or the
  // decoder's complaint; sysErrno() holds the system's reason where there is one.
  Error cause;
};

struct ExchangeOptions {
  // Agent: the protocol's decoding rules on the first value of the line.
  // Strict: decodeResponseStrict on everything read (a second value after
  // the line end rejects the answer).
  enum class Reading { Agent, Strict };
  Reading reading = Reading::Agent;
  // The agent's answers are a few kilobytes; this only bounds a broken peer.
  size_t maxAnswer = 1024 * 1024;
  // When given, runs about every 100 ms while the answer is awaited.
  std::function<void()> tick{};
};

// Connects (within two seconds at most), sends the request, reads one answer
// line and decodes it. An answer that came before the agent hung up on an
// unsent request still counts: the agent refuses an account, or says "busy",
// before it reads anything.
std::expected<Response, ExchangeError> exchange(const std::string& path, const Request& request,
                                                Clock::time_point deadline, const ExchangeOptions& options = {});
// The same for a request already encoded (one JSON object, no line end), for
// a client that chooses its members itself.
std::expected<Response, ExchangeError> exchangeLine(const std::string& path, std::string_view request,
                                                    Clock::time_point deadline, const ExchangeOptions& options = {});

}  // namespace halvex::protocol
