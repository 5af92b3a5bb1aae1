/*
 * Asks uname once and keeps the answer; a failed call counts as not macOS.
 */
#include "base/os.h"

#include <sys/utsname.h>

#include <cstring>

namespace halvex {

bool runningOnMacOS() {
  static const bool darwin = [] {
    struct utsname u {};
    return ::uname(&u) == 0 && std::strcmp(u.sysname, "Darwin") == 0;
  }();
  return darwin;
}

}  // namespace halvex
