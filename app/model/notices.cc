#include "model/notices.h"

#include "client/agent_client.h"

namespace halvex::model {
namespace {

// States in which the agent says nothing about the tunnel: they neither end
// nor start anything.
bool silent(const QString& state) {
  return state == QLatin1String("NO_PERMISSION") || state == QLatin1String("LOADING");
}

}  // namespace

std::optional<Notice> NoticeTracker::observe(const Status& s) {
  if (silent(s.state)) return std::nullopt;
  const bool wasConnected = last_ == client::AgentState::kConnected;
  std::optional<Notice> out;
  if (s.state == QLatin1String("NOT_RUNNING")) {
    // The tunnel went with the service: told at once. What the agent does at
    // its next start (resuming the tunnel) is a fresh start, not a drop.
    if ((wasConnected || dropped_) && !stopped_) {
      stopped_ = true;
      out = Notice{Notice::Kind::serviceStopped, std::nullopt, s.blocking};
    }
    dropped_ = false;
  } else if (s.state == client::AgentState::kConnecting) {
    // Without the agent's word, a connected tunnel going back to connecting
    // at the same place is a drop; at another place it is someone's switch.
    const bool drop = s.repairing || (wasConnected && s.location == lastLocation_);
    if (drop && !dropped_ && !stopped_) {
      dropped_ = true;
      out = Notice{Notice::Kind::dropped, std::nullopt};
    }
  } else if (s.state == client::AgentState::kConnected) {
    if (dropped_ || stopped_) out = Notice{Notice::Kind::restored, std::nullopt};
    dropped_ = stopped_ = false;
  } else if (s.state == client::AgentState::kError) {
    // A repair that gave up, seen mid-repair or only at its end.
    if (dropped_ || wasConnected) out = Notice{Notice::Kind::lost, s.error};
    dropped_ = stopped_ = false;
  } else {
    dropped_ = stopped_ = false;
  }
  last_ = s.state;
  lastLocation_ = s.location;
  return out;
}

void NoticeTracker::settle(const Status& s) {
  if (silent(s.state) || s.state == QLatin1String("NOT_RUNNING")) return;
  dropped_ = stopped_ = false;
  last_ = s.state;
  lastLocation_ = s.location;
}

}  // namespace halvex::model
