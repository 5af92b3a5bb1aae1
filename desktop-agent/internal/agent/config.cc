#include "agent/config.h"

#include "base/files.h"
#include "json/json.h"

namespace halvex::agent {

Expected<Config> LoadConfig(const std::string& path) {
  auto text = readFile(path);
  if (!text) return fail(text.error());
  auto v = json::parse(*text);
  if (!v) return fail(v.error());
  Config c;
  if (auto st = json::decodeObject(*v, {json::field("controlPlaneUrl", c.ControlPlaneURL),
                                        json::field("accessCode", c.AccessCode),
                                        json::field("defaultLocation", c.DefaultLocation),
                                        json::field("lockdown", c.Lockdown)});
      !st)
    return fail(st.error());
  if (c.ControlPlaneURL.empty() || c.AccessCode.empty()) return fail("config is missing controlPlaneUrl or accessCode");
  if (c.DefaultLocation.empty()) c.DefaultLocation = "US";
  return c;
}

Expected<persisted> readPersisted(const std::string& path) {
  auto text = readFile(path);
  if (!text) return fail(text.error());
  auto v = json::parse(*text);
  if (!v) return fail(v.error());
  persisted p;
  if (auto st = json::decodeObject(*v, {json::field("location", p.Location)}); !st) return fail(st.error());
  return p;
}

Status writePersisted(const std::string& path, const persisted& p) {
  json::Writer w;
  w.beginObject().key("location").string(p.Location).endObject();
  return writeFileAtomic(path, w.str(), 0600);
}

}  // namespace halvex::agent
