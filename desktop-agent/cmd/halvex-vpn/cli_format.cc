/*
 * Turns command-line words into an Invocation, and the agent's answers into the English text a
 * terminal shows. The functions work only from their arguments: the caller passes the current time
 * in, and nothing is printed here, so whole strings can be compared in tests. statusLines ties
 * most of the pieces together: it picks a state word, reads timestamps with parseUtc, ages them
 * with agoText, sizes the counters with humanBytes and aligns the labels by displayWidth. Agent
 * text is cleaned by printable when it is put into a line, while comparisons use the raw value.
 */
#include "cli_format.h"

#include <algorithm>
#include <array>
#include <ctime>

#include "json/json.h"

namespace halvex::cli {

Invocation parseArgs(const std::vector<std::string>& args) {
  Invocation inv;
  // An empty list must return here, since args[0] is read next.
  if (args.empty()) {
    inv.problem = "no command";
    return inv;
  }
  inv.verb = args[0];
  for (size_t i = 1; i < args.size(); ++i) {
    // A lone "-" is too short to be an option and counts as an operand. The first unknown option
    // ends the loop, so it is reported ahead of a wrong operand count.
    const std::string& a = args[i];
    if (a == "--json") inv.json = true;
    else if (a.size() > 1 && a[0] == '-') inv.problem = "unknown option " + a;
    else inv.operands.push_back(a);
    if (!inv.problem.empty()) return inv;
  }
  // The verb itself is not checked: an unknown one without operands comes back with no problem
  // set, so the caller has to recognise verbs.
  size_t n = inv.operands.size();
  if (inv.verb == "connect") {
    if (n > 1) inv.problem = "connect takes at most one location";
  } else if (inv.verb == "location") {
    if (n != 1) inv.problem = "location takes exactly one location ID";
  } else if (inv.verb == "lockdown" || inv.verb == "resume" || inv.verb == "lan") {
    // The count is tested first, so operands[0] exists when it is compared.
    if (n != 1 || (inv.operands[0] != "on" && inv.operands[0] != "off")) inv.problem = inv.verb + " takes on or off";
  } else if (n > 0) {
    inv.problem = inv.verb + " takes no argument";
  }
  return inv;
}

std::string humanBytes(uint64_t n) {
  static constexpr std::array<const char*, 7> kUnits{"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (n < 1024) return std::to_string(n) + " B";
  // Tenths of the unit, rounded half up; a value that rounds to 1024 moves up
  // one unit so "1024.0 KiB" never shows.
  size_t unit = 1;
  uint64_t scale = 1024;
  for (;;) {
    // Split so nothing overflows: scale is at most 2^60, so r * 10 fits.
    uint64_t q = n / scale, r = n % scale;
    // For n = 1536, q is 1 and r is 512: 10 + (5120 + 512) / 1024 = 15 tenths, shown as 1.5 KiB.
    // For 1048575 the KiB round gives 10240 tenths, so the loop goes on and shows 1.0 MiB.
    uint64_t tenths = q * 10 + (r * 10 + scale / 2) / scale;
    // The second test stops at EiB, which is what holds scale to 2^60.
    if (tenths < 10240 || unit + 1 == kUnits.size())
      return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + kUnits[unit];
    ++unit;
    scale *= 1024;
  }
}

std::string agoText(std::chrono::seconds elapsed) {
  long long s = elapsed.count();
  if (s < 0) s = 0;  // a clock stepped back since the handshake
  // Each total covers the whole span, so the smaller unit needs a remainder: 7470 s is h = 2 and m
  // = 124, and 124 % 60 gives "2 h 4 min". What is left over is dropped, not rounded.
  const long long m = s / 60, h = s / 3600, d = s / 86400;
  std::string t;
  if (s < 60) t = std::to_string(s) + " s";
  else if (s < 3600) t = std::to_string(m) + " min " + std::to_string(s % 60) + " s";
  else if (s < 86400) t = std::to_string(h) + " h " + std::to_string(m % 60) + " min";
  else t = std::to_string(d) + " d " + std::to_string(h % 24) + " h";
  return t + " ago";
}

std::optional<std::chrono::system_clock::time_point> parseUtc(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SSZ exactly.
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z')
    return std::nullopt;
  // Gives -1 when a character is not a digit; the range checks below refuse -1 for each field. The
  // fixed length of 20 keeps the index inside the text.
  auto num = [&](size_t at, size_t len) -> int {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  int year = num(0, 4), mon = num(5, 2), day = num(8, 2), hour = num(11, 2), min = num(14, 2), sec = num(17, 2);
  if (year < 1970 || mon < 1 || mon > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || min < 0 || min > 59 ||
      sec < 0 || sec > 60)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC, where mktime would apply the local time zone. With years
  // before 1970 refused above, -1 can only mean failure.
  time_t t = ::timegm(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

std::string stateWord(std::string_view state) {
  if (state == protocol::states::kReady) return "Not connected";
  if (state == protocol::states::kConnecting) return "Connecting";
  if (state == protocol::states::kConnected) return "Connected";
  if (state == protocol::states::kDisconnecting) return "Disconnecting";
  if (state == protocol::states::kError) return "Error";
  return printable(state);
}

std::string printable(std::string_view text) {
  // Must come first: in valid UTF-8 the byte C2 only ever starts a two-byte character, which the
  // C1 test below relies on.
  std::string in = json::sanitizeUtf8(text);
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x20 || c == 0x7f) {
      out += "\xEF\xBF\xBD";
      continue;
    }
    // C1 controls are U+0080..U+009F: C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < in.size() && static_cast<unsigned char>(in[i + 1]) < 0xA0) {
      out += "\xEF\xBF\xBD";
      // Skips the second byte too; copied alone, it would be invalid UTF-8.
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

size_t displayWidth(std::string_view text) {
  size_t n = 0;
  // Counts the bytes that are not continuation bytes (10xxxxxx): "São" has 4 bytes and gives 3.
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

namespace {

std::string padRight(const std::string& s, size_t width) {
  // Measured in characters, since padding by bytes would shift the columns after an accented
  // letter. Longer text is returned whole, never cut.
  size_t w = displayWidth(s);
  return w >= width ? s : s + std::string(width - w, ' ');
}

std::string labelled(const std::string& label, const std::string& value) { return padRight(label + ":", 12) + value; }

}  // namespace

std::string placeText(const protocol::Response& status) {
  std::string place = printable(status.location.value_or(""));
  if (!status.city.empty()) place += (place.empty() ? "" : ", ") + printable(status.city);
  return place;
}

std::vector<std::string> statusLines(const protocol::Response& s, std::chrono::system_clock::time_point now) {
  std::vector<std::string> lines;
  std::string word = stateWord(s.state);
  // A repair keeps the tunnel: say since when it has been lost.
  if (s.state == protocol::states::kConnecting && !s.reconnectingSince.empty()) {
    // A time that does not parse is still shown, as "at" plus the cleaned text.
    auto since = parseUtc(s.reconnectingSince);
    word = "Reconnecting (connection lost " +
           (since ? agoText(std::chrono::floor<std::chrono::seconds>(now - *since)) : "at " + printable(s.reconnectingSince)) +
           ")";
  }
  lines.push_back(labelled("Status", word));
  if (!s.error.empty()) lines.push_back(labelled("Error", printable(s.error)));
  lines.push_back(labelled("Location", placeText(s)));
  if (s.publicIp) lines.push_back(labelled("Public IP", printable(*s.publicIp)));
  // A gateway means a tunnel exists: its handshake and counters belong to it.
  bool tunnel = s.gatewayId.has_value();
  if (tunnel) lines.push_back(labelled("Gateway", s.gatewayId->empty() ? "(no name)" : printable(*s.gatewayId)));
  if (s.transport == "tcp") lines.push_back(labelled("Transport", "TCP (this network blocks UDP)"));
  if (s.mtu > 0)
    lines.push_back(labelled("MTU", std::to_string(s.mtu) + (s.mtuReason.empty() ? "" : " (" + printable(s.mtuReason) + ")")));
  if (!s.handshakeAt.empty()) {
    auto at = parseUtc(s.handshakeAt);
    lines.push_back(labelled(
        "Handshake", at ? agoText(std::chrono::floor<std::chrono::seconds>(now - *at)) : printable(s.handshakeAt)));
  } else if (tunnel) {
    lines.push_back(labelled("Handshake", "none yet"));
  }
  // With a tunnel the counters show even at zero; without one, only when something was counted.
  if (tunnel || s.rxBytes != 0 || s.txBytes != 0)
    lines.push_back(labelled("Traffic", humanBytes(s.rxBytes) + " received, " + humanBytes(s.txBytes) + " sent"));
  // The settings are optional: one the answer does not carry gets no line, which differs from
  // "off".
  if (s.lockdown) lines.push_back(labelled("Lock-down", *s.lockdown ? "on" : "off"));
  if (s.resume) lines.push_back(labelled("Resume", *s.resume ? "on" : "off"));
  if (s.lan) lines.push_back(labelled("LAN", *s.lan ? "shared" : "not shared"));
  if (!s.version.empty()) lines.push_back(labelled("Agent", "halvex-vpn " + printable(s.version)));
  return lines;
}

std::string settingLine(std::string_view verb, bool on) {
  if (verb == "lockdown")
    return on ? "Lock-down is on: while you want the tunnel, nothing leaves outside it.\n"
              : "Lock-down is off.\n";
  if (verb == "lan")
    return on ? "Local network sharing is on: printers, NAS and TVs on your network stay reachable, also under "
                "lock-down.\n"
              : "Local network sharing is off.\n";
  // Any verb other than the two above ends up here, so a new setting needs its own branch before
  // this line.
  return on ? "Resume is on: a tunnel you wanted comes back after a restart or reboot.\n" : "Resume is off.\n";
}

std::string unknownLocationText(const std::vector<protocol::Location>& locations, std::string_view id) {
  std::string ids, near;
  for (const auto& l : locations) {
    if (l.id == id) return {};
    // Only the case differs: kept as a suggestion while the loop goes on, because a later entry
    // may still match exactly.
    if (json::equalFold(l.id, id)) near = l.id;
    ids += (ids.empty() ? "" : ", ") + printable(l.id);
  }
  std::string head = "Unknown location " + json::quote(printable(id));
  if (locations.empty()) return head + ": no locations are offered right now.";
  if (!near.empty()) return head + ". Did you mean " + printable(near) + "?";
  return head + ". Choose one of: " + ids + ".";
}

std::string locationsTable(const std::vector<protocol::Location>& locations, std::string_view current) {
  std::vector<std::array<std::string, 3>> rows{{"ID", "COUNTRY", "CITY"}};
  for (const auto& l : locations) rows.push_back({printable(l.id), printable(l.country), printable(l.name)});
  size_t w0 = 0, w1 = 0;
  for (const auto& r : rows) {
    w0 = std::max(w0, displayWidth(r[0]));
    w1 = std::max(w1, displayWidth(r[1]));
  }
  std::string out;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Row 0 is the header, so row i shows locations[i - 1].
    bool mark = i > 0 && locations[i - 1].id == current;
    out += mark ? "* " : "  ";
    // The trailing spaces of empty cells are cut next; the newline that ends the previous row
    // stops the cut there.
    out += padRight(rows[i][0], w0 + 2) + padRight(rows[i][1], w1 + 2) + rows[i][2];
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += "\n";
  }
  return out;
}

std::string spinnerFrame(size_t tick, std::string_view what, std::chrono::seconds elapsed) {
  static constexpr std::array<char, 4> kWheel{'|', '/', '-', '\\'};
  return std::string(1, kWheel[tick % kWheel.size()]) + " " + std::string(what) + "... " +
         std::to_string(elapsed.count()) + " s";
}

}  // namespace halvex::cli
