#!/usr/bin/env python3
"""A test program registered by velmora_add_test runs in the runtime folder that ctest's runner
made (scripts/test makes a private one), or else in the build's own private folder; and every
variable of its ENV list reaches it. Its tests run as one entry per suite, a long suite in parts,
each test once; a build that leaves the sanitized programs to the sanitizer builds registers only
what those cannot run. An entry whose tests all skipped is skipped, one where some ran is as they
did, and every skipped test is recorded with its reason. An entry's time-out comes from its
measured time where the build's file of times holds one."""
import json
import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
# The record of skipped tests that a surrounding run (scripts/test) keeps is not this test's.
os.environ.pop("VELMORA_TEST_SKIPS", None)

PROJECT = """cmake_minimum_required(VERSION 3.25)
project(environment_probe CXX)
set(CMAKE_CXX_STANDARD 20)
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)
include({root}/cmake/ProjectWarnings.cmake)
velmora_add_test(NAME probe_tests SOURCES probe.cpp many.cpp LIBS GTest::gtest GTest::gtest_main LABELS unit
  ENV "REPORT={report}" "SPACED=two words" "RUNS={runs}" GPU_SUITES Slow Gone)
velmora_add_test(NAME threaded_probe THREADED TSAN_SKIP "Slow.One:Slow.Three" SOURCES many.cpp
  LIBS GTest::gtest GTest::gtest_main LABELS unit ENV "RUNS={runs}")
velmora_add_test(NAME parser_probe PARSER SOURCES many.cpp LIBS GTest::gtest GTest::gtest_main LABELS unit
  ENV "RUNS={runs}")
velmora_add_test(NAME skip_probe SOURCES skip.cpp LIBS GTest::gtest GTest::gtest_main LABELS skips)
velmora_disabled_test(NAME skip_probe_disabled PROGRAM skip_probe TEST AllSkip.DISABLED_Skips LABELS skips
  TIMEOUT 60)
add_subdirectory({root}/testing/gtest_main gtest_main)
"""

