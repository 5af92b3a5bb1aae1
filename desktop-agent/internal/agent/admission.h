#pragma once
// The control socket's front door, fast enough to sit on the one event loop.
// The socket file is open to every account, so every connect of a refused
// account costs the loop a decision; the facts behind it (the ordinary UID
// range, the group's id and members, each uid's verdict) are kept for a few
// seconds instead of being asked of the user and group databases, which may
// be a 200k-line file or a directory server across the network, each time.
// A change of login.defs, the group or the passwd file is seen at once.
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/peer_access.h"
#include "base/error.h"

namespace halvex::agent {

class PeerAdmission {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    std::chrono::milliseconds keep{5000};  // how long a fact or a verdict stands
    // Files whose change drops what was kept (the databases behind NSS).
    std::vector<std::string> watched{"/etc/group", "/etc/passwd"};
    size_t maxVerdicts = 4096;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
  };
  explicit PeerAdmission(PeerPolicy policy) : PeerAdmission(std::move(policy), Options{}) {}
  PeerAdmission(PeerPolicy policy, Options options);

  // The same decision as admitPeer, from kept facts.
  Status admit(const PeerCredentials& peer);

  // Lookups of the databases made so far (for tests and the bench).
  size_t lookups() const { return lookups_; }

 private:
  struct Stamp {
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    bool operator==(const Stamp& o) const;
  };
  static Stamp stampOf(const std::string& path);
  void refresh(Clock::time_point now);
  bool decide(const PeerCredentials& peer);

  PeerPolicy policy_;
  Options opts_;
  std::vector<Stamp> stamps_;  // loginDefs, then watched
  std::optional<Clock::time_point> fetched_;
  UidRange range_;
  std::vector<gid_t> groups_;  // the policy's groups and the named group's id
  std::unordered_set<std::string> members_;
  struct Verdict {
    bool allowed;
    Clock::time_point until;
  };
  std::unordered_map<uid_t, Verdict> verdicts_;
  size_t lookups_ = 0;
};

}  // namespace halvex::agent
