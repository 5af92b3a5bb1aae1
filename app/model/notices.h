#pragma once
// When the tunnel drops without the user asking, the person wants to hear it
// once, and once more when it is back or lost for good. NoticeTracker turns
// the sequence of polled states into those few events; states that follow
// the user's own actions only move its baseline.
#include <QString>
#include <optional>

namespace halvex::model {

struct Notice {
  enum class Kind { dropped, restored, lost, serviceStopped };
  Kind kind;
  // The agent's error text, for a lost connection.
  std::optional<QString> error;
  // The service stopped with its lock-down block in place.
  bool blocking = false;

  bool operator==(const Notice&) const = default;
};

class NoticeTracker {
 public:
  struct Status {
    QString state;
    // The agent is repairing a tunnel the user still wants.
    bool repairing = false;
    std::optional<QString> location;
    std::optional<QString> error;
    // The lock-down block stands (for a stopped service: its record).
    bool blocking = false;
  };

  // A status nobody here asked for: the event it completes, if any.
  std::optional<Notice> observe(const Status& status);
  // A status that answers the user's own action: nothing to tell.
  void settle(const Status& status);

 private:
  std::optional<QString> last_;
  std::optional<QString> lastLocation_;
  // A drop has been told and neither its return nor its loss yet.
  bool dropped_ = false;
  // The service stopped under a wanted tunnel, and that has been told.
  bool stopped_ = false;
};

}  // namespace halvex::model
