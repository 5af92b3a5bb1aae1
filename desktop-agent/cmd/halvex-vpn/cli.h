#pragma once
// The command line for people: status, connect, disconnect, locations,
// location, lockdown, resume, lan and doctor, each an ordinary client of the control socket (no privileges
// beyond access to the socket).
#include <string>
#include <string_view>
#include <vector>

namespace halvex::cli {

inline constexpr const char* kUsage =
    "usage: halvex-vpn status|connect [LOCATION]|disconnect|locations|location ID|lockdown on|off|resume on|off|lan on|off"
    "|doctor [--json]"
    " | daemon|native-host|version";

inline constexpr const char* kHelp =
    "Usage: halvex-vpn COMMAND [ARGUMENT] [--json]\n"
    "\n"
    "The Halvex VPN agent and its command line.\n"
    "\n"
    "Commands:\n"
    "  status              the connection: state, location, public address, traffic\n"
    "  connect [LOCATION]  connect, to LOCATION when given (else the chosen one)\n"
    "  disconnect          disconnect and put the network settings back\n"
    "  locations           the locations offered; the chosen one is marked *\n"
    "  location ID         choose the location (reconnects when connected)\n"
    "  lockdown on|off     block traffic outside the tunnel while you want it\n"
    "  resume on|off       reconnect after a restart or reboot if you were connected\n"
    "  lan on|off          keep the local network (printers, NAS, TVs) reachable\n"
    "  doctor              check that traffic, DNS and IPv6 stay in the tunnel\n"
    "  --json              print the agent's answer (or the doctor's report) as JSON\n"
    "\n"
    "  daemon              run the agent (as root, started by the service manager)\n"
    "  native-host         serve the browser extension (started by the browser)\n"
    "  version, --version  print the version\n"
    "  help, -h, --help    print this help\n"
    "\n"
    "Exit status: 0 done; 1 refused or failed (doctor: a check failed); 2 misuse;\n"
    "3 the service is not running; 4 this account may not use the service.\n"
    "\n"
    "See halvex-vpn(1).\n";

// The line after "unknown command X".
inline constexpr const char* kHelpHint = "Try 'halvex-vpn --help' for the commands.";

// Exit statuses of the verbs.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;  // refused or failed action, or a failed check
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNotRunning = 3;
inline constexpr int kExitNoPermission = 4;  // the agent runs but refuses this account

inline constexpr const char* kNotRunning = "the Halvex VPN service is not running";
inline constexpr const char* kNoPermission =
    "this account may not use the Halvex VPN service: add it to the group halvex-vpn"
    " (sudo adduser $USER halvex-vpn) and try again; no new login is needed";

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
