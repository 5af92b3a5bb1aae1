/*
 * Copies a folder tree beside its destination and then renames it into position, or swaps it with
 * an earlier copy. placeTree drives the work: it opens the source and the destination's parent,
 * finishes its checks before creating anything, and hands a new staging folder to a Copier. The
 * Copier recurses through the tree, with copyDir and copyFile sharing its running totals and its
 * ownership rule. Below those two starting points, entries are reached by name relative to an open
 * folder descriptor, so renaming a folder higher up cannot redirect a step. An empty optional
 * means success and a string says what failed; once staging exists, failures pass through one
 * cleanup.
 */
#include "installer/place.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "base/fd.h"
#include "installer/place_os.h"

namespace halvex::installer {

namespace {

// A bundle is a few hundred files and some tens of MiB; these only stop a
// hostile tree from keeping root busy or filling the disk.
constexpr int kMaxDepth = 32;
constexpr std::uint64_t kMaxEntries = 50000;
constexpr std::uint64_t kMaxBytes = 2ull << 30;

using Fd = halvex::UniqueFd;

// The default reads errno at the call, so a caller that must do other work first has to save the
// value and pass it, as copyDir does around closedir.
std::string sysError(const std::string& what, int err = errno) { return what + ": " + std::strerror(err); }

std::string join(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }

// Removes a tree that we made, through descriptors only: a link inside is
// removed, never followed.
void removeTreeAt(int parent, const std::string& name, int depth = 0) {
  // With no flags, unlinkat removes files and links but refuses a folder, so a real folder falls
  // through to the listing below.
  if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return;
  // copyDir refuses depth 33, but its caller has already created that empty folder. The extra
  // level lets the cleanup reach it: 33 > 33 is false, so it is still removed.
  if (depth > kMaxDepth + 1) return;
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // On success the stream owns fd and closedir closes it; only on failure must fd be closed by
  // hand.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  // Names are gathered first because deleting entries while readdir is still running may change
  // what it returns.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  for (const auto& n : names) removeTreeAt(::dirfd(d), n, depth + 1);
  ::closedir(d);
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// The fixed mode less the group and other bits of reading and searching that
// the original did not grant.
mode_t keepPrivate(mode_t fixed, mode_t original) { return fixed & (original | 0700); }

// State for one placing. stagingDev and stagingIno must be set before copyDir runs, or the check
// against copying into itself has nothing to match.
struct Copier {
  bool asRoot;
  // When empty, ownership is not checked.
  std::optional<uid_t> owner;
  dev_t stagingDev = 0;
  ino_t stagingIno = 0;
  // Both totals span the whole tree, not one folder; entries counts folders as well as files.
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;

  // Gives a fresh copy its owner and its fixed mode (after the owner: a
  // change of owner may clear mode bits).
  std::optional<std::string> finish(int fd, mode_t mode, const std::string& rel) const {
    if (asRoot && ::fchown(fd, 0, 0) != 0) return sysError("owner of " + rel);
    // fchmod ignores the umask, so the mode is exactly the one given.
    if (::fchmod(fd, mode) != 0) return sysError("mode of " + rel);
    return std::nullopt;
  }

  // seen is what copyDir found under this name; the opened file must have the same device and
  // inode, or the copy stops.
  std::optional<std::string> copyFile(int srcDir, int dstDir, const char* name, const struct stat& seen,
                                      const std::string& rel) {
    // Never blocks on a pipe or opens a terminal that was swapped in since
    // the look; the second look below catches any swap.
    Fd in(::openat(srcDir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!in) return sysError(rel);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return sysError(rel);
    if (!S_ISREG(st.st_mode) || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino)
      return rel + ": changed while being copied";
    // Checked on the opened descriptor, so the owner is that of the very file whose bytes are
    // read.
    if (auto e = ownedAsRequired(st, rel)) return e;
    // O_EXCL insists on a new file, and 0600 keeps it closed to others until finish sets the real
    // mode.
    Fd out(::openat(dstDir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return sysError("create " + rel);
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(in.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return sysError("read " + rel);
      if (n == 0) break;
      // Counts bytes actually read rather than the reported size, so a file that grows during the
      // copy still meets the limit. Exactly 2 GiB passes; one byte more stops before its chunk is
      // written.
      bytes += static_cast<std::uint64_t>(n);
      if (bytes > kMaxBytes) return "the bundle is larger than 2 GiB";
      // write may take less than asked: if 40000 of 65536 bytes go out, the next round sends the
      // remaining 25536 from offset 40000.
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(out.get(), buf + off, static_cast<size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return sysError("write " + rel);
        off += w;
      }
    }
    // Brings delayed write errors to light now, while the tree is still in staging and can be
    // dropped.
    if (::fsync(out.get()) != 0) return sysError("write " + rel);
    // Any execute bit selects 0755. A 0600 source gives 0644 & 0700 = 0600, and a 0750 one gives
    // 0755 & 0750 = 0750.
    return finish(out.get(), keepPrivate((st.st_mode & 0111) ? 0755 : 0644, st.st_mode), rel);
  }

  std::optional<std::string> ownedAsRequired(const struct stat& st, const std::string& rel) const {
    if (!owner || st.st_uid == *owner) return std::nullopt;
    return (rel.empty() ? std::string("the bundle") : rel) + " belongs to uid " + std::to_string(st.st_uid) +
           ", not to the account that asked (uid " + std::to_string(*owner) + ")";
  }

  // Copies the folder open at src into the empty folder open at dst.
  std::optional<std::string> copyDir(int src, int dst, const std::string& rel, int depth) {
    if (depth > kMaxDepth) return rel + ": folders nested too deep";
    struct stat self {};
    if (::fstat(src, &self) != 0) return sysError(rel.empty() ? "bundle" : rel);
    // The place is inside the bundle: we would copy our own copy forever.
    if (self.st_dev == stagingDev && self.st_ino == stagingIno) return "cannot copy the bundle into itself";
    if (auto e = ownedAsRequired(self, rel)) return e;
    // closedir will close the descriptor it was given, so the listing gets a duplicate and src
    // stays open for the lookups below. The two share a read position, so src must not have been
    // listed before.
    int listFd = ::dup(src);
    if (listFd < 0) return sysError(rel);
    DIR* d = ::fdopendir(listFd);
    if (!d) {
      ::close(listFd);
      return sysError(rel);
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // start at zero.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      if (++entries > kMaxEntries) {
        ::closedir(d);
        return "the bundle holds more than 50000 files";
      }
      names.push_back(std::move(n));
    }
    // Saved before closedir, which may overwrite errno.
    int err = errno;
    ::closedir(d);
    if (err != 0) return sysError(rel, err);

    for (const auto& n : names) {
      std::string r = join(rel, n);
      struct stat st {};
      // Not following links makes a link show up as itself and land in the refusing branch below.
      if (::fstatat(src, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sysError(r);
      if (S_ISREG(st.st_mode)) {
        if (auto e = copyFile(src, dst, n.c_str(), st, r)) return e;
      } else if (S_ISDIR(st.st_mode)) {
        Fd sub(::openat(src, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) return sysError(r);
        // 0700 lets the copy be filled while closed to others; finish gives the final mode after
        // the contents are in.
        if (::mkdirat(dst, n.c_str(), 0700) != 0) return sysError("create " + r);
        Fd out(::openat(dst, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!out) return sysError("create " + r);
        if (auto e = copyDir(sub.get(), out.get(), r, depth + 1)) return e;
        struct stat subSt {};
        // Reads the mode from the folder that was opened and copied, not from whatever its name
        // points to by now.
        if (::fstat(sub.get(), &subSt) != 0) return sysError(r);
        if (auto e = finish(out.get(), keepPrivate(0755, subSt.st_mode), r)) return e;
      } else {
        const char* kind = S_ISLNK(st.st_mode)    ? "a symbolic link"
                           : S_ISFIFO(st.st_mode) ? "a named pipe"
                           : S_ISSOCK(st.st_mode) ? "a socket"
                                                  : "a device";
        return r + " is " + kind + "; a bundle holds only files and folders";
      }
    }
    return std::nullopt;
  }
};

// Opens the folder that holds the place. As root, every folder from / down
// must be root's and not writable by group or others, or whoever can write
// one could swap what we place.
std::optional<std::string> openParent(const std::string& parent, bool asRoot, Fd& out) {
  if (parent.empty() || parent.front() != '/') return "the place must be an absolute path";
  Fd cur(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cur) return sysError("/");
  std::string walked;
  std::size_t pos = 0;
  // Each round checks the open folder before stepping into the next, and the last round checks the
  // parent itself. For "/opt" it checks "/", opens "opt", checks that, and then finds no more
  // parts.
  for (;;) {
    struct stat st {};
    if (::fstat(cur.get(), &st) != 0) return sysError(walked.empty() ? "/" : walked);
    // 022 covers the write bits of group and others: 0755 passes, 0775 is refused.
    if (asRoot && (st.st_uid != 0 || (st.st_mode & 022) != 0))
      return (walked.empty() ? std::string("/") : walked) + " is not root's alone; refusing to place under it";
    while (pos < parent.size() && parent[pos] == '/') ++pos;
    if (pos >= parent.size()) break;
    std::size_t end = parent.find('/', pos);
    std::string part = parent.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? parent.size() : end;
    if (part == "." || part == "..") return "the place must be a plain path";
    walked += "/" + part;
    // O_NOFOLLOW applies to one component at a time, so a link at any level of the path fails
    // here.
    Fd next(::openat(cur.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return sysError(walked);
    cur = std::move(next);
  }
  out = std::move(cur);
  return std::nullopt;
}

// Whether what stands at the place is a tree an earlier placing made (and
// so ours to replace): a real folder, owned as we would own it, with our mark.
bool placedByUs(int parent, const std::string& name, bool asRoot) {
  Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  struct stat st {};
  // Without root, the expected owner is the account this process runs as.
  if (::fstat(fd.get(), &st) != 0 || st.st_uid != (asRoot ? 0 : ::geteuid())) return false;
  return hasMark(fd.get(), st);
}

// For "halvex-vpn" this gives a name like ".halvex-vpn.new-1a2b3c4d". Should the name already
// exist, mkdirat fails rather than reusing that folder.
std::string stagingName(const std::string& name) {
  std::random_device rd;
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(rd()));
  return "." + name + ".new-" + suffix;
}

}  // namespace

// Each required file, reached from the bundle without following a link, is a
// regular file.
std::optional<std::string> hasLayout(int src, const std::vector<std::string>& required) {
  for (const auto& rel : required) {
    // Walks from a duplicate, so src stays open for the next required file and for the caller.
    Fd cur(::dup(src));
    std::size_t pos = 0;
    bool ok = static_cast<bool>(cur);
    // For "bin/halvex-vpn-app", the first round opens "bin" and moves pos to 4; the second finds
    // no slash and checks the last part as a regular file.
    while (ok) {
      std::size_t slash = rel.find('/', pos);
      std::string part = rel.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
      if (slash == std::string::npos) {
        struct stat st {};
        ok = ::fstatat(cur.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
        break;
      }
      cur = Fd(::openat(cur.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      ok = static_cast<bool>(cur);
      pos = slash + 1;
    }
    if (!ok) return "not an app bundle: it has no " + rel;
  }
  return std::nullopt;
}

std::optional<std::string> placeTree(const std::string& source, const std::string& destination, bool asRoot,
                                     const PlaceRules& rules) {
  std::string dst = destination;
  while (dst.size() > 1 && dst.back() == '/') dst.pop_back();
  // "/opt/halvex-vpn/" has lost its trailing slash by now and splits into "/opt" and "halvex-vpn".
  // A plain "/" leaves an empty name, refused below.
  std::size_t slash = dst.rfind('/');
  if (slash == std::string::npos) return "the place must be an absolute path";
  const std::string parentPath = slash == 0 ? std::string("/") : dst.substr(0, slash);
  const std::string name = dst.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return destination + ": not a place for a bundle";

  Fd src(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!src) return sysError(source);
  Fd parent;
  if (auto e = openParent(parentPath, asRoot, parent)) return e;

  struct stat existing {};
  bool exists = ::fstatat(parent.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return sysError(destination);
  struct stat srcSt {};
  if (::fstat(src.get(), &srcSt) != 0) return sysError(source);
  if (rules.owner && srcSt.st_uid != *rules.owner)
    return source + " belongs to uid " + std::to_string(srcSt.st_uid) + ", not to the account that asked (uid " +
           std::to_string(*rules.owner) + ")";
  if (auto e = hasLayout(src.get(), rules.required)) return source + ": " + *e;
  // Comes before the mark check, since a bundle started from its own place would otherwise be
  // copied over itself.
  if (exists && existing.st_dev == srcSt.st_dev && existing.st_ino == srcSt.st_ino)
    return "the bundle is already at " + destination;
  if (exists && !placedByUs(parent.get(), name, asRoot))
    return destination + " holds something this installer did not put there; left as it is";

  std::string staging = stagingName(name);
  if (::mkdirat(parent.get(), staging.c_str(), 0700) != 0) return sysError("create " + parentPath + "/" + staging);
  // The message is built before the call, so sysError reads errno before the cleanup can change
  // it.
  auto fail = [&](std::string why) -> std::optional<std::string> {
    removeTreeAt(parent.get(), staging);
    return why;
  };
  Fd out(::openat(parent.get(), staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!out) return fail(sysError("create " + staging));
  Copier copier{asRoot, rules.owner};
  struct stat outSt {};
  if (::fstat(out.get(), &outSt) != 0) return fail(sysError(staging));
  copier.stagingDev = outSt.st_dev;
  copier.stagingIno = outSt.st_ino;
  if (auto e = copier.copyDir(src.get(), out.get(), "", 0)) return fail("copy " + source + ": " + *e);
  // The mark goes in before the rename, so the tree never stands at its place without the sign
  // that lets a later placing replace it.
  if (!markTree(out.get(), asRoot)) return fail(sysError("mark " + destination));
  if (auto e = copier.finish(out.get(), keepPrivate(0755, srcSt.st_mode), destination)) return fail(*e);

  if (!exists) {
    // If something has appeared under the name since the earlier look, noReplace makes this fail
    // instead of overwriting it.
    if (!renameAt(parent.get(), staging.c_str(), name.c_str(), Rename::noReplace)) return fail(sysError("place " + destination));
    return std::nullopt;
  }
  // If the swap fails, staging still holds the new copy, so the cleanup removes that and not the
  // old one.
  if (!renameAt(parent.get(), staging.c_str(), name.c_str(), Rename::exchange)) return fail(sysError("replace " + destination));
  // The staging name now holds the older copy, which we put there.
  removeTreeAt(parent.get(), staging);
  return std::nullopt;
}

}  // namespace halvex::installer
