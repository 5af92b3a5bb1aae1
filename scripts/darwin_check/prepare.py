"""The check's inputs: the third-party headers, a usable sysroot, and the
project configured by CMake for one architecture (with moc run)."""
import json
import os
import re
import shutil
import subprocess
import sys

from .base import ROOT, log, run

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
