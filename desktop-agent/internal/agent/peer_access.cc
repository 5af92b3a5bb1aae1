/*
 * Decides whether a local account is served, from the uid and gid of its connection. admitPeer()
 * tries the cheapest test first: root, then the uid range that uidRangeOf() parses from the
 * login.defs text, then group membership through memberOfAny() and inGroups(). memberOfGroup()
 * answers the same question for one named group with its own lookup. Nothing is kept between
 * calls, and a failed user or group lookup counts as not being a member.
 */
#include "agent/peer_access.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <sstream>
#include <string_view>

#include "base/files.h"
#include "protocol/protocol.h"

namespace halvex::agent {
namespace {

// Group lists are int on macOS and gid_t elsewhere.
template <typename G>
bool inGroups(int (*list)(const char*, G, G*, int*), const char* name, gid_t primary,
              const std::vector<gid_t>& wanted) {
  // A negative result means the array was too small. Some systems then put the needed count in n
  // and others leave it as it was, so the array grows to the larger of n and four times its size:
  // 64, 256, 1024, 4096 if n never helps. After four tries the answer is no.
  std::vector<G> groups(64);
  for (int round = 0; round < 4; ++round) {
    int n = static_cast<int>(groups.size());
    if (list(name, static_cast<G>(primary), groups.data(), &n) >= 0) {
      // Drops the unused tail, whose zeros would otherwise match a wanted group 0.
      groups.resize(static_cast<size_t>(n));
      return std::any_of(groups.begin(), groups.end(), [&](G g) {
        return std::find(wanted.begin(), wanted.end(), static_cast<gid_t>(g)) != wanted.end();
      });
    }
    groups.resize(std::max(groups.size() * 4, static_cast<size_t>(n)));
  }
  return false;
}

// Membership as the group database says now (a user added a minute ago
// counts, though their processes still carry the old group list).
bool memberOfAny(uid_t uid, gid_t peerGid, const std::vector<gid_t>& wanted) {
  if (wanted.empty()) return false;
  // The gid the peer runs with counts by itself, even if the database doesn't list the account in
  // that group.
  if (std::find(wanted.begin(), wanted.end(), peerGid) != wanted.end()) return true;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // An unknown uid gives 0 with a null result, so both are checked. The strings in pw point into
  // buf, which must live until inGroups() returns.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  return inGroups(&::getgrouplist, found->pw_name, found->pw_gid, wanted);
}

}  // namespace

bool memberOfGroup(uid_t uid, const std::string& groupName) {
  std::vector<char> gbuf(16384);
  group gr{};
  group* g = nullptr;
  // A group with many members needs a large buffer: ERANGE grows it fourfold from 16 KiB up to 64
  // MiB. After any other error, or ERANGE at that size, g is null and the answer is no.
  for (int round = 0; round < 8; ++round) {
    const int err = ::getgrnam_r(groupName.c_str(), &gr, gbuf.data(), gbuf.size(), &g);
    if (err != ERANGE || gbuf.size() >= (64u << 20)) break;
    gbuf.resize(gbuf.size() * 4);
  }
  if (!g) return false;
  std::vector<char> pbuf(16384);
  passwd pw{};
  passwd* p = nullptr;
  if (::getpwuid_r(uid, &pw, pbuf.data(), pbuf.size(), &p) != 0 || !p) return false;
  // Accounts that have the group as their primary one are usually not in its member list, so this
  // is checked separately.
  if (p->pw_gid == g->gr_gid) return true;
  for (char** m = g->gr_mem; m && *m; ++m)
    if (std::string_view(*m) == p->pw_name) return true;
  return false;
}

UidRange uidRangeOf(const std::string& text) {
  UidRange r;
  UidRange seen;
  bool haveMin = false, haveMax = false;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    if (!(words >> key >> value)) continue;
    if (key != "UID_MIN" && key != "UID_MAX") continue;
    unsigned long v = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    // The whole value must be a number from 1 to 0x7FFFFFFF: "1e3" stops at the e, "-1" doesn't
    // parse, and 0 would take root's uid into the range. A rejected line leaves an earlier good
    // one standing; of several good ones the last wins.
    if (ec != std::errc() || p != value.data() + value.size() || v == 0 || v > 0x7FFFFFFFul) continue;
    if (key == "UID_MIN") {
      seen.min = static_cast<uid_t>(v);
      haveMin = true;
    } else {
      seen.max = static_cast<uid_t>(v);
      haveMax = true;
    }
  }
  if (haveMin) r.min = seen.min;
  if (haveMax) r.max = seen.max;
  // Compared after the defaults are filled in: UID_MIN 70000 alone meets the default maximum
  // 60000, so both ends go back to the default.
  if (r.min > r.max) return UidRange{};
  return r;
}

Status admitPeer(const PeerCredentials& peer, const PeerPolicy& policy) {
  if (peer.uid == 0) return {};
  auto defs = readFile(policy.loginDefs);
  // An unreadable file is treated as empty text, which gives the default range.
  UidRange range = uidRangeOf(defs ? *defs : std::string());
  if (peer.uid >= range.min && peer.uid <= range.max) return {};
  // A copy, because the policy is const and the named group's id is added to it; if that group
  // doesn't exist, the listed ids still count.
  std::vector<gid_t> groups = policy.groups;
  {
    std::vector<char> buf(16384);
    group gr{};
    group* found = nullptr;
    if (::getgrnam_r(policy.groupName.c_str(), &gr, buf.data(), buf.size(), &found) == 0 && found)
      groups.push_back(found->gr_gid);
  }
  if (memberOfAny(peer.uid, peer.gid, groups)) return {};
  return fail(protocol::refusalText("uid " + std::to_string(peer.uid) + " is not an ordinary account nor in the group " +
                                    policy.groupName));
}

}  // namespace halvex::agent
