#pragma once
// Changes of one file as the kernel tells them, to wake the resolver watch
// before its next recheck: inotify on Linux (file_watch_linux.cc); on macOS
// (file_watch_darwin.cc) nothing is watched and the recheck does it all.
#include <string>

namespace halvex::tunnel {

class FileWatch {
 public:
  // "" watches nothing.
  explicit FileWatch(const std::string& path);
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // Readable (POLLIN) when something arrived; -1 when nothing is watched.
  int fd() const { return fd_; }
  // Takes what arrived: whether any of it concerns the file. A file replaced
  // by a rename is a new inode, watched again from here.
  bool changed();

 private:
  std::string file_, name_;
  int fd_ = -1;
  [[maybe_unused]] int fileWatch_ = -1;
};

}  // namespace halvex::tunnel
