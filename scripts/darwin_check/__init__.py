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
