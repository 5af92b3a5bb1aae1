#pragma once
// Pure pieces of the command line: argument parsing and the English texts it
// prints. Everything the agent sends is shown through printable(), since its
// texts partly come from the control plane.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/protocol.h"

namespace halvex::cli {

struct Invocation {
  std::string verb;
  std::vector<std::string> operands;
  bool json = false;
  std::string problem;  // non-empty: a usage error, explained by this text
};

// args[0] is the verb.
Invocation parseArgs(const std::vector<std::string>& args);

// 0 B, 1023 B, 1.0 KiB, 1.5 MiB, ... (binary units, one decimal).
std::string humanBytes(uint64_t n);
// "12 s ago", "3 min 5 s ago", "2 h 4 min ago", "3 d 1 h ago".
std::string agoText(std::chrono::seconds elapsed);
// "2026-01-02T03:04:05Z" (the agent writes whole seconds in UTC).
std::optional<std::chrono::system_clock::time_point> parseUtc(std::string_view text);

// The agent's state as a word for people.
std::string stateWord(std::string_view state);
// Control characters (C0, DEL, C1) and invalid UTF-8 replaced, so an agent's
// text cannot drive the terminal.
std::string printable(std::string_view text);
// Columns a text takes: one per code point.
size_t displayWidth(std::string_view text);

// "Label:     value" lines of a STATUS answer.
std::vector<std::string> statusLines(const protocol::Response& status, std::chrono::system_clock::time_point now);
// "BR", or "BR, São Paulo" when the city is known.
std::string placeText(const protocol::Response& status);
// The location table: a header, then one row per entry, the current one marked "*".
std::string locationsTable(const std::vector<protocol::Location>& locations, std::string_view current);

// What a settings verb reports: "Lock-down is on: ..." and the like.
std::string settingLine(std::string_view verb, bool on);
// Why a location ID is not one of the agent's, with the IDs it could have
// meant; empty when it is one.
std::string unknownLocationText(const std::vector<protocol::Location>& locations, std::string_view id);

// One frame of the progress line, e.g. "| Connecting to BR... 3 s".
std::string spinnerFrame(size_t tick, std::string_view what, std::chrono::seconds elapsed);

}  // namespace halvex::cli
