/*
 * Turns the agent's two JSON files into structs and back. Both readers go from text to parsed
 * value to decoded fields and return the first error that matters. The settings writer starts from
 * the parsed file to carry foreign members over, while the state writer builds its file from the
 * struct alone.
 */
#include "agent/config.h"

#include <sys/stat.h>

#include "base/files.h"
#include "json/json.h"

namespace halvex::agent {

// Members absent from the file keep the struct's initial values: with only the URL and access code
// given, Lockdown and Lan are false, Resume is true and the location becomes "US".
Expected<Config> LoadConfig(const std::string& path) {
  auto text = readFile(path);
  if (!text) return fail(text.error());
  auto v = json::parse(*text);
  if (!v) return fail(v.error());
  Config c;
  if (auto st = json::decodeObject(*v, {json::field("controlPlaneUrl", c.ControlPlaneURL),
                                        json::field("accessCode", c.AccessCode),
                                        json::field("defaultLocation", c.DefaultLocation),
                                        json::field("lockdown", c.Lockdown), json::field("resume", c.Resume),
                                        json::field("lan", c.Lan)});
      !st)
    return fail(st.error());
  // An empty string counts as missing, so one check covers both.
  if (c.ControlPlaneURL.empty() || c.AccessCode.empty()) return fail("config is missing controlPlaneUrl or accessCode");
  if (c.DefaultLocation.empty()) c.DefaultLocation = "US";
  return c;
}

// For example, {"Lan":true,"accessCode":"c"} with false, true, false becomes
// {"accessCode":"c","lockdown":false,"resume":true,"lan":false}.
Status writeSettings(const std::string& path, bool lockdown, bool resume, bool lan) {
  auto text = readFileNoFollow(path);
  if (!text) return fail(text.error());
  auto v = json::parse(*text);
  if (!v) return fail(Error::wrap(path, v.error()));
  // An array or a number parses too, but would be replaced by an object holding just the three
  // settings.
  if (v->kind != json::Value::Kind::Object) return fail(path + ": not a JSON object");
  struct stat sb {};
  // The mask drops the file type and keeps the permission bits: 0100640 becomes 0640.
  mode_t mode = ::stat(path.c_str(), &sb) == 0 ? (sb.st_mode & 07777) : 0600;

  // Every spelling of the names goes, since any of them would count when read.
  json::Writer w;
  w.beginObject();
  for (const auto& m : v->members)
    if (!json::equalFold(m.first, "lockdown") && !json::equalFold(m.first, "resume") && !json::equalFold(m.first, "lan"))
      w.key(m.first).value(m.second);
  w.key("lockdown").boolean(lockdown).key("resume").boolean(resume).key("lan").boolean(lan).endObject();
  return writeFileAtomic(path, w.str() + "\n", mode);
}

// A file without a location still succeeds and gives an empty one, so callers must check for that.
Expected<persisted> readPersisted(const std::string& path) {
  auto text = readFile(path);
  if (!text) return fail(text.error());
  auto v = json::parse(*text);
  if (!v) return fail(v.error());
  persisted p;
  if (auto st = json::decodeObject(*v, {json::field("location", p.Location)}); !st) return fail(st.error());
  // Decoded on its own: a bad value here must not cost the location.
  if (!json::decodeObject(*v, {json::field("tunnelWanted", p.TunnelWanted)})) p.TunnelWanted.reset();
  return p;
}

Status writePersisted(const std::string& path, const persisted& p) {
  json::Writer w;
  w.beginObject().key("location").string(p.Location);
  // Left out when unknown, not written as false: LockdownPolicy::start falls back to the rules
  // left in place only when there is no value.
  if (p.TunnelWanted) w.key("tunnelWanted").boolean(*p.TunnelWanted);
  w.endObject();
  return writeFileAtomic(path, w.str(), 0600);
}

}  // namespace halvex::agent
