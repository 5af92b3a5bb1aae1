"""One run of the check: what to check for which architecture, in what
order, through which precompiled header, and the summary at the end."""
import argparse
import concurrent.futures
import heapq
import json
import os
import re
import resource
import shutil
import time

from . import __doc__ as DOC
from .base import ROOT, SKIP, code_hash, log, run
from .cache import ContentCache, Paths, cache_folder, inputs_identity
from .checker import Checker, Pch
from .commands import ARCH_DEPENDENT, leading_includes, syntax_command
from .link import link_check
from .prepare import configure, prepare_deps, product_targets, target_of, usable_sysroot


def parse_args(argv=None):
    ap = argparse.ArgumentParser(description=DOC.splitlines()[0])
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
    return ap.parse_args(argv)


def find_sysroot():
    """The macOS sysroot and the tools the check needs, or None (logged) when
    something is missing."""
    sysroot = os.environ.get("HALVEX_DARWIN_SYSROOT") or os.path.join(ROOT, "..", "shared", "darwin-sysroot")
    sysroot = os.path.realpath(sysroot)
    if not os.path.isdir(os.path.join(sysroot, "usr", "include", "c++", "v1")):
        log(f"darwin-check: skipped: no macOS sysroot at {sysroot} (HALVEX_DARWIN_SYSROOT names another)")
        return None
    for tool in ("clang++-19", "clang-19", "ninja", "cmake", "dpkg-query"):
        if not shutil.which(tool):
            log(f"darwin-check: skipped: {tool} is not installed (scripts/install-deps.sh)")
            return None
    return sysroot


def load_record(path, fresh):
    """The build folder's record of passes ({} when fresh, absent or unreadable)."""
    if fresh or not os.path.exists(path):
        return {}
    try:
        record = json.load(open(path))
    except ValueError:
        return {}
    return record if isinstance(record, dict) else {}


def rel(path):
    return os.path.relpath(path, ROOT) if path.startswith(ROOT + os.sep) else path


