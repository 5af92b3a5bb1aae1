#!/usr/bin/env python3
"""Type-checks, for macOS, every translation unit CMake would build there.

Configures the project with cmake/darwin/toolchain.cmake once per
architecture, runs moc, then runs each compile command of the compile
database with -fsyntax-only (and -H, to prove that every header came from the
macOS sysroot, the private copy of the third-party headers, the compiler's own
folder or this tree). Prints each failing file's first error; exit 1 on any
error, 77 when there is no sysroot or no clang-19 (nothing was checked).

The first architecture (arm64) gets every file. The product's files are
checked as they are: that proves, besides what arm64's headers say, that each
includes what it uses. The tests' files are checked through their group's
precompiled header (below), unless --full (by hand, before a release) checks
them as they are too. The others get the files of the programs that ship, and a test's files
only where code of ours they read depends on the processor or where they
failed on the first (--all-archs: all). They look for what differs by
processor, so each group of their files with the same flags shares a
precompiled header of the system headers the group's leading include blocks
name, built with the same flags and -H (its headers pass the same test); a
file that fails through it is checked again as it is, and that result counts.

A file that passed is checked again only when its command or one of the files
it read has changed since: the build folder keeps a record by time and size,
and the machine a cache of passes by content (the compiler, the architecture,
the command and every file read, the clone's, the build folder's and the
sysroot's paths as placeholders), so a fresh clone checks only what changed.
A cache entry counts only when the files it lists hash as they did; a
change to this script starts the cache afresh (its hash is in every key).

    scripts/darwin-check.py [--build-dir DIR] [--arch A]... [--jobs N] [--fresh] [--full]
                            [--link] [--all-archs] [--only REGEX]
    HALVEX_DARWIN_SYSROOT=<folder> overrides ../shared/darwin-sysroot.
    HALVEX_DARWIN_CACHE=<folder> overrides $XDG_CACHE_HOME/halvex-darwin-check
    (else ~/.cache/...); =off keeps no passes beyond the build folder's.
    --fresh checks every file again, ignoring both (what passes is still kept).
"""
import argparse
import concurrent.futures
import hashlib
import heapq
import hmac
import json
import os
import re
import resource
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
import zlib

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
SKIP = 77

# Debian packages whose headers the project's code includes.
THIRD_PARTY = [
    "libssl-dev", "libcurl4-openssl-dev", "libsodium-dev", "nlohmann-json3-dev",
    "libcpp-httplib-dev", "libgtest-dev", "libgmock-dev", "libbenchmark-dev",
    "qt6-base-dev", "qcoro-qt6-dev", "libbrotli-dev",
]
PKG_CONFIG = {"libsodium": "libsodium-dev", "cpp-httplib": "libcpp-httplib-dev"}


def log(msg):
    print(msg, flush=True)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, text=True, **kw)


def prepare_deps(deps):
    """Copies the packages' headers into deps/include (the multiarch folder
    flattened), writes pkg-config files for them; redone when a version changes."""
    versions = "2\n" + run(["dpkg-query", "-W", "-f=${Package} ${Version}\n"] + THIRD_PARTY,
                            capture_output=True).stdout
    stamp = os.path.join(deps, "stamp")
    if os.path.exists(stamp) and open(stamp).read() == versions:
        return
    multiarch = run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"], capture_output=True).stdout.strip()
    include = os.path.join(deps, "include")
    shutil.rmtree(deps, ignore_errors=True)
    copied = 0
    for pkg in THIRD_PARTY:
        for path in run(["dpkg", "-L", pkg], capture_output=True).stdout.splitlines():
            if not path.startswith("/usr/include/") or not os.path.isfile(path):
                continue
            rel = path[len("/usr/include/"):]
            if rel.startswith(multiarch + "/"):
                rel = rel[len(multiarch) + 1:]
            dest = os.path.join(include, rel)
            os.makedirs(os.path.dirname(dest), exist_ok=True)
            shutil.copyfile(path, dest)
            copied += 1
    os.makedirs(os.path.join(deps, "pkgconfig"))
    for name in PKG_CONFIG:
        # The package's own definitions (which parts of the library are on).
        defs = run(["pkg-config", "--cflags-only-other", name], capture_output=True).stdout.strip()
        with open(os.path.join(deps, "pkgconfig", name + ".pc"), "w") as f:
            f.write(f"Name: {name}\nDescription: headers only, for the macOS type-check\n"
                    f"Version: 0\nCflags: -I{include} {defs}\n")
    with open(stamp, "w") as f:
        f.write(versions)
    log(f"darwin-check: {copied} third-party headers copied")


