#!/usr/bin/env python3
"""A test program registered by velmora_add_test runs in the runtime folder that ctest's runner
made (scripts/test makes a private one), or else in the build's own private folder; and every
variable of its ENV list reaches it. Its tests run as one entry per suite, a long suite in parts,
each test once; a build that leaves the sanitized programs to the sanitizer builds registers only
what those cannot run."""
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
velmora_add_test(NAME probe_tests SOURCES probe.cpp many.cpp LIBS GTest::gtest GTest::gtest_main LABELS unit
  ENV "REPORT={report}" "SPACED=two words" "RUNS={runs}")
velmora_add_test(NAME threaded_probe THREADED TSAN_SKIP "Slow.One:Slow.Three" SOURCES many.cpp
  LIBS GTest::gtest GTest::gtest_main LABELS unit ENV "RUNS={runs}")
velmora_add_test(NAME parser_probe PARSER SOURCES many.cpp LIBS GTest::gtest GTest::gtest_main LABELS unit
  ENV "RUNS={runs}")
"""

# Twenty tests of one suite, three of another, and disabled ones; each notes its run.
MANY = """#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

static void note() {
  const char* runs = std::getenv("RUNS");
  ASSERT_NE(runs, nullptr);
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  std::ofstream(runs, std::ios::app) << info->test_suite_name() << '.' << info->name() << '\\n';
}
#define NOTED(suite, name) TEST(suite, name) { note(); }
NOTED(Many, T00) NOTED(Many, T01) NOTED(Many, T02) NOTED(Many, T03) NOTED(Many, T04)
NOTED(Many, T05) NOTED(Many, T06) NOTED(Many, T07) NOTED(Many, T08) NOTED(Many, T09)
NOTED(Many, T10) NOTED(Many, T11) NOTED(Many, T12) NOTED(Many, T13) NOTED(Many, T14)
NOTED(Many, T15) NOTED(Many, T16) NOTED(Many, T17) NOTED(Many, T18) NOTED(Many, T19)
NOTED(Slow, One) NOTED(Slow, Two) NOTED(Slow, Three)
NOTED(Many, DISABLED_Off) NOTED(DISABLED_Off, T00)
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
        cls.runs = os.path.join(cls.work, "runs")
        os.makedirs(cls.source)
        with open(os.path.join(cls.source, "CMakeLists.txt"), "w") as f:
            f.write(PROJECT.format(root=ROOT, report=cls.report, runs=cls.runs))
        for name, text in (("probe.cpp", PROBE), ("many.cpp", MANY)):
            with open(os.path.join(cls.source, name), "w") as f:
                f.write(text)
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        subprocess.run(["cmake", "-S", cls.source, "-B", cls.build, *generator,
                        "-DSANITIZED_TESTS_ELSEWHERE=ON", "-DVELMORA_TEST_CHUNK=16"], check=True,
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


    def test_one_entry_per_suite_each_test_run_once(self):
        if os.path.exists(self.runs):
            os.remove(self.runs)
        listed = subprocess.run(["ctest", "--test-dir", self.build, "-N"], capture_output=True, text=True,
                                check=True).stdout
        entries = sorted(line.split(":", 1)[1].strip() for line in listed.splitlines() if "Test #" in line)
        # Twenty tests in two even parts; of the threaded program only what its sanitizer skips;
        # the parser program not at all (nor built).
        self.assertEqual(entries, ["probe_tests:Many:1", "probe_tests:Many:2", "probe_tests:Probe",
                                   "probe_tests:Slow", "threaded_probe:Slow"])
        self.assertFalse(os.path.exists(os.path.join(self.build, "parser_probe")))
        self.seen(None)
        with open(self.runs) as f:
            runs = sorted(f.read().splitlines())
        expected = sorted([f"Many.T{i:02d}" for i in range(20)] + ["Slow.One", "Slow.Two", "Slow.Three"] +
                          ["Slow.One", "Slow.Three"])
        self.assertEqual(runs, expected)


if __name__ == "__main__":
    unittest.main()
