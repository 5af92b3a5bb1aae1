"""One file's check: as it is or through its group's precompiled header,
remembered in the build folder and the machine's cache when it passes."""
import hashlib
import json
import os
import shutil
import subprocess
import time

from .base import ROOT, log
from .cache import ContentCache
from .commands import first_error, parse_output, syntax_command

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
