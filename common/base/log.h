#pragma once
// One process-wide log on standard error: "YYYY/MM/DD HH:MM:SS message".
#include <string>
#include <string_view>

namespace halvex {

// Messages often carry outside text (a server's error, a tool's output), so
// control characters are written escaped ("\n", "\x1b"): one call is always
// exactly one line and nobody can forge a line of their own.
void logLine(std::string_view message);

// The escaping logLine applies; one trailing line feed is dropped first.
std::string escapeLogText(std::string_view message);

}  // namespace halvex