def flattened_links(sysroot):
    """Symbolic links that a copy stored as small files holding their target."""
    found = {}
    for dirpath, _, names in os.walk(sysroot):
        for n in names:
            path = os.path.join(dirpath, n)
            if os.path.islink(path) or os.path.getsize(path) > 256:
                continue
            with open(path, "rb") as f:
                text = f.read().decode("latin-1").strip()
            if re.fullmatch(r"[\w./+-]+", text) and os.path.isfile(os.path.join(dirpath, text)):
                found[os.path.relpath(path, sysroot)] = text
    return found


def usable_sysroot(sysroot, bdir):
    """The sysroot itself, or a private copy with its flattened links restored."""
    links = flattened_links(sysroot)
    if not links:
        return sysroot
    copy = os.path.join(bdir, "sysroot")
    stamp = os.path.join(bdir, "sysroot.stamp")
    sig = json.dumps([sysroot, sorted(links.items()), os.stat(sysroot).st_mtime_ns])
    if not (os.path.exists(stamp) and open(stamp).read() == sig):
        shutil.rmtree(copy, ignore_errors=True)
        shutil.copytree(sysroot, copy, symlinks=True, copy_function=shutil.copyfile)
        for dirpath, _, _ in os.walk(copy):
            os.chmod(dirpath, 0o755)
        for rel, target in links.items():
            path = os.path.join(copy, rel)
            os.remove(path)
            os.symlink(target, path)
        with open(stamp, "w") as f:
            f.write(sig)
    log(f"darwin-check: the sysroot holds {len(links)} symbolic links as plain files "
        f"({', '.join(sorted(links))}); using a copy with them restored")
    return copy


def configure(arch, bdir, sysroot, deps):
    # CMake's file API tells which target links which (product or test code).
    query = os.path.join(bdir, ".cmake", "api", "v1", "query")
    os.makedirs(query, exist_ok=True)
    open(os.path.join(query, "codemodel-v2"), "w").close()
    env = dict(os.environ)
    for k in ("CMAKE_CXX_COMPILER_LAUNCHER", "CMAKE_C_COMPILER_LAUNCHER", "CC", "CXX",
              "CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS"):
        env.pop(k, None)
    cmd = ["cmake", "-S", ROOT, "-B", bdir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
           f"-DCMAKE_TOOLCHAIN_FILE={ROOT}/cmake/darwin/toolchain.cmake",
           f"-DHALVEX_DARWIN_ARCH={arch}", f"-DHALVEX_DARWIN_SYSROOT={sysroot}",
           f"-DHALVEX_DARWIN_DEPS={deps}", "-DCMAKE_AUTOGEN_ORIGIN_DEPENDS=OFF"]
    p = subprocess.run(cmd, env=env, text=True, capture_output=True)
    if p.returncode != 0:
        sys.stdout.write(p.stdout + p.stderr)
        raise SystemExit(f"darwin-check: CMake could not configure for {arch}")
    # moc's output is compiled like any other file. Run it directly: through
    # the build it would wait for every library the target links.
    for dirpath, _, names in os.walk(bdir):
        if "AutogenInfo.json" in names and dirpath.endswith("_autogen.dir"):
            p = subprocess.run(["cmake", "-E", "cmake_autogen", os.path.join(dirpath, "AutogenInfo.json"),
                                "RelWithDebInfo"], cwd=bdir, text=True, capture_output=True)
            if p.returncode != 0:
                sys.stdout.write(p.stdout + p.stderr)
                raise SystemExit(f"darwin-check: moc failed for {arch} in {dirpath}")


# The programs that ship for macOS. What they link is product code; every
# other target (tests, their helpers, the Linux-only sandbox) is test code.
PRODUCTS = ["halvex-vpn", "halvex-wg", "halvex-tcp-relay", "halvex-vpn-app", "halvex-vpn-place"]


def product_targets(bdir):
    """Names of the targets the shipped programs are made of, from CMake's file API."""
    reply = os.path.join(bdir, ".cmake", "api", "v1", "reply")
    index = max(n for n in os.listdir(reply) if n.startswith("index-"))
    codemodel = json.load(open(os.path.join(reply, json.load(open(os.path.join(reply, index)))
                                            ["reply"]["codemodel-v2"]["jsonFile"])))
    targets = {}
    for t in codemodel["configurations"][0]["targets"]:
        info = json.load(open(os.path.join(reply, t["jsonFile"])))
        targets[t["id"]] = (t["name"], [d["id"] for d in info.get("dependencies", [])])
    by_name = {name: tid for tid, (name, _) in targets.items()}
    missing = [p for p in PRODUCTS if p not in by_name]
    if missing:
        raise SystemExit(f"darwin-check: CMake has no target {', '.join(missing)} for macOS")
    seen, todo = set(), [by_name[p] for p in PRODUCTS]
    while todo:
        tid = todo.pop()
        if tid not in seen:
            seen.add(tid)
            todo += targets[tid][1]
    return {targets[t][0] for t in seen}


