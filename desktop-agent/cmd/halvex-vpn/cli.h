#pragma once
// The command line for people: status, connect, disconnect, locations,
// location, lockdown, resume and doctor, each an ordinary client of the control socket (no privileges
// beyond access to the socket).
#include <string>
#include <string_view>
#include <vector>

namespace halvex::cli {

inline constexpr const char* kUsage =
    "usage: halvex-vpn status|connect [LOCATION]|disconnect|locations|location ID|lockdown on|off|resume on|off"
    "|doctor [--json]"
    " | daemon|native-host|version";

// Exit statuses of the verbs.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;  // refused or failed action, or a failed check
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNotRunning = 3;

inline constexpr const char* kNotRunning = "the Halvex VPN service is not running";

struct Settings {
  std::string socketPath;
  std::string publicIPURL;  // the echo service the agent asks too
  std::string websiteURL;
  std::string resolvConf = "/etc/resolv.conf";
};

bool isVerb(std::string_view word);

// args: the verb and everything after it. Returns the exit status.
int run(const std::vector<std::string>& args, const Settings& settings);

}  // namespace halvex::cli
