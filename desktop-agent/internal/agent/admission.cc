/*
 * Decides whether a connecting peer may use the agent, from a uid range read out of a login
 * settings file, a set of group ids and one named group's member list. Control enters at admit,
 * which lets root through, has refresh reload those sources when they are stale, then tries the
 * uid range, the peer's gid and lastly a verdict kept per uid. The account lookups behind a
 * verdict are in decide. The refresh has to come first, because it fills the range and groups and
 * drops verdicts reached from older data.
 */
#include "agent/admission.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>

#include "base/files.h"
#include "protocol/protocol.h"

namespace halvex::agent {
namespace {

// The type of a group in getgrouplist's list, as this system declares it.
template <typename F>
struct GroupListEntry;
template <typename G>
struct GroupListEntry<int (*)(const char*, G, G*, int*)> {
  using type = G;
};
// Since C++17 noexcept is part of a function's type, so a getgrouplist declared with it does not
// match the specialization above.
template <typename G>
struct GroupListEntry<int (*)(const char*, G, G*, int*) noexcept> {
  using type = G;
};

}  // namespace

bool PeerAdmission::Stamp::operator==(const Stamp& o) const {
  return present == o.present && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec;
}

PeerAdmission::PeerAdmission(PeerPolicy policy, Options options) : policy_(std::move(policy)), opts_(std::move(options)) {}

PeerAdmission::Stamp PeerAdmission::stampOf(const std::string& path) {
  Stamp s;
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return s;
  s.present = true;
  s.dev = sb.st_dev;
  s.ino = sb.st_ino;
  s.size = sb.st_size;
  s.mtime = modifiedTime(sb);
  return s;
}

void PeerAdmission::refresh(Clock::time_point now) {
  // Stamps are taken before the files are read, so an edit made during the reload differs from the
  // stored stamp and causes another reload.
  std::vector<Stamp> stamps;
  stamps.reserve(1 + opts_.watched.size());
  stamps.push_back(stampOf(policy_.loginDefs));
  for (const auto& w : opts_.watched) stamps.push_back(stampOf(w));
  if (fetched_ && now - *fetched_ < opts_.keep && stamps == stamps_) return;
  stamps_ = std::move(stamps);
  fetched_ = now;
  verdicts_.clear();
  auto defs = readFile(policy_.loginDefs);
  range_ = uidRangeOf(defs ? *defs : std::string());
  groups_ = policy_.groups;
  members_.clear();
  ++lookups_;
  std::vector<char> buf(16384);
  // The buffer grows fourfold from 16384 bytes and reaches the 64 MiB limit on the seventh call,
  // so eight rounds suffice.
  for (int round = 0; round < 8; ++round) {
    group gr{};
    group* found = nullptr;
    const int err = ::getgrnam_r(policy_.groupName.c_str(), &gr, buf.data(), buf.size(), &found);
    if (err == ERANGE && buf.size() < (64u << 20)) {  // a large group: room for its member list
      buf.resize(buf.size() * 4);
      continue;
    }
    if (err == 0 && found) {
      groups_.push_back(found->gr_gid);
      for (char** m = found->gr_mem; m && *m; ++m) members_.emplace(*m);
    }
    break;
  }
}

// By the uid alone: the peer's own group was looked at before.
bool PeerAdmission::decide(const PeerCredentials& peer) {
  // Member names are loaded only together with their group's gid, so without groups there are no
  // names to match either.
  if (groups_.empty()) return false;
  ++lookups_;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(peer.uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  if (std::find(groups_.begin(), groups_.end(), found->pw_gid) != groups_.end()) return true;
  if (members_.count(found->pw_name)) return true;
  // Groups named by id alone (macOS "staff") are known to the directory
  // service, not by a member list: asked once per uid while the verdict stands.
  if (!policy_.groups.empty()) {
    using G = GroupListEntry<decltype(&::getgrouplist)>::type;  // macOS's are int, Linux's gid_t
    std::vector<G> list(64);
    for (int round = 0; round < 4; ++round) {
      int n = static_cast<int>(list.size());
      if (::getgrouplist(found->pw_name, static_cast<G>(found->pw_gid), list.data(), &n) >= 0) {
        list.resize(static_cast<size_t>(n));
        for (auto g : list)
          if (std::find(policy_.groups.begin(), policy_.groups.end(), static_cast<gid_t>(g)) != policy_.groups.end())
            return true;
        break;
      }
      // Growing at least fourfold (64, 256, 1024, 4096) makes progress even if n does not report
      // the needed count.
      list.resize(std::max(list.size() * 4, static_cast<size_t>(n)));
    }
  }
  return false;
}

Status PeerAdmission::admit(const PeerCredentials& peer) {
  if (peer.uid == 0) return {};
  const auto now = opts_.now();
  refresh(now);
  if (peer.uid >= range_.min && peer.uid <= range_.max) return {};
  // A gid match is not stored as a verdict, since another process of the same uid may run under a
  // different group.
  bool allowed = std::find(groups_.begin(), groups_.end(), peer.gid) != groups_.end();
  if (!allowed) {
    if (auto it = verdicts_.find(peer.uid); it != verdicts_.end() && now < it->second.until) {
      allowed = it->second.allowed;
    } else {
      allowed = decide(peer);
      if (verdicts_.size() >= opts_.maxVerdicts) verdicts_.clear();
      // Refusals are kept too, so a refused uid that keeps reconnecting does not repeat the
      // lookups each time.
      verdicts_[peer.uid] = Verdict{allowed, now + opts_.keep};
    }
  }
  if (allowed) return {};
  return fail(protocol::refusalText("uid " + std::to_string(peer.uid) + " is not an ordinary account nor in the group " +
                                    policy_.groupName));
}

}  // namespace halvex::agent
