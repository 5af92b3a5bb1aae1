"""What passed before: paths as placeholders and the machine's cache of
passes, keyed by content."""
import hashlib
import hmac
import json
import os
import re
import stat
import tempfile
import threading
import time
import zlib

from .base import file_hash

class Paths:
    """Writes the paths of one clone, its build folder and the sysroot in use
    as placeholders, so that what one clone proved is known to another on the
    same machine."""

    def __init__(self, roots):
        # Longest first: the build folder and the sysroot's copy may lie inside the clone.
        self.roots = sorted(((os.path.normpath(p), tag) for p, tag in roots), key=lambda r: -len(r[0]))
        self.pattern = re.compile("|".join(re.escape(p) + r"(?![^/\s=,:;\"'])" for p, _ in self.roots)) \
            if self.roots else None
        self.tags = {tag: p for p, tag in self.roots}

    def normal(self, text):
        if not self.pattern:
            return text
        return self.pattern.sub(lambda m: next(tag for p, tag in self.roots if p == m.group(0)), text)

    def real(self, text):
        """A normalised path back in this clone, or None when it names no root."""
        for tag, p in self.tags.items():
            if text == tag or text.startswith(tag + "/"):
                return p + text[len(tag):]
        return None


class ContentCache:
    """Passes of this machine, keyed by content: a file passed for an
    architecture once with the same compiler, the same command (paths
    normalised) and the same content of every file it read is not checked
    again, from any clone.

    An entry is named by its first key (compiler, architecture, command, the
    file's own content) and holds the paths the check read and a digest over
    (path, content hash) of each: a lookup hashes those files as they are now
    and takes the pass only when the digest matches. A corrupt, foreign or
    stale entry is therefore only a miss. Entries are written whole (a
    temporary file, then a rename) and the oldest beyond `limit` are removed.
    """

    FORMAT = 1
    MAX_ENTRY = 1 << 20       # compressed bytes
    MAX_TEXT = 16 << 20       # decompressed bytes
    MAX_PATHS = 50000
    NAME = re.compile(r"[0-9a-f]{64}\.json\.z")

    def __init__(self, folder, paths, allowed, limit=4000):
        self.folder, self.paths, self.allowed, self.limit = folder, paths, allowed, limit
        self.hashes = {}
        self.lock = threading.Lock()
        self.stored = 0
        # Passes are trusted as if this run had made them: a folder someone
        # else could write to (or a link to one) is not used at all.
        self.broken = self.refused = self.distrust()

    def distrust(self):
        """Why the folder may not hold passes, or None."""
        try:
            st = os.lstat(self.folder)
        except FileNotFoundError:
            return None
        except OSError as e:
            return f"{self.folder}: {e.strerror}"
        if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.geteuid() or st.st_mode & 0o022:
            return f"{self.folder} is not a folder of this user's alone, so it is not used"
        return None

    def content(self, path):
        """The content hash of a file, once per run; None when it cannot be read."""
        h = self.hashes.get(path, False)
        if h is False:
            try:
                h = file_hash(path) if os.path.isfile(path) else None
            except OSError:
                h = None
            self.hashes[path] = h
        return h

    def digest(self, key, normal_paths, hashes):
        h = hashlib.sha256(key.encode())
        for p, c in zip(normal_paths, hashes):
            h.update(b"\0" + p.encode() + b"\0" + c.encode())
        return h.hexdigest()

    def entry_path(self, key):
        return os.path.join(self.folder, key + ".json.z")

    def lookup(self, key, source):
        """The real paths of what the pass read, or None when there is no valid pass."""
        if self.refused:
            return None
        path = self.entry_path(key)
        try:
            with open(path, "rb") as f:
                data = f.read(self.MAX_ENTRY + 1)
            if len(data) > self.MAX_ENTRY:
                return None
            z = zlib.decompressobj()
            text = z.decompress(data, self.MAX_TEXT)
            if z.unconsumed_tail or not z.eof:
                return None
            entry = json.loads(text)
        except (OSError, ValueError, zlib.error):
            return None
        if not isinstance(entry, dict) or entry.get("format") != self.FORMAT or entry.get("key") != key:
            return None
        stored, digest = entry.get("paths"), entry.get("digest")
        if not isinstance(stored, list) or not isinstance(digest, str) or not 0 < len(stored) <= self.MAX_PATHS:
            return None
        if not all(isinstance(p, str) for p in stored) or stored[0] != self.paths.normal(source):
            return None
        real, hashes = [], []
        for p in stored:
            r = self.paths.real(p) if not p.startswith("/") else p
            # Only files the check may read at all, named plainly.
            if r is None or os.path.normpath(r) != r or not os.path.isabs(r) or not self.allowed(r):
                return None
            c = self.content(r)
            if c is None:
                return None
            real.append(r)
            hashes.append(c)
        if not hmac.compare_digest(self.digest(key, stored, hashes), digest):
            return None
        try:
            os.utime(path)    # recently used: pruned last
        except OSError:
            pass
        return real

    def store(self, key, read):
        """Records a pass; `read` = the file first, then every header it read."""
        if self.refused:
            return
        read = list(dict.fromkeys(read))
        hashes = [self.content(p) for p in read]
        if None in hashes or len(read) > self.MAX_PATHS:
            return
        normal = [self.paths.normal(p) for p in read]
        if any(self.paths.real(p) is None and not os.path.isabs(p) for p in normal):
            return
        data = zlib.compress(json.dumps({"format": self.FORMAT, "key": key, "paths": normal,
                                         "digest": self.digest(key, normal, hashes)}).encode(), 6)
        if len(data) > self.MAX_ENTRY:
            return
        try:
            os.makedirs(self.folder, mode=0o700, exist_ok=True)
            fd, tmp = tempfile.mkstemp(prefix=".tmp-", dir=self.folder)
            try:
                with os.fdopen(fd, "wb") as f:
                    f.write(data)
                os.replace(tmp, self.entry_path(key))
            except BaseException:
                os.unlink(tmp)
                raise
        except OSError as e:
            with self.lock:
                self.broken = self.broken or f"{self.folder}: {e.strerror}"
            return
        with self.lock:
            self.stored += 1

    def prune(self):
        """Keeps the `limit` most recently used entries and drops left-over
        temporary files; anything else in the folder is left alone."""
        if self.refused:
            return 0
        try:
            names = os.listdir(self.folder)
        except OSError:
            return 0
        entries, now = [], time.time()
        for n in names:
            p = os.path.join(self.folder, n)
            try:
                st = os.lstat(p)
            except OSError:
                continue
            if n.startswith(".tmp-") and now - st.st_mtime > 3600:
                try:
                    os.unlink(p)
                except OSError:
                    pass
            elif self.NAME.fullmatch(n):
                entries.append((st.st_mtime, n))
        entries.sort(reverse=True)
        removed = 0
        for _, n in entries[self.limit:]:
            try:
                os.unlink(os.path.join(self.folder, n))
                removed += 1
            except OSError:
                pass
        return removed


def cache_folder(environ):
    """The machine's folder for passes, or None when switched off."""
    named = environ.get("HALVEX_DARWIN_CACHE")
    if named:
        return None if named == "off" else os.path.abspath(named)
    base = environ.get("XDG_CACHE_HOME")
    if not base or not os.path.isabs(base):
        base = os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "halvex-darwin-check")


def inputs_identity(folders, stamp):
    """The names (and link targets) of every file in the sysroot and the
    third-party folder, and the packages' versions: a header that appears
    where it would be found first changes no content the check read."""
    h = hashlib.sha256()
    try:
        h.update(open(stamp, "rb").read())
    except OSError:
        pass
    for top in folders:
        for dirpath, dirs, names in os.walk(top):
            dirs.sort()
            for n in sorted(names + [d for d in dirs if os.path.islink(os.path.join(dirpath, d))]):
                p = os.path.join(dirpath, n)
                target = os.readlink(p) if os.path.islink(p) else ""
                h.update(f"{os.path.relpath(p, top)}\0{target}\0".encode())
    return h.hexdigest()
