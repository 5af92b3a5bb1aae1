// Linux: inotify on the file's folder (for a file replaced by a rename) and on
// the file itself (for writes in place through another path, a bind mount).
#include "tunnel/file_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

namespace halvex::tunnel {
namespace {

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

int watchFile(int fd, const std::string& file, int old) {
  int wd = ::inotify_add_watch(fd, file.c_str(), IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF);
  // Adding a watch for an inode already watched returns the same number, and removing that would
  // end the watch just renewed; old goes only when the file is now another inode or cannot be
  // watched.
  if (old >= 0 && wd != old) ::inotify_rm_watch(fd, old);
  return wd;
}

}  // namespace

FileWatch::FileWatch(const std::string& path) : file_(path) {
  if (file_.empty()) return;
  fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd_ < 0) return;
  auto slash = file_.rfind('/');
  name_ = slash == std::string::npos ? file_ : file_.substr(slash + 1);
  ::inotify_add_watch(fd_, dirOf(file_).c_str(),
                      IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB);
  fileWatch_ = watchFile(fd_, file_, fileWatch_);
}

FileWatch::~FileWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileWatch::changed() {
  bool relevant = false, rewatch = false;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    // The descriptor does not block, so this loop empties the queue and stops at EAGAIN. With
    // nothing watched, fd_ is -1, read fails and the answer is false.
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      auto* e = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      bool byName = e->len > 0 && name_ == e->name;
      // IN_IGNORED says that the watch itself ended, not that the file changed, so it leads to a
      // new watch below but does not count as a change.
      if (e->wd == fileWatch_ && (e->mask & IN_IGNORED) == 0) relevant = true;
      if (byName) relevant = true;
      if ((e->wd == fileWatch_ && (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))) ||
          (byName && (e->mask & (IN_CREATE | IN_MOVED_TO))))
        rewatch = true;
    }
  }
  // Renewed once after the queue is empty, however many events asked for it.
  if (rewatch) fileWatch_ = watchFile(fd_, file_, fileWatch_);
  return relevant;
}

}  // namespace halvex::tunnel
