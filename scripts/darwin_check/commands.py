"""Compile commands made into syntax checks, and what clang says back."""
import os
import re
import shlex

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
