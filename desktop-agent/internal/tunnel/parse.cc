/*
 * Turns the text printed by macOS's route and networksetup tools into strings and small structs,
 * and builds the networksetup arguments that put an IPv6 setting back. Each parser cuts its input
 * into lines and copies out what it knows; other lines are skipped, missing fields stay empty and
 * no error is reported. parseIPv6Info and restoreArgs belong together: the first records the
 * setting, the second turns it into a command.
 */
#include "tunnel/parse.h"

#include <cstdint>

namespace halvex::tunnel {
namespace {

// The pieces are views, so text must outlive them; callers keep trimmed text in a local for that
// reason. "a\n" gives "a" and "", and empty text gives one empty piece.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Key and value of "key: value", both trimmed; nothing when the line has no colon.
std::optional<std::pair<std::string, std::string>> splitKeyValue(std::string_view line) {
  // Splits at the first colon only, so "gateway: fe80::1" keeps its address whole.
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{trimSpace(line.substr(0, colon)), trimSpace(line.substr(colon + 1))};
}

}  // namespace

defaultRoute parseDefaultRoute(std::string_view text) {
  defaultRoute r;
  for (std::string_view line : splitLines(text)) {
    auto kv = splitKeyValue(trimSpace(line));
    if (!kv) continue;
    if (kv->first == "gateway") r.Gateway = kv->second;
    else if (kv->first == "interface") r.Interface = kv->second;
  }
  return r;
}

std::vector<std::string> parseNetworkServices(std::string_view text) {
  std::vector<std::string> services;
  // Trimmed before splitting, so that index 0 is the header even after leading blank lines.
  std::string all = trimSpace(text);
  auto lines = splitLines(all);
  for (size_t i = 1; i < lines.size(); ++i) {  // the first line is the tool's header
    std::string name = trimSpace(lines[i]);
    if (name.empty() || name.front() == '*') continue;  // "*" marks a disabled service
    services.push_back(std::move(name));
  }
  return services;
}

std::vector<std::string> parseDNSServers(std::string_view text) {
  std::vector<std::string> servers;
  // This sentence is printed instead of a list and must not be returned as a server.
  if (text.find("aren't any DNS Servers") != std::string_view::npos) return servers;
  std::string all = trimSpace(text);
  for (std::string_view line : splitLines(all)) {
    std::string server = trimSpace(line);
    if (!server.empty()) servers.push_back(std::move(server));
  }
  return servers;
}

ipv6Setting parseIPv6Info(std::string_view text) {
  ipv6Setting s;
  for (std::string_view line : splitLines(text)) {
    auto kv = splitKeyValue(line);
    if (!kv) continue;
    auto& [key, value] = *kv;
    // Done before the key is looked at, so "none" becomes empty for every field.
    if (value == "none") value.clear();
    if (key == "IPv6") s.Mode = value;
    else if (key == "IPv6 IP address") s.Address = value;
    else if (key == "IPv6 Router") s.Router = value;
    else if (key == "IPv6 Prefix Length") s.Prefix = value;
  }
  return s;
}

// Returns nothing for a mode it cannot set back, including an empty one, and for Manual without an
// address. A missing prefix length becomes "64".
std::optional<std::vector<std::string>> ipv6Setting::restoreArgs(const std::string& service) const {
  if (Mode == "Automatic") return std::vector<std::string>{"-setv6automatic", service};
  if (Mode.starts_with("Link")) return std::vector<std::string>{"-setv6LinkLocal", service};
  if (Mode == "Manual" && !Address.empty())
    return std::vector<std::string>{"-setv6manual", service, Address, Prefix.empty() ? "64" : Prefix, Router};
  return std::nullopt;
}

}  // namespace halvex::tunnel
