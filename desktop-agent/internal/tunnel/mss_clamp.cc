// Record ("mss-clamp.json", 0600): {"pf":false,"pfToken":""} — "pf" true when
// the rules are pf's (macOS), with the token of our reference on pf.
#include "tunnel/mss_clamp.h"

#include <unistd.h>

#include <cctype>
#include <sstream>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "json/json.h"
#include "tunnel/exec.h"
#include "tunnel/network_common.h"

namespace halvex::tunnel {
namespace {

constexpr const char* kNftTable = "inet halvex_mss";
// Evaluated by the system's main rule set, whose scrub-anchor loads "com.apple/*".
constexpr const char* kPfAnchor = "com.apple/halvex.mss";

// The name is pasted into nft and pf rule text, so only letters and digits are let through:
// "utun4" passes, "eth0.5" does not. 15 characters is the longest interface name Linux allows.
bool validIfName(const std::string& s) {
  if (s.empty() || s.size() > 15) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// Both ends of the range are accepted.
bool validMss(int mss) { return mss >= 88 && mss <= 65495; }

// What is needed to undo the rules without the object that made them. An empty token means there
// is no pf reference to give back.
struct record {
  bool pf = false;
  std::string pfToken;
};

std::string encodeRecord(const record& r) {
  json::Writer w;
  w.beginObject().key("pf").boolean(r.pf).key("pfToken").string(r.pfToken).endObject();
  return w.take();
}

// The token ends up as an argument to pfctl, so a record with anything but digits in it is refused
// as a whole. An empty token passes.
Expected<record> decodeRecord(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  record r;
  if (auto st = json::decodeObject(*v, {json::field("pf", r.pf), json::field("pfToken", r.pfToken)}); !st)
    return std::unexpected(st.error());
  for (char c : r.pfToken)
    if (!std::isdigit(static_cast<unsigned char>(c))) return fail("MSS clamp record: invalid pf token");
  return r;
}

Status nftRemove(const std::string& nft) {
  // The add makes sure there is a table to delete, so removing twice, or removing before any rules
  // went in, is no error.
  RunResult r = run(nft, {std::string("add table ") + kNftTable + "; delete table " + kNftTable});
  // Without the tool no table of ours can have been added.
  if (!r.ok() && r.err.error().sysErrno() == ENOENT) return {};
  return r.err;
}

Status pfRemove(const record& r) {
  // Only our anchor is flushed, not the host's other rules. If that fails the reference is kept,
  // so that a later attempt can repeat both steps.
  if (auto st = run("pfctl", {"-a", kPfAnchor, "-F", "all"}).err; !st) return st;
  // The rules are already gone here, so a failed release does not turn the removal into an error.
  if (!r.pfToken.empty()) (void)run("pfctl", {"-X", r.pfToken});
  return {};
}

// Keeps the order of record and rules the same on both systems; the subclasses only load and
// unload. recorded_ is true from the first record written until the rules have been removed, and
// it decides whether remove has anything to do.
class ClampBase : public MssClamp {
 public:
  ClampBase(std::string ifname, std::string recordPath, bool pf)
      : ifname_(std::move(ifname)), recordPath_(std::move(recordPath)) {
    rec_.pf = pf;
  }

  Status apply(int mss4, int mss6) override {
    if (!validIfName(ifname_)) return fail("MSS clamp: invalid interface name");
    if (!validMss(mss4) || !validMss(mss6)) return fail("MSS clamp: invalid limit");
    // Recorded before the rules go in, so a crash in between still finds them.
    if (!recorded_) {
      if (auto st = detail::writeBackup(recordPath_, encodeRecord(rec_)); !st) return st;
      recorded_ = true;
    }
    // On failure the record stays, so remove or the next start still cleans up whatever was
    // loaded.
    if (auto st = load(mss4, mss6); !st) return st;
    // Written a second time because load may have obtained a pf token, which the first record
    // could not contain.
    return detail::writeBackup(recordPath_, encodeRecord(rec_));
  }

  void remove() override {
    if (!recorded_) return;
    // When unloading fails, both the record and recorded_ stay, so another remove or the start-up
    // repair can try again.
    if (auto st = unload(); !st) {
      logLine("MSS clamp: " + st.error().text() + " (left for the next start)");
      return;
    }
    if (auto st = detail::removeBackup(recordPath_); !st) logLine("MSS clamp: " + st.error().text());
    recorded_ = false;
    // The reference has been given back; with the token cleared, a later apply takes a new one.
    rec_.pfToken.clear();
  }

 protected:
  virtual Status load(int mss4, int mss6) = 0;
  virtual Status unload() = 0;
  const std::string ifname_, recordPath_;
  record rec_;

 private:
  bool recorded_ = false;
};

class LinuxClamp final : public ClampBase {
 public:
  LinuxClamp(std::string ifname, std::string recordPath, std::string nft)
      : ClampBase(std::move(ifname), std::move(recordPath), false), nft_(std::move(nft)) {}

 protected:
  // The text replaces the whole table in one nft call, so a refused set of limits leaves the
  // earlier table as it was.
  Status load(int mss4, int mss6) override { return run(nft_, {nftMssRuleset(ifname_, mss4, mss6)}).err; }
  Status unload() override { return nftRemove(nft_); }

 private:
  const std::string nft_;
};

class DarwinClamp final : public ClampBase {
 public:
  DarwinClamp(std::string ifname, std::string recordPath) : ClampBase(std::move(ifname), std::move(recordPath), true) {}

 protected:
  Status load(int mss4, int mss6) override {
    const std::string rules = recordPath_ + ".rules";
    if (auto st = writeFileDurable(rules, pfMssRuleset(ifname_, mss4, mss6), 0600); !st) return st;
    // The result is kept until the temporary file has been deleted, so the file goes away whether
    // or not pfctl accepted it.
    Status st = run("pfctl", {"-a", kPfAnchor, "-f", rules}).err;
    ::unlink(rules.c_str());
    if (!st) return st;
    // Changing the limits reloads the rules but must not take a second reference, since only one
    // token is recorded and released.
    if (!rec_.pfToken.empty()) return {};
    // pf may be off; enabling takes a reference of ours, released on remove.
    auto token = detail::pfEnableReference();
    if (!token) return std::unexpected(token.error());
    rec_.pfToken = *token;
    return {};
  }
  Status unload() override { return pfRemove(rec_); }
};

}  // namespace

// With a limit of 1240 for IPv4, a SYN offering 1460 is rewritten to 1240 and one offering 1200 is
// left alone, because the rule matches only sizes above the limit.
std::string nftMssRuleset(const std::string& ifname, int mss4, int mss6) {
  const std::string q = "\"" + ifname + "\"";
  auto clamp = [mss4, mss6](const std::string& dir) {
    std::string s;
    for (auto [fam, mss] : {std::pair{"ipv4", mss4}, std::pair{"ipv6", mss6}}) {
      const std::string n = std::to_string(mss);
      // Only the SYN bit is tested, so a SYN-ACK matches too and both ends of a connection are
      // held to the limit.
      s += dir + " meta nfproto " + fam + " tcp flags & syn == syn tcp option maxseg size > " + n +
           " tcp option maxseg size set " + n + "; ";
    }
    return s;
  };
  const std::string chain = " priority mangle; policy accept; ";
  // Sent, received (what the peer may send us) and forwarded, each way.
  return std::string("add table ") + kNftTable + "; delete table " + kNftTable + "; table " + kNftTable +
         " { chain output { type filter hook output" + chain + clamp("oifname " + q) +
         "}; chain prerouting { type filter hook prerouting" + chain + clamp("iifname " + q) +
         "}; chain forward { type filter hook forward" + chain + clamp("oifname " + q) +
         clamp("iifname " + q) + "}; }";
}

std::string pfMssRuleset(const std::string& ifname, int mss4, int mss6) {
  // No direction: both, forwarded packets included.
  return "scrub on " + ifname + " inet proto tcp all max-mss " + std::to_string(mss4) + "\n" + "scrub on " + ifname +
         " inet6 proto tcp all max-mss " + std::to_string(mss6) + "\n";
}

std::unique_ptr<MssClamp> linuxMssClamp(std::string ifname, std::string recordPath, std::string nft) {
  return std::make_unique<LinuxClamp>(std::move(ifname), std::move(recordPath), std::move(nft));
}

std::unique_ptr<MssClamp> darwinMssClamp(std::string ifname, std::string recordPath) {
  return std::make_unique<DarwinClamp>(std::move(ifname), std::move(recordPath));
}

std::string mssClampRecordPath(const std::string& backupPath) {
  return detail::besideBackup(backupPath, "mss-clamp.json");
}

// The record's "pf" flag picks the tool, not the running system. The rules go first and the record
// last, so a failure in between leaves the record for another try.
Status RestoreMssClamp(const std::string& backupPath, const std::string& nft) {
  const std::string path = mssClampRecordPath(backupPath);
  auto text = detail::readRecord(path);
  if (!text) return std::unexpected(text.error());
  // No record exists, which counts as success.
  if (!*text) return {};
  auto rec = decodeRecord(**text);
  // An unreadable record is reported with its path and left in place, and no rules are touched.
  if (!rec) return fail(Error::wrap(path, rec.error()));
  if (auto st = rec->pf ? pfRemove(*rec) : nftRemove(nft); !st) return st;
  return detail::removeBackup(path);
}

}  // namespace halvex::tunnel
