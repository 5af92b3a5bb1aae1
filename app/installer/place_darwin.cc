// macOS: renameatx_np swaps and refuses to replace; the mark is an extended
// attribute, as a file in the bundle's top folder would break its seal.
#include <stdio.h>
#include <sys/xattr.h>

#include "installer/place_os.h"

namespace halvex::installer {
namespace {

constexpr char kMarkAttribute[] = "com.halvex.vpn.placed";

}  // namespace

bool renameAt(int dir, const char* a, const char* b, Rename how) {
  return ::renameatx_np(dir, a, dir, b, how == Rename::exchange ? RENAME_SWAP : RENAME_EXCL) == 0;
}

bool markTree(int fd, bool /*asRoot*/) { return ::fsetxattr(fd, kMarkAttribute, "1", 1, 0, 0) == 0; }

bool hasMark(int fd, const struct stat& /*st*/) {
  char v = 0;
  return ::fgetxattr(fd, kMarkAttribute, &v, 1, 0, 0) == 1 && v == '1';
}

}  // namespace halvex::installer
