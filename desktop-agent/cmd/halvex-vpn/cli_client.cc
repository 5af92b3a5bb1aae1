/*
 * Turns one request to the agent into an Answer that a command can act on or print. ask gives
 * protocol::exchange the socket path, the request and a fixed deadline, then sorts the result: a
 * failed exchange becomes an outcome, with a problem text unless the agent is not running, and a
 * response counts as Answered unless it refuses the account. Callers check ok() before they read
 * response.
 */
#include "cli_client.h"

#include <cstring>

#include "base/fd.h"
#include "base/socket.h"
#include "json/json.h"
#include "nativehost/host.h"
#include "protocol/exchange.h"

namespace halvex::cli {
namespace {

Answer failed(std::string problem) {
  Answer a;
  a.outcome = Answer::Outcome::Failed;
  a.problem = std::move(problem);
  return a;
}

// The system's reason alone, as people read it after our own words.
std::string reason(const Error& e) {
  return e.sysErrno() ? std::string(std::strerror(e.sysErrno())) : std::string("i/o timeout");
}

}  // namespace

Answer ask(const std::string& socketPath, const protocol::Request& request, std::chrono::milliseconds limit,
           const std::function<void()>& tick) {
  auto r = protocol::exchange(socketPath, request, protocol::Clock::now() + limit, {.tick = tick});
  if (!r) {
    using Kind = protocol::ExchangeError::Kind;
    const Error& cause = r.error().cause;
    switch (r.error().kind) {
      case Kind::NotRunning: {
        Answer a;
        a.outcome = Answer::Outcome::NotRunning;
        // problem stays empty: the outcome alone tells the caller, and runDoctor prints
        // kNotRunning for it.
        return a;
      }
      case Kind::NoPermission: {
        Answer a = failed(cause.text());
        a.outcome = Answer::Outcome::NoPermission;
        return a;
      }
      case Kind::Unreachable:
        return failed(cause.text());
      case Kind::Send:
        return failed("cannot send the request to the agent: " + reason(cause));
      case Kind::Receive:
        return failed("cannot read the agent's answer: " + reason(cause));
      case Kind::Timeout:
        // Whole seconds by integer division: a limit of 10 s reads "within 10 s", 1500 ms would
        // read "within 1 s".
        return failed("no answer from the agent within " + std::to_string(limit.count() / 1000) + " s");
      case Kind::TooLarge:
        return failed("the agent's answer is too large");
      case Kind::Closed:
        return failed("the agent closed the connection without an answer");
      case Kind::Invalid:
        break;
    }
    // Invalid breaks out of the switch to land here, as would a kind without a case.
    return failed("invalid answer from the agent");
  }
  Answer a;
  a.response = std::move(*r);
  // The agent's refusal of this account, sent before the request is read.
  if (protocol::isRefusal(a.response)) {
    a.outcome = Answer::Outcome::NoPermission;
    a.problem = a.response.error;
    return a;
  }
  a.outcome = Answer::Outcome::Answered;
  return a;
}

}  // namespace halvex::cli
