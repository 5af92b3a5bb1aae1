#include "tunnel/parse.h"

#include <cstdint>

namespace halvex::tunnel {
namespace {

bool isSpaceCode(uint32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of the white-space character starting at s[i], 0 if there is none.
size_t spaceAt(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return isSpaceCode(c) ? 1 : 0;
  if (c >= 0xC2 && c <= 0xDF && i + 1 < s.size() && (b(i + 1) & 0xC0) == 0x80)
    return isSpaceCode((uint32_t{c} & 0x1F) << 6 | (b(i + 1) & 0x3F)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF && i + 2 < s.size() && (b(i + 1) & 0xC0) == 0x80 && (b(i + 2) & 0xC0) == 0x80)
    return isSpaceCode((uint32_t{c} & 0x0F) << 12 | (uint32_t{b(i + 1)} & 0x3F) << 6 | (b(i + 2) & 0x3F)) ? 3 : 0;
  return 0;
}

// Length of the white-space character ending just before s[end], 0 if none.
size_t spaceBefore(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len)
    if (spaceAt(s, end - len) == len) return len;
  return 0;
}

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
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{trimSpace(line.substr(0, colon)), trimSpace(line.substr(colon + 1))};
}

}  // namespace

std::string trimSpace(std::string_view s) {
  size_t begin = 0, end = s.size();
  while (begin < end) {
    size_t n = spaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  while (end > begin) {
    size_t n = spaceBefore(s, end);
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return std::string(s.substr(begin, end - begin));
}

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
    if (value == "none") value.clear();
    if (key == "IPv6") s.Mode = value;
    else if (key == "IPv6 IP address") s.Address = value;
    else if (key == "IPv6 Router") s.Router = value;
    else if (key == "IPv6 Prefix Length") s.Prefix = value;
  }
  return s;
}

std::optional<std::vector<std::string>> ipv6Setting::restoreArgs(const std::string& service) const {
  if (Mode == "Automatic") return std::vector<std::string>{"-setv6automatic", service};
  if (Mode.starts_with("Link")) return std::vector<std::string>{"-setv6LinkLocal", service};
  if (Mode == "Manual" && !Address.empty())
    return std::vector<std::string>{"-setv6manual", service, Address, Prefix.empty() ? "64" : Prefix, Router};
  return std::nullopt;
}

}  // namespace halvex::tunnel
