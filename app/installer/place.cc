#include "installer/place.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace halvex::installer {

namespace fs = std::filesystem;

namespace {

// Swaps two existing paths in one step; false with errno when the system or
// the file system cannot.
bool exchange(const fs::path& a, const fs::path& b) {
#if defined(__APPLE__)
  return ::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) == 0;
#elif defined(SYS_renameat2)
  constexpr unsigned kRenameExchange = 1u << 1;
  return ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), kRenameExchange) == 0;
#else
  errno = ENOSYS;
  return false;
#endif
}

std::string describe(const std::string& what, const std::error_code& ec) { return what + ": " + ec.message(); }

bool inside(const fs::path& inner, const fs::path& outer) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i)
    if (i == inner.end() || *i != *o) return false;
  return true;
}

}  // namespace

std::optional<std::string> placeTree(const std::string& source, const std::string& destination) {
  std::error_code ec;
  fs::path src = fs::weakly_canonical(source, ec);
  if (ec) return describe(source, ec);
  // The place itself is replaced, not what a link there points to.
  fs::path named = fs::path(destination).lexically_normal();
  if (named.filename().empty()) named = named.parent_path();
  fs::path dst = fs::weakly_canonical(fs::absolute(named).parent_path(), ec) / named.filename();
  if (ec) return describe(destination, ec);
  if (!fs::is_directory(src, ec)) return source + ": not a directory";
  if (inside(dst, src) || inside(src, dst)) return "cannot copy " + source + " into itself";

  std::string pattern = (dst.parent_path() / ("." + dst.filename().string() + ".new-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return describe(dst.parent_path().string(), {errno, std::generic_category()});
  fs::path fresh = pattern;

  fs::copy(src, fresh, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (!ec) fs::permissions(fresh, fs::status(src).permissions(), ec);
  if (ec) {
    std::error_code ignored;
    fs::remove_all(fresh, ignored);
    return describe("copy " + source, ec);
  }

  if (!fs::exists(fs::symlink_status(dst, ec))) {
    if (::rename(fresh.c_str(), dst.c_str()) != 0) {
      int err = errno;
      fs::remove_all(fresh, ec);
      return describe(dst.string(), {err, std::generic_category()});
    }
    return std::nullopt;
  }
  if (!exchange(fresh, dst)) {
    int err = errno;
    fs::remove_all(fresh, ec);
    return describe("replace " + dst.string(), {err, std::generic_category()});
  }
  // fresh now holds the old copy; a leftover would only cost disk space.
  fs::remove_all(fresh, ec);
  return std::nullopt;
}

}  // namespace halvex::installer
