/*
 * Turns a message into one timestamped line on standard error. logLine formats the local time,
 * appends the message as escaped by escapeLogText, and adds the closing line feed itself. Nothing
 * is kept between calls.
 */
#include "base/log.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

namespace halvex {

std::string escapeLogText(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(message.size());
  for (char ch : message) {
    auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable.
    if (c >= 0x20 && c != 0x7F) {
      out.push_back(ch);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\x";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

void logLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line += escapeLogText(message);
  line.push_back('\n');
  // One write per line so concurrent tasks never interleave inside a line.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    // An error ends the attempt: the rest of the line is dropped and the caller is not told.
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace halvex