# Suites of skipped tests alone, and skipped beside passed and failed ones.
SKIP = """#include <gtest/gtest.h>

TEST(AllSkip, One) { GTEST_SKIP() << "needs\\ta thing\\nof its own"; }
TEST(AllSkip, Two) { GTEST_SKIP(); }
TEST(AllSkip, DISABLED_Skips) { GTEST_SKIP() << "asked for"; }
TEST(SkipPass, Skips) { GTEST_SKIP() << "beside a pass"; }
TEST(SkipPass, Passes) {}
TEST(SkipFail, Skips) { GTEST_SKIP() << "beside a failure"; }
TEST(SkipFail, Fails) { FAIL() << "planted"; }
TEST(SkipFail, ThenSkips) { GTEST_SKIP() << "after a failure"; }
class SetUpFails : public testing::Test {
 protected:
  static void SetUpTestSuite() { FAIL() << "planted in the set-up"; }
};
TEST_F(SetUpFails, First) {}
TEST_F(SetUpFails, Second) {}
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
        for name, text in (("probe.cpp", PROBE), ("many.cpp", MANY), ("skip.cpp", SKIP)):
            with open(os.path.join(cls.source, name), "w") as f:
                f.write(text)
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        cls.times = os.path.join(cls.work, "times.txt")
        configure = subprocess.run(["cmake", "-S", cls.source, "-B", cls.build, *generator,
                                    "-DSANITIZED_TESTS_ELSEWHERE=ON", "-DVELMORA_TEST_CHUNK=16",
                                    f"-DVELMORA_TEST_TIMES={cls.times}"], capture_output=True, text=True)
        assert configure.returncode == 0, configure.stdout + configure.stderr
        built = subprocess.run(["cmake", "--build", cls.build], capture_output=True, text=True)
        assert built.returncode == 0, built.stdout + built.stderr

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
        result = subprocess.run(["ctest", "--test-dir", self.build, "--output-on-failure", "-LE", "skips"], env=env,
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
        listed = subprocess.run(["ctest", "--test-dir", self.build, "-N", "-LE", "skips"], capture_output=True, text=True,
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

    def test_an_entry_is_skipped_only_when_all_its_tests_skipped(self):
        record = os.path.join(self.work, "skips.tsv")
        if os.path.exists(record):
            os.remove(record)
        env = dict(os.environ, VELMORA_TEST_SKIPS=record)
        run = subprocess.run(["ctest", "--test-dir", self.build, "-L", "skips"], env=env, capture_output=True,
                             text=True)
        results = dict(re.findall(r"Test +#\d+: (\S+) \.*\s*(?:\*\*\*)?(\w+)", run.stdout))
        self.assertEqual(results, {"skip_probe:AllSkip": "Skipped", "skip_probe:SkipPass": "Passed",
                                   "skip_probe:SkipFail": "Failed", "skip_probe:SetUpFails": "Failed",
                                   "skip_probe_disabled": "Skipped"},
                         run.stdout)
        # The tests gtest marks skipped after a failure (their suite's set-up, a fail-fast run)
        # are that failure's: not recorded.
        program = os.path.join(self.build, "skip_probe")
        fast = subprocess.run([program, "--gtest_fail_fast", "--gtest_filter=SkipFail.Fails:SkipFail.ThenSkips"], env=env,
                              capture_output=True)
        self.assertEqual(fast.returncode, 1)
        with open(record) as f:
            recorded = sorted(line.split("\t") for line in f.read().splitlines())
        # One line a test, whatever its entry did; the reason is the skip's message on one line.
        self.assertEqual(recorded, [["AllSkip.DISABLED_Skips", "asked for"],
                                    ["AllSkip.One", "needs a thing of its own"],
                                    ["AllSkip.Two", "(no reason given)"],
                                    ["SkipFail.Skips", "beside a failure"],
                                    ["SkipFail.ThenSkips", "after a failure"],
                                    ["SkipPass.Skips", "beside a pass"]])
        # Without the variable a run leaves no record, and a listing still succeeds.
        os.remove(record)
        alone = subprocess.run([program, "--gtest_filter=AllSkip.*"], env=dict(os.environ), capture_output=True)
        self.assertNotIn(alone.returncode, (0, 1))
        self.assertFalse(os.path.exists(record))
        self.assertEqual(subprocess.run([program, "--gtest_list_tests"], capture_output=True).returncode, 0)
        self.assertEqual(subprocess.run([program, "--gtest_filter=None.*"], capture_output=True).returncode, 0)

    def properties(self, name):
        shown = subprocess.run(["ctest", "--test-dir", self.build, "--show-only=json-v1"], capture_output=True,
                               text=True, check=True).stdout
        found = {}
        for test in json.loads(shown)["tests"]:
            for prop in test.get("properties", []):
                if prop["name"] == name:
                    found[test["name"]] = prop["value"]
        return found

    def timeouts(self):
        return self.properties("TIMEOUT")

    def test_the_gpu_suites_entries_alone_run_beside_nothing(self):
        self.assertEqual(self.properties("RESOURCE_LOCK"), {"probe_tests:Slow": ["gpu"]})
        self.assertEqual(self.properties("RUN_SERIAL"), {"probe_tests:Slow": True})

    def test_an_entrys_time_out_comes_from_its_measured_time(self):
        with open(self.times, "w") as f:
            f.write("# measured on two CPUs\n\nprobe_tests:Slow 40.10\nprobe_tests:Probe 1.5\n"
                    "probe_tests:Many:1 abc\nthreaded_probe:Slow 100\ngone:Entry 5\n")
        try:
            timeouts = self.timeouts()
        finally:
            os.remove(self.times)
        # Three times the measure, at least a minute; a broken or missing measure keeps the
        # program's own rule (a test's time, a fifth of it for each further test).
        self.assertEqual(timeouts["probe_tests:Slow"], 121)
        self.assertEqual(timeouts["probe_tests:Probe"], 60)
        self.assertEqual(timeouts["threaded_probe:Slow"], 300)
        self.assertEqual(timeouts["probe_tests:Many:1"], 300 + 9 * 60)
        self.assertEqual(timeouts["probe_tests:Many:2"], 300 + 9 * 60)
        self.assertEqual(self.timeouts()["probe_tests:Slow"], 300 + 2 * 60)


if __name__ == "__main__":
    unittest.main()
