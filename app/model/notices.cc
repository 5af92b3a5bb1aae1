#include "model/notices.h"

namespace halvex::model {
namespace {

// States in which the agent says nothing about the tunnel: they neither end
// nor start anything (an agent restarting keeps what was being told).
bool silent(const QString& state) {
  return state == QLatin1String("NOT_RUNNING") || state == QLatin1String("NO_PERMISSION") ||
         state == QLatin1String("LOADING");
}

}  // namespace

std::optional<Notice> NoticeTracker::observe(const Status& s) {
  if (silent(s.state)) return std::nullopt;
  const bool wasConnected = last_ == QLatin1String("CONNECTED");
  std::optional<Notice> out;
  if (s.state == QLatin1String("CONNECTING")) {
    // Without the agent's word, a connected tunnel going back to connecting
    // at the same place is a drop; at another place it is someone's switch.
    const bool drop = s.repairing || (wasConnected && s.location == lastLocation_);
    if (drop && !dropped_) {
      dropped_ = true;
      out = Notice{Notice::Kind::dropped, std::nullopt};
    }
  } else if (s.state == QLatin1String("CONNECTED")) {
    if (dropped_) out = Notice{Notice::Kind::restored, std::nullopt};
    dropped_ = false;
  } else if (s.state == QLatin1String("ERROR")) {
    // A repair that gave up, seen mid-repair or only at its end.
    if (dropped_ || wasConnected) out = Notice{Notice::Kind::lost, s.error};
    dropped_ = false;
  } else {
    dropped_ = false;
  }
  last_ = s.state;
  lastLocation_ = s.location;
  return out;
}

void NoticeTracker::settle(const Status& s) {
  if (silent(s.state)) return;
  dropped_ = false;
  last_ = s.state;
  lastLocation_ = s.location;
}

}  // namespace halvex::model
