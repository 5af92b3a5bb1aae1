#!/usr/bin/env python3
"""Type-checks, for macOS, every translation unit CMake would build there.

Configures the project with cmake/darwin/toolchain.cmake once per
architecture, runs moc, then runs each compile command of the compile
database with -fsyntax-only (and -H, to prove that every header came from the
macOS sysroot, the private copy of the third-party headers, the compiler's own
folder or this tree). Prints each failing file's first error; exit 1 on any
error, 77 when there is no sysroot or no clang-19 (nothing was checked).

The first architecture (arm64) gets every file; the others get the files of
the programs that ship, and a test's files only where code of ours they read
depends on the processor or where they failed on the first (--all-archs: all).

A file that passed is checked again only when its command or one of the files
it read has changed since (the record is kept in the build folder).

    scripts/darwin-check.py [--build-dir DIR] [--arch A]... [--jobs N] [--fresh] [--link]
                            [--all-archs] [--only REGEX]
    HALVEX_DARWIN_SYSROOT=<folder> overrides ../shared/darwin-sysroot.
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import resource
import shlex
import shutil
import subprocess
import sys
import time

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


class Checker:
    def __init__(self, allowed, record):
        self.allowed = allowed
        self.record = record

    def unchanged(self, key, files):
        old = self.record.get(key)
        if not old or old["files"] != files:
            return False
        for path, sig in old["stat"].items():
            try:
                st = os.stat(path)
            except OSError:
                return False
            if [st.st_mtime_ns, st.st_size] != sig:
                return False
        return True

    def check(self, arch, entry):
        """(file, arch, first error or None, foreign headers, seconds, cached, headers read)."""
        cmd = syntax_command(entry)
        key = arch + " " + entry["file"]
        digest = hashlib.sha256("\0".join(cmd).encode()).hexdigest()
        if self.unchanged(key, digest):
            return entry["file"], arch, None, [], 0.0, True, list(self.record[key]["stat"])
        start = time.monotonic()
        p = subprocess.run(cmd, cwd=entry["directory"], text=True, capture_output=True)
        took = time.monotonic() - start
        headers, diagnostics = [], []
        for line in p.stderr.splitlines():
            m = re.match(r"^\.+ (.*)$", line)
            if m:
                headers.append(os.path.normpath(os.path.join(entry["directory"], m.group(1))))
            elif line.startswith("Multiple include guards may be useful for:"):
                break
            else:
                diagnostics.append(line)
        foreign = sorted({h for h in headers if not self.allowed(h)})
        first = next((l for l in diagnostics if re.search(r"\b(fatal )?error: ", l)), None)
        if p.returncode != 0 and first is None:
            first = diagnostics[0] if diagnostics else f"exit status {p.returncode}"
        if first is None and not foreign:
            stat = {}
            for path in [entry["file"]] + headers:
                st = os.stat(path)
                stat[path] = [st.st_mtime_ns, st.st_size]
            self.record[key] = {"files": digest, "stat": stat}
        else:
            self.record.pop(key, None)
        return entry["file"], arch, first, foreign, took, False, [entry["file"]] + headers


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

    def allowed(path):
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
    checker = Checker(allowed, record)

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
    # Biggest first, so the pool does not wait on one long file at the end.
    jobs.sort(key=lambda j: -os.path.getsize(j[1]["file"]))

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

    # Failures are shown as they come; a file fails on its first error or on
    # a header from elsewhere.
    results, failed, unchecked, released = [], 0, [], []
    qt_dirs = [os.path.join(deps, "include", d) + os.sep for d in ("qt6", "qcoro6")]
    with concurrent.futures.ThreadPoolExecutor(max(1, opts.jobs)) as pool:
        pending = {pool.submit(checker.check, *j) for j in jobs}
        while pending:
            done, pending = concurrent.futures.wait(pending, return_when=concurrent.futures.FIRST_COMPLETED)
            for fut in done:
                file, arch, first, foreign, _, _, read = r = fut.result()
                results.append(r)
                if arch == archs[0] and file in held:
                    why = depends_on_processor(read) if not first else None
                    if why or first:
                        # A test that failed on the first architecture is
                        # checked on the others too: its other errors may differ.
                        for j in held.pop(file):
                            released.append((j[0], file, why))
                            pending.add(pool.submit(checker.check, *j))
                if first and any(first.startswith(d) for d in qt_dirs):
                    # Debian's Qt and QCoro headers are not made for this target
                    # and this C++ library: the file is left unchecked, not failed.
                    unchecked.append(r)
                    log(f"UNCHECKED {arch} {rel(file)}: {first}")
                    continue
                if first:
                    log(f"FAIL {arch} {rel(file)}: {first}")
                if foreign:
                    log(f"FAIL {arch} {rel(file)}: reaches a header outside the sysroot and the private "
                        f"folder: {', '.join(foreign[:3])}")
                failed += 1 if first or foreign else 0
    for arch, file, why in released:
        if why:
            log(f"darwin-check: {rel(file)} checked for {arch} too: {rel(why)} depends on the processor")
    with open(record_path + ".tmp", "w") as f:
        json.dump(record, f)
    os.replace(record_path + ".tmp", record_path)

    if opts.link and not failed:
        for f in link_check(os.path.join(bdir, archs[0]), archs[0], ["halvex-vpn", "halvex-wg", "halvex-tcp-relay"], max(1, opts.jobs)):
            failed += 1
            log("FAIL " + f)
    cached = sum(1 for r in results if r[5])
    for arch in archs:
        ours = {e["file"] for e in entries[arch] if is_product(arch, e)}
        mine = [r for r in results if r[1] == arch]
        prod = sum(1 for r in mine if r[0] in ours)
        log(f"darwin-check: {arch}: {prod} of the product's {len(ours)} files and "
            f"{len(mine) - prod} of the tests' {len(entries[arch]) - len(ours)} checked, "
            f"{sum(r[4] for r in mine):.1f} s in clang")
    slow = sorted((r for r in results if not r[5]), key=lambda r: -r[4])[:5]
    if slow:
        log("darwin-check: slowest: " + ", ".join(f"{rel(r[0])} ({r[1]}) {r[4]:.1f} s" for r in slow))
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = usage.ru_utime + usage.ru_stime
    log(f"darwin-check: {len(results)} checks ({', '.join(archs)}): "
        f"{failed} failed, {len(unchecked)} stopped by Debian's Qt/QCoro headers, "
        f"{cached} unchanged since their last pass; "
        f"preparing {prepared - start:.1f} s, configure {configured - prepared:.1f} s, "
        f"{time.monotonic() - start:.1f} s in all, "
        f"{cpu:.1f} s of processor time")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
