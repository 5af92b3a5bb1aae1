#pragma once
// Whole-file reads and writes with the modes and durability the agent's files need.
#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>

#include <string>

#include "base/error.h"

namespace halvex {

std::string joinPath(const std::string& dir, const std::string& name);

// The error of a failed open carries errno; ENOENT means "does not exist".
Expected<std::string> readFile(const std::string& path);
// For root's own files: a symbolic link at path is refused (ELOOP), never followed.
Expected<std::string> readFileNoFollow(const std::string& path);
bool isNotExist(const Error& e);

// Replaces the file's content in place (created with mode when absent).
Status writeFile(const std::string& path, const std::string& data, mode_t mode);

// Like writeFile, then flushed to stable storage together with the directory
// entry, so a power cut right after the call still finds the file.
Status writeFileDurable(const std::string& path, const std::string& data, mode_t mode);

// Replaces the file as a whole through a temporary file in the same directory
// and a rename, so concurrent writers never mix their contents (last one wins)
// and a symbolic link planted at path is replaced, never followed. File and
// directory entry reach stable storage before it returns.
Status writeFileAtomic(const std::string& path, const std::string& data, mode_t mode);

// A stat's modification time (st_mtim on Linux, st_mtimespec on macOS).
timespec modifiedTime(const struct stat& st);

// Creates the file exclusively (fails if it exists), writes and flushes it.
Status createFileExclusive(const std::string& path, const std::string& data, mode_t mode);

}  // namespace halvex
