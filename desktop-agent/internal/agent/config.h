#pragma once
// "config.json" (written by the installer, read once at start; the agent
// rewrites only its settings in it) and "state.json" (the location the
// user chose last and whether they want the tunnel).
#include <optional>
#include <string>

#include "base/error.h"

namespace halvex::agent {

struct Config {
  std::string ControlPlaneURL;
  std::string AccessCode;  // a bearer secret: never logged, never answered
  std::string DefaultLocation;
  bool Lockdown = false;  // "lockdown": nothing leaves outside the tunnel while connecting or connected
  bool Resume = true;     // "resume": connect again at start when the user wanted the tunnel
  bool Lan = false;       // "lan": the local network stays reachable outside the tunnel
};

Expected<Config> LoadConfig(const std::string& path);

// Sets "lockdown", "resume" and "lan" in the configuration file, keeping every other
// member as it is, through a temporary file and a rename (mode kept). A file
// that is missing or not a JSON object is an error and stays untouched.
Status writeSettings(const std::string& path, bool lockdown, bool resume, bool lan);

struct persisted {
  std::string Location;
  // "tunnelWanted": true from the user's CONNECT until their DISCONNECT. Files
  // of older agents do not have it (none).
  std::optional<bool> TunnelWanted;
};

// Missing, unreadable or undecodable files give an error the caller ignores.
Expected<persisted> readPersisted(const std::string& path);
// Compact {"location":"…","tunnelWanted":…} without a trailing newline, 0600
// when created. Older agents read "location" and ignore the rest.
Status writePersisted(const std::string& path, const persisted& p);

}  // namespace halvex::agent
