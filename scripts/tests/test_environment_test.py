#!/usr/bin/env python3
"""A test program registered by velmora_add_test runs in the runtime folder that ctest's runner
made (scripts/test makes a private one), or else in the build's own private folder; and every
variable of its ENV list reaches it."""
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

PROJECT = """cmake_minimum_required(VERSION 3.25)
project(environment_probe CXX)
set(CMAKE_CXX_STANDARD 20)
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)
include({root}/cmake/ProjectWarnings.cmake)
velmora_add_test(NAME probe_tests SOURCES probe.cpp LIBS GTest::gtest GTest::gtest_main LABELS unit
  ENV "REPORT={report}" "SPACED=two words")
"""

PROBE = """#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

TEST(Probe, WritesItsEnvironment) {
  const char* report = std::getenv("REPORT");
  ASSERT_NE(report, nullptr);
  std::ofstream out(report);
  for (const char* name : {"XDG_RUNTIME_DIR", "SPACED"}) {
    const char* value = std::getenv(name);
    out << name << '=' << (value ? value : "<unset>") << '\\n';
  }
}
"""


class TestEnvironmentTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp()
        cls.source = os.path.join(cls.work, "source")
        cls.build = os.path.join(cls.work, "build")
        cls.report = os.path.join(cls.work, "report")
        os.makedirs(cls.source)
        with open(os.path.join(cls.source, "CMakeLists.txt"), "w") as f:
            f.write(PROJECT.format(root=ROOT, report=cls.report))
        with open(os.path.join(cls.source, "probe.cpp"), "w") as f:
            f.write(PROBE)
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        subprocess.run(["cmake", "-S", cls.source, "-B", cls.build, *generator], check=True,
                       capture_output=True)
        subprocess.run(["cmake", "--build", cls.build], check=True, capture_output=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def seen(self, runtime):
        env = dict(os.environ)
        env.pop("XDG_RUNTIME_DIR", None)
        if runtime is not None:
            env["XDG_RUNTIME_DIR"] = runtime
        if os.path.exists(self.report):
            os.remove(self.report)
        result = subprocess.run(["ctest", "--test-dir", self.build, "--output-on-failure"], env=env,
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open(self.report) as f:
            return dict(line.split("=", 1) for line in f.read().splitlines())

    def test_the_runners_folder_or_else_the_builds_private_one(self):
        runner = tempfile.mkdtemp(dir=self.work)
        os.chmod(runner, 0o700)
        own = os.path.join(self.build, "xdg-runtime")
        cases = [
            ("the runner's folder", runner, runner),
            ("no folder from the runner", None, own),
            ("a missing folder from the runner", os.path.join(self.work, "gone"), own),
        ]
        for name, given, expected in cases:
            with self.subTest(name):
                seen = self.seen(given)
                self.assertEqual(seen["XDG_RUNTIME_DIR"], expected)
                mode = os.stat(expected).st_mode
                self.assertTrue(stat.S_ISDIR(mode))
                self.assertEqual(stat.S_IMODE(mode), 0o700)
                self.assertEqual(seen["SPACED"], "two words")

    def test_the_builds_folder_comes_back_when_removed(self):
        own = os.path.join(self.build, "xdg-runtime")
        shutil.rmtree(own)
        self.assertEqual(self.seen(None)["XDG_RUNTIME_DIR"], own)
        self.assertEqual(stat.S_IMODE(os.stat(own).st_mode), 0o700)


if __name__ == "__main__":
    unittest.main()
