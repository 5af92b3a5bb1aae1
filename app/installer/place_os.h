#pragma once
// The steps of placing a bundle that each system does its own way
// (place_linux.cc, place_darwin.cc). Private to place.cc.
#include <sys/stat.h>

namespace halvex::installer {

// Swaps two names in one folder in one step, or renames without replacing.
enum class Rename { exchange, noReplace };
bool renameAt(int dir, const char* a, const char* b, Rename how);

// Marks the tree at fd as one a placing made; whether the tree at fd (whose
// stat is st) carries that mark.
bool markTree(int fd, bool asRoot);
bool hasMark(int fd, const struct stat& st);

}  // namespace halvex::installer
