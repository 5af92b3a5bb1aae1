#pragma once
// One process-wide log on standard error: "YYYY/MM/DD HH:MM:SS message".
#include <string_view>

namespace halvex {

void logLine(std::string_view message);

}  // namespace halvex
