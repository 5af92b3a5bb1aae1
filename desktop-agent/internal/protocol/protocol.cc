/*
 * Converts between JSON text and the Request and Response structs. Decoding ties member names to
 * struct fields and lets json::decodeObject fill them; encoding writes the members one by one in a
 * fixed order and leaves out those that are unset or empty. The member names are spelled out
 * separately in each direction, so renaming one means changing both its decoder and its encoder.
 * Result and errorResponse build replies in the form encodeResponse takes.
 */
#include "protocol/protocol.h"

namespace halvex::protocol {

namespace {

// A settings member never fails the whole line: requests that do not use it
// must be answered as before, whatever it holds.
json::Field settingField(std::string_view name, std::optional<bool>& out, bool& bad) {
  // The lambda keeps references to out and bad, so the Field must not outlive them; decodeRequest
  // uses it up within one statement.
  return json::Field{name, [&out, &bad](const json::Value& v) -> Status {
                       bad = v.kind != json::Value::Kind::Bool;
                       // Clearing out means a malformed setting looks the same as an absent one;
                       // only the bad flag tells them apart.
                       if (bad) out.reset();
                       else out = v.boolean;
                       return {};
                     }};
}

}  // namespace

Expected<Request> decodeRequest(std::string_view line) {
  auto v = json::parse(line, kRequestLimits);
  if (!v) return fail(v.error());
  Request r;
  bool badLockdown = false, badResume = false, badLan = false;
  if (auto st = json::decodeObject(*v, {json::field("type", r.type), json::field("location", r.location),
                                        settingField("lockdown", r.lockdown, badLockdown),
                                        settingField("resume", r.resume, badResume),
                                        settingField("lan", r.lan, badLan)});
      !st)
    return fail(st.error());
  // Holds one name at most, the first bad one in the order lockdown, resume, lan: if resume and
  // lan are both non-boolean, it is "resume". The decode still succeeds, so a caller must look
  // here before taking an empty optional as "not sent".
  r.badSetting = badLockdown ? "lockdown" : badResume ? "resume" : badLan ? "lan" : "";
  return r;
}

// Also the element decoder for the "locations" list in decodeResponse, so its signature has to
// suit json::recordListField.
Status decodeLocation(const json::Value& v, Location& out) {
  return json::decodeObject(v, {json::field("id", out.id), json::field("country", out.country),
                                json::field("name", out.name)});
}

Status decodeResponse(const json::Value& v, Response& out) {
  return json::decodeObject(
      v, {json::field("type", out.type), json::field("success", out.success), json::field("error", out.error),
          json::field("state", out.state), json::field("connected", out.connected),
          json::field("location", out.location), json::field("gatewayId", out.gatewayId),
          json::field("city", out.city), json::field("publicIp", out.publicIp),
          json::field("handshakeAt", out.handshakeAt),
          json::field("reconnectingSince", out.reconnectingSince), json::field("rxBytes", out.rxBytes),
          json::field("txBytes", out.txBytes), json::field("transport", out.transport),
          json::recordListField("locations", out.locations, &decodeLocation),
          json::field("deviceId", out.deviceId), json::field("name", out.name),
          json::field("platform", out.platform), json::field("version", out.version),
          json::field("lockdown", out.lockdown), json::field("resume", out.resume),
          json::field("blocking", out.blocking), json::field("lan", out.lan)});
}

// The settings are tested for presence, not truth: a lockdown set to false is written as false, an
// unset one is left out.
std::string encodeRequest(const Request& r) {
  json::Writer w;
  w.beginObject().key("type").string(r.type);
  if (!r.location.empty()) w.key("location").string(r.location);
  if (r.lockdown) w.key("lockdown").boolean(*r.lockdown);
  if (r.resume) w.key("resume").boolean(*r.resume);
  if (r.lan) w.key("lan").boolean(*r.lan);
  w.endObject();
  return w.take();
}

// Writes all three members even when they are empty, unlike the top-level members of a response.
void writeLocation(json::Writer& w, const Location& l) {
  w.beginObject().key("id").string(l.id).key("country").string(l.country).key("name").string(l.name).endObject();
}

// Two rules decide what is left out. Optional members go by presence, so a location set to "" is
// still written. Plain strings and the byte counters go by value, so rxBytes of 0 is omitted and a
// reader must take its absence as zero.
std::string encodeResponse(const Response& r) {
  json::Writer w;
  w.beginObject().key("type").string(r.type);
  if (r.success) w.key("success").boolean(*r.success);
  if (!r.error.empty()) w.key("error").string(r.error);
  if (!r.state.empty()) w.key("state").string(r.state);
  if (r.connected) w.key("connected").boolean(*r.connected);
  if (r.location) w.key("location").string(*r.location);
  if (r.gatewayId) w.key("gatewayId").string(*r.gatewayId);
  if (!r.city.empty()) w.key("city").string(r.city);
  if (r.publicIp) w.key("publicIp").string(*r.publicIp);
  if (!r.handshakeAt.empty()) w.key("handshakeAt").string(r.handshakeAt);
  if (!r.reconnectingSince.empty()) w.key("reconnectingSince").string(r.reconnectingSince);
  if (r.rxBytes != 0) w.key("rxBytes").number(r.rxBytes);
  if (r.txBytes != 0) w.key("txBytes").number(r.txBytes);
  if (!r.transport.empty()) w.key("transport").string(r.transport);
  if (!r.locations.empty()) {
    w.key("locations").beginArray();
    for (const auto& l : r.locations) writeLocation(w, l);
    w.endArray();
  }
  if (r.deviceId) w.key("deviceId").string(*r.deviceId);
  if (!r.name.empty()) w.key("name").string(r.name);
  if (!r.platform.empty()) w.key("platform").string(r.platform);
  if (!r.version.empty()) w.key("version").string(r.version);
  if (r.lockdown) w.key("lockdown").boolean(*r.lockdown);
  if (r.resume) w.key("resume").boolean(*r.resume);
  // Sent as true or not at all, whereas the settings around it can also be sent as false.
  if (r.blocking) w.key("blocking").boolean(true);
  if (r.lan) w.key("lan").boolean(*r.lan);
  w.endObject();
  return w.take();
}

// Despite its name, err holds a value on success. The success member is set either way, and the
// error text is filled in only on failure.
Response Result(std::string type, const Status& err) {
  Response r;
  r.type = std::move(type);
  r.success = err.has_value();
  if (!err) r.error = err.error().text();
  return r;
}

// Leaves success untouched, where a failed Result sets it to false.
Response errorResponse(std::string text) {
  Response r;
  r.type = "ERROR";
  r.error = std::move(text);
  return r;
}

}  // namespace halvex::protocol
