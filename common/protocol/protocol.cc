/*
 * Turns control-protocol records into JSON lines and back. Each decoder parses the text and hands
 * decodeObject a list of fields, whose setters write straight into the record. The plain decoders
 * are tolerant, while the strict reading wraps its fields so that they also note in Response::seen
 * which members gave a value. The encoders decide member by member what to leave out, and their
 * order of calls is the order on the wire. A new response member therefore needs an entry in
 * decodeResponse and encodeResponse, and in decodeResponseStrict if strict readers are to see it.
 */
#include "protocol/protocol.h"

#include <type_traits>

namespace halvex::protocol {

namespace {

// A settings member never fails the whole line: requests that do not use it
// must be answered as before, whatever it holds.
json::Field settingField(std::string_view name, std::optional<bool>& out, bool& bad) {
  // The setter keeps references to out and bad, so both must outlive the decodeObject call that
  // uses the field.
  return json::Field{name, [&out, &bad](const json::Value& v) -> Status {
                       // Set anew for each occurrence, so the last of repeated members decides:
                       // "x" then true ends as a good true, true then 0 ends as bad with no value.
                       bad = v.kind != json::Value::Kind::Bool;
                       // Drops a value that an earlier occurrence may have left, so a bad member
                       // does not come with a stale setting.
                       if (bad) out.reset();
                       else out = v.boolean;
                       return {};
                     }};
}

// A strict member: the wrong kind rejects the answer; a value is noted as seen.
json::Field seenField(json::Field f, std::set<std::string, std::less<>>& seen) {
  // Wraps the setter of an ordinary field instead of repeating its type checks. The seen set is
  // held by reference and must outlive the decoding.
  return json::Field{f.name, [set = std::move(f.set), name = f.name, &seen](const json::Value& v) -> Status {
                       // The name is noted only after the inner setter has accepted the value; its
                       // error is passed on unchanged.
                       if (auto st = set(v); !st) return st;
                       seen.emplace(name);
                       return {};
                     }};
}

// A later member, read leniently so that an answer that decoded before still
// decodes the same: a value of another kind counts as absent.
template <class T>
json::Field lenientField(std::string_view name, T& out, json::Value::Kind kind,
                         std::set<std::string, std::less<>>& seen) {
  return json::Field{name, [&out, name, kind, &seen](const json::Value& v) -> Status {
                       // A wrong kind also undoes an earlier occurrence: "blocking":true followed
                       // by "blocking":"yes" ends as false and not seen.
                       if (v.kind != kind) {
                         out = T{};
                         seen.erase(std::string(name));
                         return {};
                       }
                       // The choice is made at compile time because only one assignment fits each
                       // T; the else branch serves both bool and optional<bool>.
                       if constexpr (std::is_same_v<T, std::string>) out = v.str;
                       else out = v.boolean;
                       seen.emplace(name);
                       return {};
                     }};
}

// All three members must be present, though their texts may be empty. On failure out may be partly
// filled, so the caller should drop it.
Status decodeLocationStrict(const json::Value& v, Location& out) {
  if (v.kind != json::Value::Kind::Object) return fail("json: a location is not an object");
  // A set of its own, so that a location's name or id is not noted among the members of the answer
  // around it.
  std::set<std::string, std::less<>> seen;
  if (auto st = json::decodeObject(v,
                                   {seenField(json::field("id", out.id), seen),
                                    seenField(json::field("country", out.country), seen),
                                    seenField(json::field("name", out.name), seen)},
                                   json::Names::Exact);
      !st)
    return st;
  // Counts distinct names, so a repeated id does not make up for a missing name: id, id and
  // country give 2 and are refused.
  if (seen.size() != 3) return fail("json: a location needs id, country and name");
  return {};
}

}  // namespace

// Fails on text that does not parse or on a type or location of the wrong kind, while a bad
// setting is only recorded in badSetting. The caller member is left unset, for the line has no say
// in it.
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
  // Goes by this fixed order, not by the order in the line: {"lan":1,"lockdown":"x"} reports
  // "lockdown". Only one bad member is named.
  r.badSetting = badLockdown ? "lockdown" : badResume ? "resume" : badLan ? "lan" : "";
  return r;
}

// Unlike the strict version this asks for no member: one that is missing leaves its text as it
// was.
Status decodeLocation(const json::Value& v, Location& out) {
  return json::decodeObject(v, {json::field("id", out.id), json::field("country", out.country),
                                json::field("name", out.name)});
}