class Run:
    def __init__(self, opts, sysroot):
        self.opts = opts
        self.archs = opts.arch or ["arm64", "x86_64"]
        self.start = time.monotonic()
        self.bdir = os.path.realpath(opts.build_dir)
        self.deps = os.path.join(self.bdir, "third-party")
        self.original = sysroot
        self.others = os.path.join(ROOT, "build")
        self.verdicts, self.scanned = {}, {}
        self.queue, self.seq = [], iter(range(1 << 30))
        self.results, self.failed, self.unchecked, self.released = [], 0, [], []
        self.held, self.pchs = {}, []
        self.qt_dirs = [os.path.join(self.deps, "include", d) + os.sep for d in ("qt6", "qcoro6")]

    # Preparing: headers, sysroot, CMake for each architecture, the checker.

    def prepare(self):
        os.makedirs(self.bdir, exist_ok=True)
        prepare_deps(self.deps)
        self.sysroot = usable_sysroot(self.original, self.bdir)
        self.prepared = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(len(self.archs)) as pool:
            list(pool.map(lambda a: configure(a, os.path.join(self.bdir, a), self.sysroot, self.deps), self.archs))
        self.configured = time.monotonic()
        clang_dir = os.path.realpath(run(["clang++-19", "-print-resource-dir"], capture_output=True).stdout.strip())
        self.roots = [self.original, self.sysroot, os.path.join(self.deps, "include"), self.bdir, clang_dir]

        self.record_path = os.path.join(self.bdir, "passed.json")
        self.record = load_record(self.record_path, self.opts.fresh)
        folder = cache_folder(os.environ)
        paths = Paths([(self.sysroot, "@SYSROOT@"), (self.bdir, "@BUILD@"), (ROOT, "@ROOT@")])
        self.cache = ContentCache(folder, paths, self.allowed) if folder else None
        self.checker = Checker(self.allowed, self.record, self.cache, paths, code_hash(),
                               inputs_identity([self.sysroot, os.path.join(self.deps, "include")],
                                               os.path.join(self.deps, "stamp")))
        # --fresh checks everything, and still records what passed.
        self.checker.lookups = not self.opts.fresh

    def allowed(self, path):
        ok = self.verdicts.get(path)
        if ok is None:
            ok = self.verdicts[path] = self.place_allowed(path)
        return ok

    def place_allowed(self, path):
        path = os.path.realpath(path)
        if any(path.startswith(r + os.sep) for r in self.roots):
            return True
        # This tree's own sources, but no other build's output.
        return path.startswith(ROOT + os.sep) and not path.startswith(self.others)

    # Planning: which file is checked for which architecture, and how.

    def plan(self):
        """The jobs to run now; the later architectures' test files wait in
        self.held for the first architecture's verdict on them.

        The first architecture gets every file; the others get the product's
        files, and a test's files only where code of ours they read depends on
        the processor (both are LP64 with the same integer types and the same
        headers of ours; what differs is inside the system headers, which the
        product's files reach for every architecture)."""
        self.entries = {a: json.load(open(os.path.join(self.bdir, a, "compile_commands.json"))) for a in self.archs}
        if self.opts.only:
            self.entries = {a: [e for e in es if re.search(self.opts.only, os.path.relpath(e["file"], ROOT))]
                            for a, es in self.entries.items()}
        self.product = {a: product_targets(os.path.join(self.bdir, a)) for a in self.archs}
        jobs = []
        for i, arch in enumerate(self.archs):
            for entry in self.entries[arch]:
                if i == 0 or self.opts.all_archs or self.is_product(arch, entry):
                    jobs.append((arch, entry))
                else:
                    self.held.setdefault(entry["file"], []).append((arch, entry))
        return jobs

    def is_product(self, arch, entry):
        return target_of(entry) in self.product[arch]

    def hoisted(self, arch, entry):
        """The first architecture's tests prove that they include what they use
        only with --full: by default they go through their group's
        precompiled header like the later architectures' files, which still
        type-checks every line of them against arm64's headers at a fraction
        of the cost. Product files are always checked as they are."""
        return arch == self.archs[0] and not self.opts.full and not self.is_product(arch, entry)

    def depends_on_processor(self, paths):
        for path in paths:
            if not path.startswith(ROOT + os.sep) or path.startswith(self.others) or path.startswith(self.bdir):
                continue
            if path not in self.scanned:
                with open(path, "rb") as f:
                    self.scanned[path] = bool(ARCH_DEPENDENT.search(f.read()))
            if self.scanned[path]:
                return path
        return None

    def push(self, kind, payload, size=0):
        """Biggest first, so the pool does not wait on one long file at the
        end. The precompiled headers go before everything, as the later
        architectures' files wait for them (built after the first
        architecture's files instead, the run took the same processor and
        wall time within the noise of a shared machine)."""
        heapq.heappush(self.queue, ((0 if kind == "pch" else 1, -size), next(self.seq), kind, payload))

    def handle(self, r):
        """Takes one result. Failures are shown as they come; a file fails on
        its first error or on a header from elsewhere."""
        self.results.append(r)
        if r.arch == self.archs[0] and r.file in self.held:
            why = self.depends_on_processor(r.read) if not r.first else None
            if why or r.first:
                # A test that failed on the first architecture is
                # checked on the others too: its other errors may differ.
                for arch, entry in self.held.pop(r.file):
                    self.released.append((arch, r.file, why))
                    self.push("check", (arch, entry, None, False), os.path.getsize(r.file))
        if r.first and any(r.first.startswith(d) for d in self.qt_dirs):
            # Debian's Qt and QCoro headers are not made for this target
            # and this C++ library: the file is left unchecked, not failed.
            self.unchecked.append(r)
            log(f"UNCHECKED {r.arch} {rel(r.file)}: {r.first}")
            return
        if r.first:
            log(f"FAIL {r.arch} {rel(r.file)}: {r.first}")
        if r.foreign:
            log(f"FAIL {r.arch} {rel(r.file)}: reaches a header outside the sysroot and the private "
                f"folder: {', '.join(r.foreign[:3])}")
        self.failed += 1 if r.failed else 0

    def take_known(self, jobs):
        """What passed before costs only hashing; the first architecture's
        product files go to clang as they are; the rest comes back, for
        precompiled headers."""
        later = []
        for arch, entry in jobs:
            r = self.checker.known(arch, entry, self.hoisted(arch, entry))
            if r:
                self.handle(r)
            elif arch == self.archs[0] and not self.hoisted(arch, entry):
                self.push("check", (arch, entry, None, False), os.path.getsize(entry["file"]))
            else:
                later.append((arch, entry))
        return later

    def group(self, later):
        """The later architectures through one precompiled header per group of
        files with the same flags. The first architecture has checked every
        file as it is, which proves that each includes what it uses (the C++
        library's own headers are the same for every processor); the later ones
        look for what differs by processor, inside the system headers, and a
        header the group already includes, taken earlier, changes none of
        that. Only the angle-bracket includes of each file's leading block are
        taken, in their order, so nothing a #define or an #if of the file
        decides is moved. Taken earlier, a header can make a false failure (a
        macro such as Qt's `emit` seen by a header that came later before), so
        a file that fails through it is checked again as it is, and that
        result counts. What it could hide: a system header that one file of
        the group includes and that differs by processor in what it includes
        itself, where another file of the group uses a declaration only that
        header brings; the first architecture's check of that file is then all
        that stands for it."""
        groups = {}
        for arch, entry in later:
            cmd = [a for a in syntax_command(entry) if a not in (entry["file"], "-fsyntax-only", "-H")]
            groups.setdefault((arch, entry["directory"], tuple(cmd)), []).append(entry)
        for (arch, directory, flags), members in groups.items():
            includes = []
            for e in members:
                with open(e["file"], encoding="utf-8", errors="replace") as f:
                    includes += leading_includes(f.read())
            includes = list(dict.fromkeys(includes))
            if len(members) < 2 or not includes:
                for e in members:
                    self.push("check", (arch, e, None, self.hoisted(arch, e)), os.path.getsize(e["file"]))
                continue
            folder_pch = os.path.join(self.bdir, arch, "pch")
            os.makedirs(folder_pch, exist_ok=True)
            pch = Pch(folder_pch, list(flags), directory, includes)
            pch.members = [(arch, e) for e in members]
            pch.left = len(members)
            self.pchs.append(pch)
            self.push("pch", pch)

    def drain(self):
        """Runs the queue on --jobs threads until it and what it adds are done."""
        jobs = max(1, self.opts.jobs)
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            running = {}
            while self.queue or running:
                while self.queue and len(running) < jobs:
                    _, _, kind, payload = heapq.heappop(self.queue)
                    fn = self.checker.build_pch if kind == "pch" else self.checker.check
                    running[pool.submit(fn, *([payload] if kind == "pch" else payload))] = (kind, payload)
                done, _ = concurrent.futures.wait(running, return_when=concurrent.futures.FIRST_COMPLETED)
                for fut in done:
                    kind, payload = running.pop(fut)
                    if kind == "pch":
                        self.built(fut.result())
                    else:
                        self.checked(fut.result(), payload[2])

    def built(self, pch):
        if pch.error:
            log(f"darwin-check: a precompiled header for {len(pch.members)} {pch.members[0][0]} "
                f"files could not be built ({pch.error}); they are checked as they are")
        for arch, e in pch.members:
            self.push("check", (arch, e, pch, self.hoisted(arch, e)), os.path.getsize(e["file"]))

    def checked(self, r, pch):
        self.handle(r)
        if pch:
            pch.left -= 1
            if not pch.left and os.path.exists(pch.output):
                os.remove(pch.output)

    def finish(self):
        """Keeps what passed, prunes the cache, links with --link."""
        for arch, file, why in self.released:
            if why:
                log(f"darwin-check: {rel(file)} checked for {arch} too: {rel(why)} depends on the processor")
        with open(self.record_path + ".tmp", "w") as f:
            f.write(json.dumps(self.record))
        os.replace(self.record_path + ".tmp", self.record_path)
        self.pruned = self.cache.prune() if self.cache and self.cache.stored else 0
        if self.cache and self.cache.broken:
            log(f"darwin-check: passes could not be kept for other clones ({self.cache.broken})")
        if self.opts.link and not self.failed:
            for f in link_check(os.path.join(self.bdir, self.archs[0]), self.archs[0],
                                ["halvex-vpn", "halvex-wg", "halvex-tcp-relay"], max(1, self.opts.jobs)):
                self.failed += 1
                log("FAIL " + f)

    def summary(self):
        results, archs, cache, pchs = self.results, self.archs, self.cache, self.pchs
        how = {k: sum(1 for r in results if r.how == k) for k in ("record", "cache", "text", "pch", "retry")}
        for arch in archs:
            ours = {e["file"] for e in self.entries[arch] if self.is_product(arch, e)}
            mine = [r for r in results if r.arch == arch]
            prod = sum(1 for r in mine if r.file in ours)
            before = sum(1 for r in mine if r.how in ("record", "cache"))
            log(f"darwin-check: {arch}: {prod} of the product's {len(ours)} files and "
                f"{len(mine) - prod} of the tests' {len(self.entries[arch]) - len(ours)}: "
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
        pruned = self.pruned
        log(f"darwin-check: {len(results)} checks ({', '.join(archs)}): "
            f"{self.failed} failed, {len(self.unchecked)} stopped by Debian's Qt/QCoro headers; "
            f"{how['text'] + how['pch'] + how['retry']} by clang, of them {how['pch'] + how['retry']} through "
            f"{len(built)} precompiled headers ({sum(p.took for p in pchs):.1f} s to build"
            f"{f', {len(pchs) - len(built)} could not be built' if len(built) < len(pchs) else ''}) "
            f"and {how['retry']} again as they are after failing through one; "
            f"{how['record']} unchanged since their pass in this build folder, "
            f"{how['cache']} from this machine's cache of passes"
            f"{'' if cache else ' (off)'}{f', {pruned} old ones removed' if pruned else ''}; "
            f"preparing {self.prepared - self.start:.1f} s, configure {self.configured - self.prepared:.1f} s, "
            f"{time.monotonic() - self.start:.1f} s in all, "
            f"{cpu + own:.1f} s of processor time ({own:.1f} s of it in this script)")


def main(argv=None):
    opts = parse_args(argv)
    sysroot = find_sysroot()
    if sysroot is None:
        return SKIP
    r = Run(opts, sysroot)
    r.prepare()
    r.group(r.take_known(r.plan()))
    r.drain()
    r.finish()
    r.summary()
    return 1 if r.failed else 0
