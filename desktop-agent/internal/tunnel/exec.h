#pragma once
// Runs one system tool with an argument list: found through PATH, never through a
// shell, standard input from the null device, standard output and error captured
// together in the order the tool wrote them.
#include <string>
#include <vector>

#include "base/error.h"

namespace halvex::tunnel {

struct RunResult {
  std::string output;  // whole and untrimmed, also when the tool failed
  Status err;          // "<tool> <args>: <cause>: <trimmed output>", cause kept attached
  bool ok() const { return err.has_value(); }
};

// Waits for the tool without a time limit. The cause is "exit status N" for a
// non-zero exit, "killed by signal N (<name>)" for a signal and
// "cannot start: <strerror>" when the tool could not be started.
RunResult run(const std::string& tool, const std::vector<std::string>& args);

// Logs the error's text when the tool failed; returns the output either way,
// for tools that may still have printed something worth parsing.
std::string must(const RunResult& r);

}  // namespace halvex::tunnel
