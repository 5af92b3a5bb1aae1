#pragma once
// "config.json" (written by the installer, read once at start) and "state.json"
// (the location the user chose last).
#include <string>

#include "base/error.h"

namespace halvex::agent {

struct Config {
  std::string ControlPlaneURL;
  std::string AccessCode;  // a bearer secret: never logged, never answered
  std::string DefaultLocation;
  bool Lockdown = false;  // "lockdown": nothing leaves outside the tunnel while connecting or connected
};

Expected<Config> LoadConfig(const std::string& path);

struct persisted {
  std::string Location;
};

// Missing, unreadable or undecodable files give an error the caller ignores.
Expected<persisted> readPersisted(const std::string& path);
// Compact {"location":"…"} without a trailing newline, 0600 when created.
Status writePersisted(const std::string& path, const persisted& p);

}  // namespace halvex::agent
