"""--link: the agent's and the engine's programs linked as Mach-O."""
import os
import re
import shlex
import shutil
import subprocess

from .base import log, run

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