def target_of(entry):
    m = re.search(r"CMakeFiles/([^/]+)\.dir/", entry.get("output") or entry.get("command", ""))
    return m.group(1) if m else None


# Code whose meaning depends on the processor, beyond what the system headers
# decide: a test file that reads any of ours with one of these is checked for
# every architecture, like product code.
ARCH_DEPENDENT = re.compile(
    rb"__x86_64__|__amd64__|__i386__|__aarch64__|__arm64__|__arm__|__ARM_|__SSE|__AVX|"
    rb"TARGET_CPU_|__LP64__|intrin\.h|arm_neon|arm_acle|cpuid\.h|__builtin_ia32|__builtin_arm|"
    rb"long\s+double|__int128|\basm\b|__asm")


def syntax_command(entry):
    if "syntax" not in entry:
        entry["syntax"] = _syntax_command(entry)
    return list(entry["syntax"])


def _syntax_command(entry):
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    while args and os.path.basename(args[0]) in ("ccache", "sccache"):
        args.pop(0)
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-c", "-MD", "-MMD"):
            continue
        out.append(a)
    return out + ["-fsyntax-only", "-H"]


def parse_output(stderr, directory):
    """(headers -H listed, the other lines) of one clang run."""
    headers, diagnostics = [], []
    for line in stderr.splitlines():
        m = re.match(r"^\.+ (.*)$", line)
        if m:
            headers.append(os.path.normpath(os.path.join(directory, m.group(1))))
        elif line.startswith("Multiple include guards may be useful for:"):
            break
        else:
            diagnostics.append(line)
    return headers, diagnostics


def first_error(returncode, diagnostics):
    first = next((l for l in diagnostics if re.search(r"\b(fatal )?error: ", l)), None)
    if returncode != 0 and first is None:
        first = diagnostics[0] if diagnostics else f"exit status {returncode}"
    return first


_INCLUDE = re.compile(r'#\s*include\s*(<[^<>"]+>|"[^<>"]+")\s*(//.*)?')


def leading_includes(text):
    """The angle-bracket includes of a file's leading block of includes,
    comments and blank lines. It ends at the first other line, so nothing that
    follows a #define, an #if or code is ever taken."""
    out, in_comment = [], False
    for line in text.splitlines():
        s = line.strip()
        while s:
            if in_comment:
                end = s.find("*/")
                if end < 0:
                    s = ""
                    break
                in_comment, s = False, s[end + 2:].strip()
            elif s.startswith("/*"):
                in_comment, s = True, s[2:]
            else:
                break
        if not s or s.startswith("//"):
            continue
        m = _INCLUDE.fullmatch(s)
        if not m:
            break
        if m.group(1).startswith("<"):
            out.append(m.group(1)[1:-1])
    return out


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


