#!/usr/bin/env python3
"""scripts/test-times takes each stage's passed entries from a real ctest run's output, in a whole
run's log split at its stage lines or in one stage's log; a failed, timed-out or skipped entry and
a stage that never reached its tests are no measure; merged files only rise unless replaced, and a
broken file stops it with nothing written."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "test-times")

PROJECT = """cmake_minimum_required(VERSION 3.20)
project(times NONE)
enable_testing()
add_test(NAME prog:Quick COMMAND sh -c "echo fine")
add_test(NAME prog:Other:1 COMMAND sh -c "echo fine too")
add_test(NAME prog:Fails COMMAND sh -c "exit 1")
add_test(NAME prog:Skips COMMAND sh -c "exit 77")
set_tests_properties(prog:Skips PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME prog:Hangs COMMAND sh -c "exec sleep 30")
set_tests_properties(prog:Hangs PROPERTIES TIMEOUT 1)
"""


class TestTimes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp()
        source = os.path.join(cls.work, "source")
        os.makedirs(source)
        with open(os.path.join(source, "CMakeLists.txt"), "w") as f:
            f.write(PROJECT)
        build = os.path.join(cls.work, "build")
        subprocess.run(["cmake", "-S", source, "-B", build], check=True, capture_output=True)
        run = subprocess.run(["ctest", "--test-dir", build, "--output-on-failure", "-j5"], capture_output=True,
                             text=True)
        assert "Passed" in run.stdout and "Timeout" in run.stdout, run.stdout
        # A time of its own for one entry, so that a merge shows which measure it kept.
        cls.ctest = re.sub(r"(prog:Other:1 \.*\s*Passed\s+)[\d.]+ sec", r"\g<1>12.34 sec", run.stdout)
        assert "12.34 sec" in cls.ctest, cls.ctest

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=self.work)

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

    def run_script(self, *args, ok=True):
        run = subprocess.run([sys.executable, SCRIPT, "--dir", os.path.join(self.dir, "times"), *args],
                             capture_output=True, text=True)
        if ok:
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        return run

    def times(self, stage):
        path = os.path.join(self.dir, "times", stage + ".txt")
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return {name: float(t) for name, t in (l.split() for l in f.read().splitlines() if not l.startswith("#"))}

    def ci_log(self):
        # As scripts/test prints it: the asan build failed, so its stage ran no tests.
        return self.write("ci.log", "=== stage: setup\n" + self.ctest.replace("prog:", "setup:") +
                          "=== stage: normal tests\n" + self.ctest +
                          "=== stage: asan build and tests\nasan build failed:\n" +
                          "=== stage: tsan build and tests\n" + self.ctest +
                          "=== stage: fuzz run\n" + self.ctest.replace("prog:", "fuzz:"))

    def test_a_whole_runs_log_gives_each_stages_passed_entries(self):
        out = self.run_script(self.ci_log()).stdout
        for stage in ("normal", "tsan"):
            with self.subTest(stage):
                times = self.times(stage)
                self.assertEqual(sorted(times), ["prog:Other:1", "prog:Quick"])
                self.assertTrue(all(0 <= t < 30 for t in times.values()), times)
        self.assertIsNone(self.times("asan"))
        self.assertIn("asan: no passed entries", out)

    def test_one_stages_log_and_merging_and_replacing(self):
        log = self.write("normal.log", self.ctest)
        old = "# kept\nprog:Quick 500.5\nprog:Other:1 3\ngone:Entry 7\n"
        cases = [
            ("merged", [], {"prog:Quick": 500.5, "prog:Other:1": 12.34, "gone:Entry": 7.0}),
            ("replaced", ["--replace"], {"prog:Other:1": 12.34}),
        ]
        for name, flags, expected in cases:
            with self.subTest(name):
                self.write("times/normal.txt", old)
                self.run_script(*flags, f"normal={log}")
                times = self.times("normal")
                if name == "replaced":
                    self.assertLess(times.pop("prog:Quick"), 30)
                self.assertEqual(times, expected)
                self.assertIsNone(self.times("tsan"))

    def test_bad_input_is_named_and_loses_nothing(self):
        log = self.write("normal.log", self.ctest)
        broken = "prog:Quick 1.5\nprog:Other:1 fast\n"
        self.write("times/normal.txt", broken)
        cases = [
            ("a broken file of times", [f"normal={log}"], "normal.txt:2"),
            ("a missing log", [f"normal={log}", os.path.join(self.dir, "absent.log")], "absent.log"),
            ("a log without stage lines", [log], "STAGE=FILE"),
        ]
        for name, args, said in cases:
            with self.subTest(name):
                run = self.run_script(*args, ok=False)
                self.assertNotEqual(run.returncode, 0)
                self.assertIn(said, run.stderr)
                with open(os.path.join(self.dir, "times", "normal.txt")) as f:
                    self.assertEqual(f.read(), broken)
        self.assertIn("Usage:", self.run_script(ok=False).stderr)


if __name__ == "__main__":
    unittest.main()
