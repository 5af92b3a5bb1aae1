/*
 * Reads and writes whole files, reporting each failed system call as an error that names the step
 * and path and carries errno. Plain, durable and exclusive writes share writeWithFlags and differ
 * in open flags and flushing. The atomic write fills a temporary file first and renames it only
 * once its content is flushed and closed.
 */
#include "base/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "base/fd.h"

namespace halvex {
namespace {

Status writeAll(int fd, const std::string& path, const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
  // write may accept fewer bytes than asked, so the loop advances by what was taken. Empty data
  // makes no call and succeeds.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("write " + path, errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

// Gives "." for "key", "/" for "/key" and "/etc/x" for "/etc/x/key".
std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status syncDir(const std::string& dir) {
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return fail(Error::fromErrno("open " + dir, errno));
  if (::fsync(dfd.get()) != 0) return fail(Error::fromErrno("sync " + dir, errno));
  return {};
}

Status writeWithFlags(const std::string& path, const std::string& data, mode_t mode, int flags, bool durable) {
  UniqueFd fd(::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(Error::fromErrno("open " + path, errno));
  if (auto st = writeAll(fd.get(), path, data); !st) return st;
  if (durable && ::fsync(fd.get()) != 0) return fail(Error::fromErrno("sync " + path, errno));
  // release() comes first so the destructor cannot close the same number again, even when close
  // reports an error.
  if (::close(fd.release()) != 0) return fail(Error::fromErrno("close " + path, errno));
  // Flushing the file does not by itself guarantee that its name in the directory survives a
  // crash.
  if (durable) return syncDir(dirOf(path));
  return {};
}

Expected<std::string> readWithFlags(const std::string& path, int flags) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags));
  if (fd.get() < 0) return fail(Error::fromErrno("open " + path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("read " + path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

timespec modifiedTime(const struct stat& st) {
#if defined(__APPLE__)
  return st.st_mtimespec;
#else
  return st.st_mtim;
#endif
}

// "/a" and "/a/" joined with "b" both give "/a/b"; an empty dir gives "b", a relative path.
std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

Expected<std::string> readFile(const std::string& path) { return readWithFlags(path, 0); }

Expected<std::string> readFileNoFollow(const std::string& path) { return readWithFlags(path, O_NOFOLLOW); }

// Also holds for wrapped errors, since wrapping copies the errno.
bool isNotExist(const Error& e) { return e.sysErrno() == ENOENT; }

Status writeFile(const std::string& path, const std::string& data, mode_t mode) {
  return writeWithFlags(path, data, mode, O_CREAT | O_TRUNC, false);
}

Status writeFileDurable(const std::string& path, const std::string& data, mode_t mode) {
  return writeWithFlags(path, data, mode, O_CREAT | O_TRUNC, true);
}

Status writeFileAtomic(const std::string& path, const std::string& data, mode_t mode) {
  // mkstemp creates exclusively, so nothing planted under the temporary name is
  // followed either; rename replaces a link at path instead of writing through it.
  std::string tmpl = path + ".tmp-XXXXXX";
  // Replaces the X's in tmpl with the name chosen, so every later step must use tmpl. Being beside
  // path keeps the rename within one directory.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return fail(Error::fromErrno("create temporary file for " + path, errno));
  UniqueFd guard(fd);
  auto abandon = [&](const std::string& what, int err) {
    ::unlink(tmpl.c_str());
    return fail(Error::fromErrno(what, err));
  };
  // mkstemp creates the file with owner-only access. Unlike the mode given to open, this one is
  // not reduced by the umask.
  if (::fchmod(fd, mode) != 0) return abandon("chmod " + tmpl, errno);
  if (auto st = writeAll(fd, tmpl, data); !st) {
    ::unlink(tmpl.c_str());
    return st;
  }
  if (::fsync(fd) != 0) return abandon("sync " + tmpl, errno);
  if (::close(guard.release()) != 0) return abandon("close " + tmpl, errno);
  // Content is flushed before the name switches, so a crash should not leave path pointing at a
  // partly written file.
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return abandon("rename " + tmpl, errno);
  // The rename has already happened here, so an error from this step means the new content is in
  // place but its directory entry may not be durable.
  return syncDir(dirOf(path));
}

Status createFileExclusive(const std::string& path, const std::string& data, mode_t mode) {
  // O_EXCL makes an existing path, even a dangling symbolic link, fail with EEXIST.
  return writeWithFlags(path, data, mode, O_CREAT | O_EXCL, true);
}

}  // namespace halvex
