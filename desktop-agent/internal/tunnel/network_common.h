#pragma once
// Pieces both network backends share: the backup file's life and quoted names in
// log lines. Private to this folder.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace halvex::tunnel::detail {

// A name in double quotes with backslash escapes, for log lines.
std::string quoteName(std::string_view s);

// Writes the backup with mode 0600 through a temporary file and a rename, and
// flushes file and directory entry to stable storage before returning.
Status writeBackup(const std::string& path, const std::string& data);

// Removes the backup once everything has been put back.
Status removeBackup(const std::string& path);

// A record of what is to be put back: its text, or none when there is no
// record (nothing to put back). Links are not followed.
Expected<std::optional<std::string>> readRecord(const std::string& path);

// The path of another record kept beside the backup (route guard, TCP clamp).
std::string besideBackup(const std::string& backupPath, const char* name);

// Enables pf, which may be off, taking a reference of ours ("pfctl -E"): the
// token that releases it again ("pfctl -X"); empty when pfctl named none.
Expected<std::string> pfEnableReference();

}  // namespace halvex::tunnel::detail