def file_hash(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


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


class Result:
    __slots__ = ("file", "arch", "first", "foreign", "took", "how", "read")

    def __init__(self, file, arch, first, foreign, took, how, read):
        # how: "record" (unchanged since its pass here), "cache" (the
        # machine's cache), "text", "pch" (through its group's precompiled
        # header), "retry" (the precompiled header's check failed; this is
        # the textual result).
        self.file, self.arch, self.first, self.foreign = file, arch, first, foreign
        self.took, self.how, self.read = took, how, read

    @property
    def failed(self):
        return bool(self.first or self.foreign)


class Pch:
    """A precompiled header for one group of files of an architecture with
    the same flags: the system headers their leading include blocks name."""

    def __init__(self, folder, flags, directory, includes):
        self.flags, self.directory, self.includes = flags, directory, includes
        name = hashlib.sha256(json.dumps([flags, directory, includes]).encode()).hexdigest()[:16]
        self.header = os.path.join(folder, name + ".h")
        self.output = os.path.join(folder, name + ".pch")
        self.error = None       # why it could not be built
        self.headers = []       # what building it read (-H)
        self.took = 0.0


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


# Marks a pass through a group's precompiled header of the first
# architecture's tests, which proves less than a pass as it is: it never
# stands for one (--full).
HOISTED = "through-a-precompiled-header"


def record_key(arch, entry, hoisted):
    return arch + (" hoisted " if hoisted else " ") + entry["file"]


class Checker:
    def __init__(self, allowed, record, cache, paths, script_hash, inputs_hash):
        self.allowed, self.record, self.cache, self.paths = allowed, record, cache, paths
        self.script_hash, self.inputs_hash = script_hash, inputs_hash
        self.compilers = {}
        self.lookups = True
        self.stats = {}     # once per path and run, like the content hashes

    def compiler_identity(self, compiler):
        """The compiler's binary (real path, size, time) and its version text."""
        if compiler not in self.compilers:
            path = os.path.realpath(shutil.which(compiler) or compiler)
            try:
                st = os.stat(path)
                version = subprocess.run([compiler, "--version"], text=True, capture_output=True).stdout
            except OSError:
                st, version = None, ""
            self.compilers[compiler] = json.dumps([path, st and st.st_size, st and st.st_mtime_ns, version])
        return self.compilers[compiler]

    def cache_key(self, arch, entry, cmd, hoisted=False):
        source = self.cache.content(entry["file"])
        if source is None:
            return None
        return hashlib.sha256(json.dumps([
            ContentCache.FORMAT, self.script_hash, self.inputs_hash, self.compiler_identity(cmd[0]),
            arch, self.paths.normal(entry["directory"]), [self.paths.normal(a) for a in cmd], source,
        ] + ([HOISTED] if hoisted else [])).encode()).hexdigest()

    def unchanged(self, key, files):
        old = self.record.get(key)
        try:
            if not old or old["files"] != files:
                return False
            for path, sig in old["stat"].items():
                st = os.stat(path)
                if [st.st_mtime_ns, st.st_size] != sig:
                    return False
        except (OSError, TypeError, KeyError, AttributeError, ValueError):
            return False
        return True

    def known(self, arch, entry, hoisted=False):
        """The earlier pass of a file, from the build folder's record or the
        machine's cache, or None. hoisted: a pass through its group's
        precompiled header will do; a pass as it is always does."""
        for weaker in ([False, True] if hoisted else [False]):
            r = self._known(arch, entry, weaker)
            if r:
                return r
        return None

    def _known(self, arch, entry, hoisted):
        cmd = syntax_command(entry)
        key = record_key(arch, entry, hoisted)
        digest = hashlib.sha256("\0".join(cmd).encode()).hexdigest()
        if self.unchanged(key, digest):
            return Result(entry["file"], arch, None, [], 0.0, "record", list(self.record[key]["stat"]))
        if self.cache and self.lookups:
            k = self.cache_key(arch, entry, cmd, hoisted)
            read = k and self.cache.lookup(k, entry["file"])
            if read:
                self.remember(arch, entry, read, hoisted)
                return Result(entry["file"], arch, None, [], 0.0, "cache", read)
        return None

    def remember(self, arch, entry, read, hoisted=False):
        cmd = syntax_command(entry)
        stat = {}
        for path in read:
            sig = self.stats.get(path)
            if sig is None:
                try:
                    st = os.stat(path)
                except OSError:
                    return
                sig = self.stats[path] = [st.st_mtime_ns, st.st_size]
            stat[path] = sig
        self.record[record_key(arch, entry, hoisted)] = {
            "files": hashlib.sha256("\0".join(cmd).encode()).hexdigest(), "stat": stat}

    def build_pch(self, pch):
        with open(pch.header, "w") as f:
            f.write("".join(f"#include <{i}>\n" for i in pch.includes))
        start = time.monotonic()
        p = subprocess.run(pch.flags + ["-H", "-x", "c++-header", pch.header, "-o", pch.output],
                           cwd=pch.directory, text=True, capture_output=True)
        pch.took = time.monotonic() - start
        pch.headers, diagnostics = parse_output(p.stderr, pch.directory)
        pch.error = first_error(p.returncode, diagnostics)
        return pch

    def check(self, arch, entry, pch=None, hoisted=False):
        """Checks a file (textually, or through pch when it was built); the
        textual result counts whenever the precompiled header's check fails.
        hoisted: its pass through pch is kept apart from passes as it is."""
        earlier = self.known(arch, entry, hoisted)
        if earlier:
            return earlier
        cmd = syntax_command(entry)
        took, how = 0.0, "text"
        if pch and not pch.error:
            r = self.run(arch, entry, cmd + ["-include-pch", pch.output], pch.headers)
            if not r.failed:
                r.how = "pch"
                return self.passed(arch, entry, cmd, r, hoisted)
            took, how, why = r.took, "retry", r.first or f"reaches {r.foreign[0]}"
        r = self.run(arch, entry, cmd, [])
        r.took += took
        r.how = how
        if how == "retry" and not r.failed:
            log(f"darwin-check: {arch} {os.path.relpath(entry['file'], ROOT)} passes as it is, not through its group's "
                f"precompiled header ({why})")
        return self.passed(arch, entry, cmd, r) if not r.failed else self.forget(arch, entry, r)

    def run(self, arch, entry, cmd, before):
        start = time.monotonic()
        p = subprocess.run(cmd, cwd=entry["directory"], text=True, capture_output=True)
        took = time.monotonic() - start
        headers, diagnostics = parse_output(p.stderr, entry["directory"])
        headers = before + headers
        foreign = sorted({h for h in headers if not self.allowed(h)})
        read = list(dict.fromkeys([entry["file"]] + headers))
        return Result(entry["file"], arch, first_error(p.returncode, diagnostics), foreign, took, "text", read)

    def passed(self, arch, entry, cmd, r, hoisted=False):
        self.remember(arch, entry, r.read, hoisted)
        if self.cache:
            k = self.cache_key(arch, entry, cmd, hoisted)
            if k:
                self.cache.store(k, r.read)
        return r

    def forget(self, arch, entry, r):
        for hoisted in (False, True):
            self.record.pop(record_key(arch, entry, hoisted), None)
        return r


def archive_objects(adir, archive):
    """The object files ninja puts into one of our static libraries."""
    out = run(["ninja", "-C", adir, "-t", "query", archive], capture_output=True).stdout
    objs, inputs = [], False
    for line in out.splitlines():
        if line.startswith("  input:"):
            inputs = True
        elif line.startswith("  outputs:"):
            inputs = False
        elif inputs and line.strip().endswith(".o") and not line.strip().startswith("|"):
            objs.append(line.strip())
    return objs


def link_check(adir, arch, programs, jobs):
    """Links programs as Mach-O with ld64.lld against a stub library made of the
    symbols they leave undefined, once none of those is ours (namespace
    halvex). Every object of every library is linked, not only the members a
    real link would take. Returns the failures found."""
    failures = []
    linker = shutil.which("ld64.lld-19")
    if not linker:
        return ["ld64.lld-19 is not installed (lld-19): no link check"]
    plans = {}
    for prog in programs:
        cmds = run(["ninja", "-C", adir, "-t", "commands", prog], capture_output=True).stdout.splitlines()
        args = shlex.split(cmds[-1].replace(": &&", "").replace("&& :", ""))
        objs = []
        for a in args:
            if a.endswith(".o"):
                objs.append(a)
            elif a.endswith(".a") and not os.path.isabs(a):
                objs += archive_objects(adir, a)
        plans[prog] = list(dict.fromkeys(objs))
    everything = sorted({o for objs in plans.values() for o in objs})
    p = subprocess.run(["ninja", "-C", adir, "-k", "0", "-j", str(jobs)] + everything, text=True, capture_output=True)
    if p.returncode != 0:
        return [f"{arch}: compiling the objects to link failed:\n" + p.stdout[-3000:]]
    base = [linker, "-arch", arch, "-platform_version", "macos", "12.0", "12.0", "--error-limit=0"]
    outdir = os.path.join(adir, "link-check")
    os.makedirs(outdir, exist_ok=True)
    for prog, objs in plans.items():
        out = os.path.join(outdir, prog)
        p = subprocess.run(base + ["-o", out] + objs, cwd=adir, text=True, capture_output=True)
        undefined = sorted(set(re.findall(r"undefined symbol: (\S+)", p.stderr)))
        ours = [u for u in undefined if "6halvex" in u]
        if ours:
            failures.append(f"{arch} {prog}: {len(ours)} symbols of ours are defined nowhere in what "
                            f"CMake links for macOS: {', '.join(ours[:5])}")
            continue
        stub = os.path.join(outdir, prog + ".tbd")
        # dyld_stub_binder: libSystem's, which the linker itself asks for
        # when it makes lazy bindings.
        names = ", ".join(f"'{u}'" for u in sorted(set(undefined) | {"dyld_stub_binder"}))
        with open(stub, "w") as f:
            f.write(f"--- !tapi-tbd\ntbd-version: 4\ntargets: [ {arch}-macos ]\n"
                    f"install-name: '/usr/lib/libSystem.B.dylib'\nexports:\n"
                    f"  - targets: [ {arch}-macos ]\n    symbols: [ {names} ]\n...\n")
        p = subprocess.run(base + ["-o", out, stub] + objs, cwd=adir, text=True, capture_output=True)
        if p.returncode != 0:
            failures.append(f"{arch} {prog}: ld64.lld: " + (p.stderr.strip().splitlines() or ["failed"])[0])
        else:
            log(f"darwin-check: {prog} ({arch}) links as Mach-O: {len(objs)} objects, "
                f"{len(undefined)} system and library symbols from a stub")
    return failures


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "darwin"))
    ap.add_argument("--arch", action="append", choices=["arm64", "x86_64"])
    ap.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)) or 2)
    ap.add_argument("--only", metavar="REGEX",
                    help="check only the files whose path in the tree matches (by hand)")
    ap.add_argument("--all-archs", action="store_true",
                    help="check the tests' files for every architecture, not only the first")
    ap.add_argument("--fresh", action="store_true", help="check every file again")
    ap.add_argument("--full", action="store_true",
                    help="check the tests' files for the first architecture as they are too, as the product's "
                         "always are (by hand and before a release)")
    ap.add_argument("--link", action="store_true",
                    help="also compile and link the agent and the engine's programs as Mach-O (first architecture)")
    opts = ap.parse_args()
    archs = opts.arch or ["arm64", "x86_64"]

    sysroot = os.environ.get("HALVEX_DARWIN_SYSROOT") or os.path.join(ROOT, "..", "shared", "darwin-sysroot")
    sysroot = os.path.realpath(sysroot)
    if not os.path.isdir(os.path.join(sysroot, "usr", "include", "c++", "v1")):
        log(f"darwin-check: skipped: no macOS sysroot at {sysroot} (HALVEX_DARWIN_SYSROOT names another)")
        return SKIP
    for tool in ("clang++-19", "clang-19", "ninja", "cmake", "dpkg-query"):
        if not shutil.which(tool):
            log(f"darwin-check: skipped: {tool} is not installed (scripts/install-deps.sh)")
            return SKIP

    start = time.monotonic()
    bdir = os.path.realpath(opts.build_dir)
    deps = os.path.join(bdir, "third-party")
    os.makedirs(bdir, exist_ok=True)
    prepare_deps(deps)
    original, sysroot = sysroot, usable_sysroot(sysroot, bdir)
    prepared = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(len(archs)) as pool:
        list(pool.map(lambda a: configure(a, os.path.join(bdir, a), sysroot, deps), archs))
    configured = time.monotonic()

    clang_dir = os.path.realpath(run(["clang++-19", "-print-resource-dir"], capture_output=True).stdout.strip())
    roots = [original, sysroot, os.path.join(deps, "include"), bdir, clang_dir]
    others = os.path.join(ROOT, "build")

    verdicts = {}

    def allowed(path):
        ok = verdicts.get(path)
        if ok is None:
            ok = verdicts[path] = place_allowed(path)
        return ok

    def place_allowed(path):
        path = os.path.realpath(path)
        if any(path.startswith(r + os.sep) for r in roots):
            return True
        # This tree's own sources, but no other build's output.
        return path.startswith(ROOT + os.sep) and not path.startswith(others)

    record_path = os.path.join(bdir, "passed.json")
    record = {}
    if not opts.fresh and os.path.exists(record_path):
        try:
            record = json.load(open(record_path))
        except ValueError:
            record = {}
        if not isinstance(record, dict):
            record = {}
    folder = cache_folder(os.environ)
    paths = Paths([(sysroot, "@SYSROOT@"), (bdir, "@BUILD@"), (ROOT, "@ROOT@")])
    cache = ContentCache(folder, paths, allowed) if folder else None
    checker = Checker(allowed, record, cache, paths, file_hash(os.path.realpath(__file__)),
                      inputs_identity([sysroot, os.path.join(deps, "include")], os.path.join(deps, "stamp")))
    # --fresh checks everything, and still records what passed.
    checker.lookups = not opts.fresh

    # The first architecture gets every file; the others get the product's
    # files, and a test's files only where code of ours they read depends on
    # the processor (both are LP64 with the same integer types and the same
    # headers of ours; what differs is inside the system headers, which the
    # product's files reach for every architecture).
    entries = {a: json.load(open(os.path.join(bdir, a, "compile_commands.json"))) for a in archs}
    if opts.only:
        entries = {a: [e for e in es if re.search(opts.only, os.path.relpath(e["file"], ROOT))]
                   for a, es in entries.items()}
    product = {a: product_targets(os.path.join(bdir, a)) for a in archs}

    def is_product(arch, entry):
        return target_of(entry) in product[arch]

    jobs, held = [], {}
    for i, arch in enumerate(archs):
        for entry in entries[arch]:
            if i == 0 or opts.all_archs or is_product(arch, entry):
                jobs.append((arch, entry))
            else:
                held.setdefault(entry["file"], []).append((arch, entry))

    def rel(path):
        return os.path.relpath(path, ROOT) if path.startswith(ROOT + os.sep) else path

    scanned = {}

    def depends_on_processor(paths):
        for path in paths:
            if not path.startswith(ROOT + os.sep) or path.startswith(others) or path.startswith(bdir):
                continue
            if path not in scanned:
                with open(path, "rb") as f:
                    scanned[path] = bool(ARCH_DEPENDENT.search(f.read()))
            if scanned[path]:
                return path
        return None

    # Biggest first, so the pool does not wait on one long file at the end.
    # The precompiled headers go before everything, as the later
    # architectures' files wait for them (built after the first
    # architecture's files instead, the run took the same processor and wall
    # time within the noise of a shared machine).
    queue, seq = [], iter(range(1 << 30))

    def push(kind, payload, size=0):
        heapq.heappush(queue, ((0 if kind == "pch" else 1, -size), next(seq), kind, payload))

    # Failures are shown as they come; a file fails on its first error or on
    # a header from elsewhere.
    results, failed, unchecked, released = [], 0, [], []
    qt_dirs = [os.path.join(deps, "include", d) + os.sep for d in ("qt6", "qcoro6")]

    def handle(r):
        nonlocal failed
        results.append(r)
        if r.arch == archs[0] and r.file in held:
            why = depends_on_processor(r.read) if not r.first else None
            if why or r.first:
                # A test that failed on the first architecture is
                # checked on the others too: its other errors may differ.
                for arch, entry in held.pop(r.file):
                    released.append((arch, r.file, why))
                    push("check", (arch, entry, None, False), os.path.getsize(r.file))
        if r.first and any(r.first.startswith(d) for d in qt_dirs):
            # Debian's Qt and QCoro headers are not made for this target
            # and this C++ library: the file is left unchecked, not failed.
            unchecked.append(r)
            log(f"UNCHECKED {r.arch} {rel(r.file)}: {r.first}")
            return
        if r.first:
            log(f"FAIL {r.arch} {rel(r.file)}: {r.first}")
        if r.foreign:
            log(f"FAIL {r.arch} {rel(r.file)}: reaches a header outside the sysroot and the private "
                f"folder: {', '.join(r.foreign[:3])}")
        failed += 1 if r.failed else 0

    # The first architecture's tests prove that they include what they use
    # only with --full: by default they go through their group's
    # precompiled header like the later architectures' files, which still
    # type-checks every line of them against arm64's headers at a fraction
    # of the cost. Product files are always checked as they are.
    def hoisted(arch, entry):
        return arch == archs[0] and not opts.full and not is_product(arch, entry)

    # What passed before costs only hashing; the rest is for clang.
    later = []
    for arch, entry in jobs:
        r = checker.known(arch, entry, hoisted(arch, entry))
        if r:
            handle(r)
        elif arch == archs[0] and not hoisted(arch, entry):
            push("check", (arch, entry, None, False), os.path.getsize(entry["file"]))
        else:
            later.append((arch, entry))

    # The later architectures through one precompiled header per group of
    # files with the same flags. The first architecture has checked every
    # file as it is, which proves that each includes what it uses (the C++
    # library's own headers are the same for every processor); the later ones
    # look for what differs by processor, inside the system headers, and a
    # header the group already includes, taken earlier, changes none of
    # that. Only the angle-bracket includes of each file's leading block are
    # taken, in their order, so nothing a #define or an #if of the file
    # decides is moved. Taken earlier, a header can make a false failure (a
    # macro such as Qt's `emit` seen by a header that came later before), so
    # a file that fails through it is checked again as it is, and that
    # result counts. What it could hide: a system header that one file of
    # the group includes and that differs by processor in what it includes
    # itself, where another file of the group uses a declaration only that
    # header brings; the first architecture's check of that file is then all
    # that stands for it.
    groups = {}
    for arch, entry in later:
        cmd = [a for a in syntax_command(entry) if a not in (entry["file"], "-fsyntax-only", "-H")]
        groups.setdefault((arch, entry["directory"], tuple(cmd)), []).append(entry)
    pchs = []
    for (arch, directory, flags), members in groups.items():
        includes = []
        for e in members:
            with open(e["file"], encoding="utf-8", errors="replace") as f:
                includes += leading_includes(f.read())
        includes = list(dict.fromkeys(includes))
        if len(members) < 2 or not includes:
            for e in members:
                push("check", (arch, e, None, hoisted(arch, e)), os.path.getsize(e["file"]))
            continue
        folder_pch = os.path.join(bdir, arch, "pch")
        os.makedirs(folder_pch, exist_ok=True)
        pch = Pch(folder_pch, list(flags), directory, includes)
        pch.members = [(arch, e) for e in members]
        pch.left = len(members)
        pchs.append(pch)
        push("pch", pch)

    with concurrent.futures.ThreadPoolExecutor(max(1, opts.jobs)) as pool:
        running = {}
        while queue or running:
            while queue and len(running) < max(1, opts.jobs):
                _, _, kind, payload = heapq.heappop(queue)
                fn = checker.build_pch if kind == "pch" else checker.check
                running[pool.submit(fn, *([payload] if kind == "pch" else payload))] = (kind, payload)
            done, _ = concurrent.futures.wait(running, return_when=concurrent.futures.FIRST_COMPLETED)
            for fut in done:
                kind, payload = running.pop(fut)
                if kind == "pch":
                    pch = fut.result()
                    if pch.error:
                        log(f"darwin-check: a precompiled header for {len(pch.members)} {pch.members[0][0]} "
                            f"files could not be built ({pch.error}); they are checked as they are")
                    for arch, e in pch.members:
                        push("check", (arch, e, pch, hoisted(arch, e)), os.path.getsize(e["file"]))
                    continue
                handle(fut.result())
                pch = payload[2]
                if pch:
                    pch.left -= 1
                    if not pch.left and os.path.exists(pch.output):
                        os.remove(pch.output)
    for arch, file, why in released:
        if why:
            log(f"darwin-check: {rel(file)} checked for {arch} too: {rel(why)} depends on the processor")
    with open(record_path + ".tmp", "w") as f:
        f.write(json.dumps(record))
    os.replace(record_path + ".tmp", record_path)
    pruned = cache.prune() if cache and cache.stored else 0
    if cache and cache.broken:
        log(f"darwin-check: passes could not be kept for other clones ({cache.broken})")

    if opts.link and not failed:
        for f in link_check(os.path.join(bdir, archs[0]), archs[0], ["halvex-vpn", "halvex-wg", "halvex-tcp-relay"], max(1, opts.jobs)):
            failed += 1
            log("FAIL " + f)
    how = {k: sum(1 for r in results if r.how == k) for k in ("record", "cache", "text", "pch", "retry")}
    for arch in archs:
        ours = {e["file"] for e in entries[arch] if is_product(arch, e)}
        mine = [r for r in results if r.arch == arch]
        prod = sum(1 for r in mine if r.file in ours)
        before = sum(1 for r in mine if r.how in ("record", "cache"))
        log(f"darwin-check: {arch}: {prod} of the product's {len(ours)} files and "
            f"{len(mine) - prod} of the tests' {len(entries[arch]) - len(ours)}: "
            f"{len(mine) - before} checked by clang, {before} passed before; "
            f"{sum(r.took for r in mine):.1f} s in clang")
    slow = sorted((r for r in results if r.how not in ("record", "cache")), key=lambda r: -r.took)[:5]
    if slow:
        log("darwin-check: slowest: " + ", ".join(f"{rel(r.file)} ({r.arch}) {r.took:.1f} s" for r in slow))
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    own = resource.getrusage(resource.RUSAGE_SELF)
    cpu = usage.ru_utime + usage.ru_stime
    own = own.ru_utime + own.ru_stime
    built = [p for p in pchs if not p.error]
    log(f"darwin-check: {len(results)} checks ({', '.join(archs)}): "
        f"{failed} failed, {len(unchecked)} stopped by Debian's Qt/QCoro headers; "
        f"{how['text'] + how['pch'] + how['retry']} by clang, of them {how['pch'] + how['retry']} through "
        f"{len(built)} precompiled headers ({sum(p.took for p in pchs):.1f} s to build"
        f"{f', {len(pchs) - len(built)} could not be built' if len(built) < len(pchs) else ''}) "
        f"and {how['retry']} again as they are after failing through one; "
        f"{how['record']} unchanged since their pass in this build folder, "
        f"{how['cache']} from this machine's cache of passes"
        f"{'' if cache else ' (off)'}{f', {pruned} old ones removed' if pruned else ''}; "
        f"preparing {prepared - start:.1f} s, configure {configured - prepared:.1f} s, "
        f"{time.monotonic() - start:.1f} s in all, "
        f"{cpu + own:.1f} s of processor time ({own:.1f} s of it in this script)")
    return 1 if failed else 0

if __name__ == "__main__":
    sys.exit(main())
