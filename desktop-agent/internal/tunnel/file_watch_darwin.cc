// macOS: no file watch here; the resolver watch's recheck finds every change.
#include "tunnel/file_watch.h"

namespace halvex::tunnel {

FileWatch::FileWatch(const std::string& path) : file_(path) {}
FileWatch::~FileWatch() = default;
bool FileWatch::changed() { return false; }

}  // namespace halvex::tunnel
