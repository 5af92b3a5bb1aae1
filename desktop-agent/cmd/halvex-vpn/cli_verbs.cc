// The verbs of the command line. Each asks the agent over its control socket
// and turns the answer into English lines, or prints the answer as JSON.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "cli.h"
#include "cli_client.h"
#include "cli_doctor.h"
#include "cli_format.h"

namespace halvex::cli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Status, device and location requests are answered at once, the location
// list within the control plane's 15 s; actions wait for a connection attempt,
// which the agent answers within its 60 s connection deadline or not at all.
constexpr auto kQueryLimit = 30s;
constexpr auto kActionLimit = 75s;

void out(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}
void err(const std::string& text) {
  std::fputs((text + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// A spinner with the elapsed seconds while an action runs; only on a
// terminal, so scripts and logs get nothing extra.
class Progress {
 public:
  Progress(std::string what, bool enabled) : what_(std::move(what)), on_(enabled && ::isatty(STDOUT_FILENO) == 1) {}
  ~Progress() { clear(); }
  void tick() {
    if (!on_) return;
    auto elapsed = std::chrono::floor<std::chrono::seconds>(Clock::now() - start_);
    out("\r" + spinnerFrame(ticks_++, what_, elapsed) + "\x1b[K");
    drawn_ = true;
  }
  void clear() {
    if (drawn_) out("\r\x1b[K");
    drawn_ = false;
  }

 private:
  std::string what_;
  bool on_;
  bool drawn_ = false;
  size_t ticks_ = 0;
  Clock::time_point start_ = Clock::now();
};

// Exit status and message for an exchange that brought no answer.
int noAnswer(const Answer& a) {
  if (a.outcome == Answer::Outcome::NotRunning) {
    err(kNotRunning);
    return kExitNotRunning;
  }
  if (a.outcome == Answer::Outcome::NoPermission) {
    err(kNoPermission);
    return kExitNoPermission;
  }
  err(printable(a.problem));
  return kExitFailed;
}

// An answer of the wrong type: the agent's error, or what came instead.
int unexpected(const protocol::Response& r) {
  err(r.type == "ERROR" ? printable(r.error) : "unexpected answer from the agent: " + printable(r.type));
  return kExitFailed;
}

void printJson(const protocol::Response& r) { out(protocol::encodeResponse(r) + "\n"); }

Answer getStatus(const Settings& s) { return ask(s.socketPath, {"GET_STATUS", ""}, kQueryLimit); }

// STATUS after a successful connection; the public address follows a moment
// later, from the agent's query of the echo service.
std::optional<protocol::Response> statusWithAddress(const Settings& s) {
  std::optional<protocol::Response> last;
  for (int i = 0; i < 15; ++i) {
    auto a = getStatus(s);
    if (!a.ok() || a.response.type != "STATUS") break;
    last = a.response;
    if (last->publicIp || last->state != protocol::states::kConnected) break;
    std::this_thread::sleep_for(200ms);
  }
  return last;
}

std::string connectedLine(const protocol::Response& st) {
  std::string line = "Connected to " + placeText(st);
  if (st.publicIp) line += ", public IP " + printable(*st.publicIp);
  return line + ".\n";
}

int status(const Settings& s, const Invocation& inv) {
  auto a = getStatus(s);
  if (!a.ok()) return noAnswer(a);
  if (a.response.type != "STATUS") return unexpected(a.response);
  // The settings join the status; an agent that has none shows none.
  if (auto set = ask(s.socketPath, {"GET_SETTINGS", ""}, kQueryLimit); set.ok() && set.response.type == "SETTINGS") {
    a.response.lockdown = set.response.lockdown;
    a.response.resume = set.response.resume;
    a.response.lan = set.response.lan;
  }
  if (inv.json) printJson(a.response);
  else {
    std::string text;
    for (const auto& l : statusLines(a.response, std::chrono::system_clock::now())) text += l + "\n";
    out(text);
  }
  return kExitOK;
}

// A CONNECT or a reconnecting SET_LOCATION: the answer, or the verdict read
// from STATUS when the answer was lost (the agent drops it when the attempt
// outlasts the connection's deadline).
int action(const Settings& s, const Invocation& inv, const protocol::Request& req, const std::string& expectType,
           const std::string& progress, const std::string& failedWhat,
           const std::function<std::string(const protocol::Response&)>& done) {
  Progress p(progress, !inv.json && !progress.empty());
  p.tick();
  auto a = ask(s.socketPath, req, kActionLimit, [&p] { p.tick(); });
  p.clear();
  if (a.outcome == Answer::Outcome::NotRunning || a.outcome == Answer::Outcome::NoPermission) return noAnswer(a);
  if (!a.ok()) {
    auto st = getStatus(s);
    if (!st.ok() || st.response.type != "STATUS" || st.response.state != protocol::states::kConnected) return noAnswer(a);
    a.outcome = Answer::Outcome::Answered;
    a.response = protocol::Result(expectType, {});
  }
  const protocol::Response& r = a.response;
  if (r.type != expectType) return unexpected(r);
  if (inv.json) printJson(r);
  if (!r.success.value_or(false)) {
    err(failedWhat + ": " + printable(r.error));
    return kExitFailed;
  }
  if (!inv.json) out(done(r));
  return kExitOK;
}

// Asks the agent's list before a location is sent: a typo must neither drop a
// working tunnel nor stay chosen. An exit status when the location is refused.
std::optional<int> refuseUnknownLocation(const Settings& s, const std::string& id) {
  auto a = ask(s.socketPath, {"GET_LOCATIONS", ""}, kQueryLimit);
  if (a.outcome == Answer::Outcome::NotRunning || a.outcome == Answer::Outcome::NoPermission) return noAnswer(a);
  std::string problem;
  if (!a.ok()) problem = printable(a.problem);
  else if (a.response.type == "ERROR") problem = printable(a.response.error);
  else if (a.response.type != "LOCATIONS") problem = "unexpected answer from the agent: " + printable(a.response.type);
  else problem = unknownLocationText(a.response.locations, id);
  if (problem.empty()) return std::nullopt;
  if (!a.ok() || a.response.type != "LOCATIONS") problem = "Cannot check the location " + printable(id) + ": " + problem;
  err(problem);
  return kExitFailed;
}

int connect(const Settings& s, const Invocation& inv) {
  std::string loc = inv.operands.empty() ? "" : inv.operands[0];
  if (!loc.empty()) {
    if (auto refused = refuseUnknownLocation(s, loc)) return *refused;
  }
  return action(s, inv, {"CONNECT", loc}, "CONNECT_RESULT", loc.empty() ? "Connecting" : "Connecting to " + printable(loc),
                "Connection failed", [&s](const protocol::Response&) {
                  auto st = statusWithAddress(s);
                  return st ? connectedLine(*st) : std::string("Connected.\n");
                });
}

int disconnect(const Settings& s, const Invocation& inv) {
  auto a = ask(s.socketPath, {"DISCONNECT", ""}, kActionLimit);
  if (!a.ok()) return noAnswer(a);
  const protocol::Response& r = a.response;
  if (r.type != "DISCONNECT_RESULT") return unexpected(r);
  if (inv.json) printJson(r);
  if (!r.success.value_or(false)) {
    err("Disconnect failed: " + printable(r.error));
    return kExitFailed;
  }
  if (!inv.json) out("Disconnected.\n");
  return kExitOK;
}

int locations(const Settings& s, const Invocation& inv) {
  auto a = ask(s.socketPath, {"GET_LOCATIONS", ""}, kQueryLimit);
  if (!a.ok()) return noAnswer(a);
  if (a.response.type != "LOCATIONS") return unexpected(a.response);
  if (inv.json) {
    printJson(a.response);
    return kExitOK;
  }
  if (a.response.locations.empty()) {
    out("No locations are offered right now.\n");
    return kExitOK;
  }
  auto st = getStatus(s);
  std::string current = st.ok() ? st.response.location.value_or("") : "";
  out(locationsTable(a.response.locations, current));
  return kExitOK;
}

int location(const Settings& s, const Invocation& inv) {
  const std::string& id = inv.operands[0];
  auto before = getStatus(s);
  if (before.outcome == Answer::Outcome::NotRunning || before.outcome == Answer::Outcome::NoPermission)
    return noAnswer(before);
  if (auto refused = refuseUnknownLocation(s, id)) return *refused;
  // The agent reconnects only when connected elsewhere; only then is there
  // anything to wait for.
  bool reconnects = before.ok() && before.response.state == protocol::states::kConnected && before.response.location != id;
  return action(s, inv, {"SET_LOCATION", id}, "SET_LOCATION_RESULT",
                reconnects ? "Reconnecting to " + printable(id) : "",
                reconnects ? "Reconnection failed" : "Could not set the location",
                [&](const protocol::Response&) {
                  if (!reconnects) return "Location set to " + printable(id) + ".\n";
                  auto st = statusWithAddress(s);
                  return st ? connectedLine(*st) : "Connected to " + printable(id) + ".\n";
                });
}

// lockdown on|off, resume on|off, lan on|off.
int setting(const Settings& s, const Invocation& inv) {
  const bool on = inv.operands[0] == "on";
  protocol::Request req{"SET_SETTINGS", ""};
  if (inv.verb == "lockdown") req.lockdown = on;
  else if (inv.verb == "lan") req.lan = on;
  else req.resume = on;
  auto a = ask(s.socketPath, req, kQueryLimit);
  if (!a.ok()) return noAnswer(a);
  const protocol::Response& r = a.response;
  std::optional<bool> now = inv.verb == "lockdown" ? r.lockdown : inv.verb == "lan" ? r.lan : r.resume;
  if (r.type != "SETTINGS" || !now) return unexpected(r);
  if (inv.json) printJson(r);
  else out(settingLine(inv.verb, *now));
  return kExitOK;
}

}  // namespace

bool isVerb(std::string_view word) {
  return word == "status" || word == "connect" || word == "disconnect" || word == "locations" ||
         word == "location" || word == "lockdown" || word == "resume" || word == "lan" || word == "doctor";
}

int run(const std::vector<std::string>& args, const Settings& s) {
  Invocation inv = parseArgs(args);
  if (!inv.problem.empty()) {
    err("halvex-vpn: " + printable(inv.problem));
    err(kUsage);
    return kExitUsage;
  }
  if (inv.verb == "status") return status(s, inv);
  if (inv.verb == "connect") return connect(s, inv);
  if (inv.verb == "disconnect") return disconnect(s, inv);
  if (inv.verb == "locations") return locations(s, inv);
  if (inv.verb == "location") return location(s, inv);
  if (inv.verb == "lockdown" || inv.verb == "resume" || inv.verb == "lan") return setting(s, inv);
  if (inv.verb == "doctor") return runDoctor(s, inv.json);
  err("unknown command " + inv.verb);
  return kExitUsage;
}

}  // namespace halvex::cli
