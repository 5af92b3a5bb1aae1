// Linux: renameat2 swaps and refuses to replace; the mark is a file inside
// the tree, ours when it has the tree's owner.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "installer/place.h"
#include "installer/place_os.h"

namespace halvex::installer {

bool renameAt(int dir, const char* a, const char* b, Rename how) {
#if defined(SYS_renameat2)
  const unsigned flags = how == Rename::exchange ? 1u << 1 : 1u << 0;  // RENAME_EXCHANGE, RENAME_NOREPLACE
  return ::syscall(SYS_renameat2, dir, a, dir, b, flags) == 0;
#else
  (void)dir, (void)a, (void)b, (void)how;
  errno = ENOSYS;
  return false;
#endif
}

bool markTree(int fd, bool asRoot) {
  UniqueFd m(::openat(fd, kPlacedMark, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!m) return false;
  static constexpr char text[] = "Put here by halvex-vpn-place; replaced by the next placing.\n";
  bool ok = ::write(m.get(), text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1);
  if (asRoot && ::fchown(m.get(), 0, 0) != 0) ok = false;
  return ok && ::fchmod(m.get(), 0644) == 0;
}

bool hasMark(int fd, const struct stat& st) {
  struct stat mark {};
  return ::fstatat(fd, kPlacedMark, &mark, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(mark.st_mode) &&
         mark.st_uid == st.st_uid;
}

}  // namespace halvex::installer