// Does not clear out first and does not fill seen, so pass a fresh Response. An absent member then
// cannot be told from an empty plain one.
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
          json::field("blocking", out.blocking), json::field("lan", out.lan), json::field("mtu", out.mtu),
          json::field("mtuReason", out.mtuReason)});
}

Expected<Response> decodeResponseStrict(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(v.error());
  // Checked before the members, so an array or a bare null gets this complaint whatever
  // decodeObject would make of it.
  if (v->kind != json::Value::Kind::Object) return fail("json: an answer is an object");
  Response r;
  // The set lives inside r, so the notes leave with the returned record.
  auto& seen = r.seen;
  // A member not listed, such as rxBytes or mtu, keeps its default even when the answer carries
  // it. The first twelve reject a wrong kind; the lenient ones after them do not.
  if (auto st = json::decodeObject(
          *v,
          {seenField(json::field("type", r.type), seen), seenField(json::field("state", r.state), seen),
           seenField(json::field("connected", r.connected), seen), seenField(json::field("location", r.location), seen),
           seenField(json::field("gatewayId", r.gatewayId), seen), seenField(json::field("city", r.city), seen),
           seenField(json::field("publicIp", r.publicIp), seen),
           seenField(json::field("transport", r.transport), seen), seenField(json::field("error", r.error), seen),
           seenField(json::field("version", r.version), seen), seenField(json::field("success", r.success), seen),
           seenField(json::recordListField("locations", r.locations, &decodeLocationStrict), seen),
           lenientField("reconnectingSince", r.reconnectingSince, json::Value::Kind::String, seen),
           lenientField("blocking", r.blocking, json::Value::Kind::Bool, seen),
           lenientField("lockdown", r.lockdown, json::Value::Kind::Bool, seen),
           lenientField("resume", r.resume, json::Value::Kind::Bool, seen),
           lenientField("lan", r.lan, json::Value::Kind::Bool, seen)},
          json::Names::Exact);
      !st)
    return fail(st.error());
  // Asks for presence, not content: an empty type passes, a missing or null one does not.
  if (!seen.contains("type")) return fail("json: an answer needs a type");
  return r;
}

// The optionals are tested for presence, so a setting of false is sent and an unset one is left
// out. badSetting and caller stay on this side.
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

// Writes all three members even when empty, since decodeLocationStrict refuses a location that
// lacks one.
void writeLocation(json::Writer& w, const Location& l) {
  w.beginObject().key("id").string(l.id).key("country").string(l.country).key("name").string(l.name).endObject();
}

// An optional member is tested for presence, so false and "" are written; a plain one is left out
// when empty or zero. Thus an empty gatewayId that is set appears, an empty city does not. Keep
// the order of these lines: it fixes the bytes of the answer.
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
  // A left-out counter decodes to its default of 0, so nothing is lost.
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
  // A plain bool, written only when true, so the value can be a constant.
  if (r.blocking) w.key("blocking").boolean(true);
  if (r.lan) w.key("lan").boolean(*r.lan);
  if (r.mtu != 0) w.key("mtu").number(static_cast<int64_t>(r.mtu));
  if (!r.mtuReason.empty()) w.key("mtuReason").string(r.mtuReason);
  w.endObject();
  return w.take();
}

// A Status that holds a value means success. On failure the text is copied into error; were it
// empty, encodeResponse would omit it and success false alone would tell.
Response Result(std::string type, const Status& err) {
  Response r;
  r.type = std::move(type);
  r.success = err.has_value();
  if (!err) r.error = err.error().text();
  return r;
}

// Must keep starting with kPermissionDenied, because isRefusal recognises a refusal by that
// prefix.
std::string refusalText(std::string_view why) { return std::string(kPermissionDenied) + ": " + std::string(why); }

// Both conditions count: an operation's own result may carry the same text without the agent
// having refused the account.
bool isRefusal(const Response& r) {
  return r.type == "ERROR" && r.error.starts_with(kPermissionDenied);
}

// Leaves success unset, so the line has no "success" member, unlike a failed Result.
Response errorResponse(std::string text) {
  Response r;
  r.type = "ERROR";
  r.error = std::move(text);
  return r;
}

}  // namespace halvex::protocol
