#!/usr/bin/env python3
"""The g++ AddressSanitizer build (SANITIZE=ON with g++, -O1) compiles the sources where g++ 12's
instrumented optimiser reads moves of std::optional, std::variant and std::function as reads of
uninitialised members: those that include the media server backend's header, the cursor texts'
reader and the two users of std::regex.

A folder of its own, configured as such a build with one compilation per source and no shared
precompiled header, builds just the objects of those sources, two at a time. Its whole build
also leaves out the programs that wait on ones the trimming of the app's libraries left out."""
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SOURCES = [
    "mediacore/remote-sources/src/media_server/backend.cpp",
    "mediacore/remote-sources/src/media_server/items.cpp",
    "mediacore/remote-sources/src/media_server/listing.cpp",
    "mediacore/remote-sources/src/media_server/mapping.cpp",
    "mediacore/remote-sources/src/media_server/session.cpp",
    "rtc/viewer/src/remote_cursor.cpp",
    "app/application/remote_desktop/native_rtc_desktop.cpp",
    "rtc/engine/src/audio/win_loopback_adm.cpp",
]
HEADER = "zandrel/remote_sources/media_server.h"


class GccSanitizerBuildTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("g++", "gcc", "ninja", "cmake"):
            if shutil.which(tool) is None:
                raise AssertionError(tool + " is missing: scripts/setup installs it")
        cls.folder = tempfile.mkdtemp(prefix="gcc-sanitizer-build-")
        cls.configure = subprocess.run(
            ["cmake", "-S", ROOT, "-B", cls.folder, "-G", "Ninja", "-DCMAKE_C_COMPILER=gcc",
             "-DCMAKE_CXX_COMPILER=g++", "-DSANITIZE=ON", "-DBUILD_BENCH=OFF", "-DVELMORA_UNITY_BATCH=1",
             "-DVELMORA_PCH=OFF"], capture_output=True, text=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_every_source_including_the_backend_header_is_listed(self):
        folder = os.path.join(ROOT, "mediacore", "remote-sources", "src")
        including = []
        for base, _, names in os.walk(folder):
            for name in names:
                path = os.path.join(base, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    if name.endswith(".cpp") and HEADER in f.read():
                        including.append(os.path.relpath(path, ROOT))
        self.assertTrue(including)
        self.assertEqual(sorted(set(including) - set(SOURCES)), [], "sources that include " + HEADER)

    def test_the_sources_compile(self):
        self.assertEqual(self.configure.returncode, 0, self.configure.stdout + self.configure.stderr)
        with open(os.path.join(self.folder, "compile_commands.json"), encoding="utf-8") as f:
            # (CMake 3.25 writes no "output" field: the object is the command's -o.)
            outputs = {}
            for entry in json.load(f):
                words = shlex.split(entry["command"])
                outputs[entry["file"]] = words[words.index("-o") + 1]
        objects = []
        for source in SOURCES:
            path = os.path.join(ROOT, source)
            self.assertIn(path, outputs, source + " is not compiled in the sanitizer build: update this list")
            objects.append(outputs[path])
        build = subprocess.run(["ninja", "-C", self.folder, "-j2", "-k", "0"] + objects, capture_output=True, text=True)
        errors = [line for line in build.stdout.splitlines() if "error:" in line or line.startswith("FAILED")]
        self.assertEqual(build.returncode, 0, "\n".join(errors[:40]) or build.stdout[-4000:])


    def test_the_whole_build_leaves_out_what_waits_on_programs_left_out(self):
        # The window host's drivers link the trimmed app libraries, and only tests this build does
        # not run start them: building them would fail for what the trimming left out.
        self.assertEqual(self.configure.returncode, 0, self.configure.stdout + self.configure.stderr)
        plan = subprocess.run(["ninja", "-C", self.folder, "-t", "commands", "all"], capture_output=True, text=True)
        self.assertEqual(plan.returncode, 0, plan.stderr)
        drivers = sorted(set(re.findall(r" -o (\S*_driver)(?:\s|$)", plan.stdout)))
        self.assertEqual(drivers, [])


if __name__ == "__main__":
    sys.exit(unittest.main(verbosity=2))
