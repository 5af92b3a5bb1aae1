#!/usr/bin/env python3
"""The macOS check's pure parts: paths written as placeholders, the machine's
cache of passes (a pass is taken only when every file it read is unchanged,
whatever the entry says), and which includes a precompiled header may take.
Needs no sysroot and no compiler."""
import json
import os
import shutil
import sys
import tempfile
import time
import unittest
import zlib

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from darwin_check.base import file_hash  # noqa: E402
from darwin_check.cache import ContentCache, Paths, cache_folder  # noqa: E402
from darwin_check.checker import Checker, Result  # noqa: E402
from darwin_check.commands import leading_includes, syntax_command  # noqa: E402


def slurp(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


class Clone:
    """A clone with a build folder inside it and a sysroot copy inside that."""

    def __init__(self, top, name):
        self.root = os.path.join(top, name)
        self.build = os.path.join(self.root, "build", "darwin")
        self.sysroot = os.path.join(self.build, "sysroot")
        self.source = os.path.join(self.root, "common", "a.cc")
        self.header = os.path.join(self.root, "common", "a.h")
        self.system = os.path.join(self.sysroot, "usr", "include", "stdio.h")
        for path, text in ((self.source, '#include "a.h"\n'), (self.header, "int a();\n"),
                           (self.system, "int printf(const char*, ...);\n")):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        self.paths = Paths([(self.sysroot, "@SYSROOT@"), (self.build, "@BUILD@"), (self.root, "@ROOT@")])

    def allowed(self, path):
        return os.path.realpath(path).startswith(self.root + os.sep)

    def cache(self, folder, limit=4000):
        return ContentCache(folder, self.paths, self.allowed, limit)

    @property
    def read(self):
        return [self.source, self.header, self.system]


class Base(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="darwin-check-test-")
        self.addCleanup(shutil.rmtree, self.top)
        self.folder = os.path.join(self.top, "cache")
        self.a = Clone(self.top, "a")
        self.b = Clone(self.top, "b")


class PathsTest(Base):
    def test_placeholders(self):
        a = self.a
        for text, normal in [
            (f"-I{a.root}/common/base/..", "-I@ROOT@/common/base/.."),
            (f"{a.build}/x86_64/moc.cpp", "@BUILD@/x86_64/moc.cpp"),
            (f"-isysroot {a.sysroot}", "-isysroot @SYSROOT@"),
            (f"{a.sysroot}/usr/include/c++/v1", "@SYSROOT@/usr/include/c++/v1"),
            (f"-DDIR=\"{a.root}\"", "-DDIR=\"@ROOT@\""),
            (f"{a.root}-old/x.h", f"{a.root}-old/x.h"),        # another folder beside the clone
            (f"{a.root}2/x.h", f"{a.root}2/x.h"),
            ("/usr/lib/llvm-19/lib/clang/19/include/stddef.h", "/usr/lib/llvm-19/lib/clang/19/include/stddef.h"),
        ]:
            with self.subTest(text=text):
                self.assertEqual(a.paths.normal(text), normal)
                if normal.startswith("@"):
                    self.assertEqual(a.paths.real(normal), text)

    def test_a_name_that_is_no_placeholder_is_not_a_path(self):
        for text in ("@ROOTX/a.h", "ROOT/a.h", "@OTHER@/a.h", "/abs/a.h"):
            self.assertIsNone(self.a.paths.real(text), text)

    def test_two_clones_have_the_same_key(self):
        def key(clone, cmd_extra=()):
            checker = Checker(clone.allowed, {}, clone.cache(self.folder), clone.paths, "script", "inputs")
            checker.compilers["clang++-19"] = "clang 19"
            entry = {"file": clone.source, "directory": os.path.join(clone.build, "arm64")}
            cmd = ["clang++-19", f"-I{clone.root}/common", "-isysroot", clone.sysroot, clone.source,
                   *cmd_extra, "-fsyntax-only", "-H"]
            return checker.cache_key("arm64", entry, cmd)
        self.assertEqual(key(self.a), key(self.b))
        self.assertNotEqual(key(self.a), key(self.a, ["-DNDEBUG"]))
        with open(self.b.source, "a") as f:
            f.write("int b();\n")
        self.assertNotEqual(key(self.a), key(self.b))


class HoistedTest(Base):
    def test_a_pass_through_a_precompiled_header_never_stands_for_one_as_it_is(self):
        a = self.a
        entry = {"file": a.source, "directory": os.path.join(a.build, "arm64"),
                 "arguments": ["clang++-19", f"-I{a.root}/common", "-c", a.source]}
        # In the build folder's record and, for a fresh clone, in the cache.
        for record in ({}, None):
            for stored, asked, found in [(True, True, True), (True, False, False),
                                         (False, True, True), (False, False, True)]:
                with self.subTest(record=record is not None, stored_hoisted=stored, asked_hoisted=asked):
                    folder = os.path.join(self.top, f"cache-{record is None}-{stored}-{asked}")
                    checker = Checker(a.allowed, {}, a.cache(folder), a.paths, "script", "inputs")
                    checker.compilers["clang++-19"] = "clang 19"
                    r = Result(a.source, "arm64", None, [], 0.0, "pch" if stored else "text", a.read)
                    checker.passed("arm64", entry, syntax_command(entry), r, stored)
                    if record is None:
                        checker.record = {}
                    self.assertEqual(checker.known("arm64", entry, asked) is not None, found)


class CacheTest(Base):
    KEY = "ab" * 32

    def test_a_pass_is_found_from_another_clone_while_every_file_it_read_is_unchanged(self):
        self.a.cache(self.folder).store(self.KEY, self.a.read)
        self.assertEqual(self.a.cache(self.folder).lookup(self.KEY, self.a.source), self.a.read)
        self.assertEqual(self.b.cache(self.folder).lookup(self.KEY, self.b.source), self.b.read)
        for path in (self.b.header, self.b.system):
            with self.subTest(changed=path):
                old = slurp(path)
                with open(path, "w") as f:
                    f.write(old + "int changed();\n")
                self.assertIsNone(self.b.cache(self.folder).lookup(self.KEY, self.b.source))
                with open(path, "w") as f:
                    f.write(old)
                # Content, not time: the same text is the same pass.
                self.assertEqual(self.b.cache(self.folder).lookup(self.KEY, self.b.source), self.b.read)
        os.remove(self.b.header)
        self.assertIsNone(self.b.cache(self.folder).lookup(self.KEY, self.b.source))

    def test_a_corrupt_or_forged_entry_is_a_miss(self):
        cache = self.a.cache(self.folder)
        cache.store(self.KEY, self.a.read)
        path = cache.entry_path(self.KEY)
        good = json.loads(zlib.decompress(slurp(path, "rb")))
        hashes = [file_hash(p) for p in self.a.read]

        def forged(paths, real_hashes=None):
            """An entry whose digest is right for what it lists."""
            hs = real_hashes or [file_hash(self.a.paths.real(p) or p) for p in paths]
            return dict(good, paths=paths, digest=cache.digest(self.KEY, paths, hs))

        outside = os.path.join(self.top, "outside.h")
        open(outside, "w").close()
        cases = {
            "not compressed": b"{}",
            "cut short": slurp(path, "rb")[:20],
            "not JSON": zlib.compress(b"{\"format\": 1, "),
            "not an object": zlib.compress(b"[1, 2]"),
            "another format": zlib.compress(json.dumps(dict(good, format=99)).encode()),
            "another key": zlib.compress(json.dumps(dict(good, key="cd" * 32)).encode()),
            "a wrong digest": zlib.compress(json.dumps(dict(good, digest="0" * 64)).encode()),
            "a list without a header": zlib.compress(json.dumps(dict(good, paths=good["paths"][:1])).encode()),
            "no paths": zlib.compress(json.dumps(dict(good, paths=[])).encode()),
            "a path that is no string": zlib.compress(json.dumps(dict(good, paths=[good["paths"][0], 7])).encode()),
            "another file first": zlib.compress(json.dumps(forged(good["paths"][1:] + good["paths"][:1])).encode()),
            "a file outside": zlib.compress(json.dumps(forged(good["paths"] + [outside])).encode()),
            "a path with ..": zlib.compress(json.dumps(
                forged(good["paths"] + ["@ROOT@/common/../common/a.h"], hashes + [hashes[1]])).encode()),
            "too big": b"x" * (ContentCache.MAX_ENTRY + 1),
            "too big inside": zlib.compress(b" " * (ContentCache.MAX_TEXT + 10)),
        }
        for why, data in cases.items():
            with self.subTest(why=why):
                with open(path, "wb") as f:
                    f.write(data)
                self.assertIsNone(self.a.cache(self.folder).lookup(self.KEY, self.a.source))
        # The forger's helper itself makes an entry that is taken.
        with open(path, "wb") as f:
            f.write(zlib.compress(json.dumps(forged(good["paths"])).encode()))
        self.assertEqual(self.a.cache(self.folder).lookup(self.KEY, self.a.source), self.a.read)

    def test_the_oldest_entries_beyond_the_limit_are_removed_and_nothing_else(self):
        cache = self.a.cache(self.folder, limit=3)
        keys = [f"{i:064x}" for i in range(5)]
        for i, k in enumerate(keys):
            cache.store(k, self.a.read)
            os.utime(cache.entry_path(k), (1000 + i, 1000 + i))
        # Used recently: kept although written first.
        self.assertTrue(cache.lookup(keys[0], self.a.source))
        other = os.path.join(self.folder, "notes.txt")
        stale = os.path.join(self.folder, ".tmp-stale")
        fresh = os.path.join(self.folder, ".tmp-fresh")
        for p in (other, stale, fresh):
            open(p, "w").close()
        os.utime(stale, (time.time() - 7200,) * 2)
        self.assertEqual(cache.prune(), 2)
        self.assertEqual(sorted(os.listdir(self.folder)),
                         sorted([".tmp-fresh", "notes.txt"] + [k + ".json.z" for k in (keys[0], keys[3], keys[4])]))

    def test_an_unwritable_folder_only_loses_the_pass(self):
        blocker = os.path.join(self.top, "file")
        open(blocker, "w").close()
        cache = self.a.cache(os.path.join(blocker, "cache"))
        cache.store(self.KEY, self.a.read)
        self.assertTrue(cache.broken)
        self.assertIsNone(cache.lookup(self.KEY, self.a.source))

    def test_a_folder_others_can_write_to_is_not_used(self):
        self.a.cache(self.folder).store(self.KEY, self.a.read)
        link = os.path.join(self.top, "link")
        os.symlink(self.folder, link)
        self.assertEqual(self.a.cache(link).lookup(self.KEY, self.a.source), None)
        os.chmod(self.folder, 0o777)
        cache = self.a.cache(self.folder)
        self.assertTrue(cache.broken)
        self.assertIsNone(cache.lookup(self.KEY, self.a.source))
        cache.store(self.KEY + "x", self.a.read)
        self.assertEqual(sorted(os.listdir(self.folder)), [self.KEY + ".json.z"])
        os.chmod(self.folder, 0o700)
        self.assertEqual(self.a.cache(self.folder).lookup(self.KEY, self.a.source), self.a.read)

    def test_folder(self):
        home = os.path.expanduser("~")
        for env, folder in [
            ({}, os.path.join(home, ".cache", "halvex-darwin-check")),
            ({"XDG_CACHE_HOME": "/var/c"}, "/var/c/halvex-darwin-check"),
            ({"XDG_CACHE_HOME": "relative"}, os.path.join(home, ".cache", "halvex-darwin-check")),
            ({"HALVEX_DARWIN_CACHE": "/srv/passes", "XDG_CACHE_HOME": "/var/c"}, "/srv/passes"),
            ({"HALVEX_DARWIN_CACHE": "off"}, None),
        ]:
            with self.subTest(env=env):
                self.assertEqual(cache_folder(env), folder)


class LeadingIncludesTest(unittest.TestCase):
    def test_cases(self):
        for text, includes in [
            ('#include "a.h"\n\n#include <fcntl.h>\n#include <vector>\n\nnamespace x {}\n#include <map>\n',
             ["fcntl.h", "vector"]),
            ("// Copyright\n/* a\n   block */\n#include <string>  // for std::string\n#include<QtCore/QObject>\n",
             ["string", "QtCore/QObject"]),
            ("/* one */ #include <a.h>\n", ["a.h"]),
            ("#include <a.h>\n#define X 1\n#include <b.h>\n", ["a.h"]),
            ("#include <a.h>\n#if defined(__APPLE__)\n#include <b.h>\n#endif\n", ["a.h"]),
            ("#include <a.h>\nint x;\n#include <b.h>\n", ["a.h"]),
            ("#include <a.h> int x;\n#include <b.h>\n", []),
            ("#pragma once\n#include <a.h>\n", []),
            ("", []),
        ]:
            with self.subTest(text=text):
                self.assertEqual(leading_includes(text), includes)


if __name__ == "__main__":
    unittest.main()
