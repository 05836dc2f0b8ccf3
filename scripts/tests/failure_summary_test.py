#!/usr/bin/env python3
"""scripts/failure-summary finds every test a real ctest run reports as not passed (a failure
and two kinds of crash, among passing, disabled and skipped tests run in parallel) with the end of its
output."""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
# The record of skipped tests that a surrounding run (scripts/test) keeps is not this test's.
os.environ.pop("VELMORA_TEST_SKIPS", None)
SCRIPT = os.path.join(ROOT, "scripts", "failure-summary")

PROJECT = """cmake_minimum_required(VERSION 3.20)
project(summary NONE)
enable_testing()
foreach(n RANGE 1 6)
  add_test(NAME Passing.Case${n} COMMAND sh -c "echo fine ${n}")
endforeach()
add_test(NAME Broken.Fails COMMAND sh -c "echo first words; echo the reason; exit 3")
add_test(NAME Broken.Crashes COMMAND sh -c "echo before the crash; kill -SEGV $$")
add_test(NAME Broken.Piped COMMAND sh -c "kill -PIPE $$")
add_test(NAME Switched.Off COMMAND sh -c "exit 1")
set_tests_properties(Switched.Off PROPERTIES DISABLED TRUE)
add_test(NAME Skipping.All COMMAND sh -c "echo every test skipped; exit 77")
set_tests_properties(Skipping.All PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME program:Suite COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/suite.sh)
add_test(NAME program:Crashing COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/crashing.sh)
"""

# What a GoogleTest program prints for an entry of several tests, one of which fails.
SUITE = """printf '%s\\n' '[ RUN      ] Suite.First' 'first is fine' '[       OK ] Suite.First (1 ms)' \\
  '[ RUN      ] Suite.Second' 'the second reason' '[  FAILED  ] Suite.Second (2 ms)' \\
  '[ RUN      ] Suite.Third' 'third is fine' '[       OK ] Suite.Third (0 ms)' \\
  '[  FAILED  ] 1 test, listed below:' '[  FAILED  ] Suite.Second'
exit 1
"""
CRASHING = """printf '%s\\n' '[ RUN      ] Crashing.Fine' '[       OK ] Crashing.Fine (1 ms)' \\
  '[ RUN      ] Crashing.Dies' 'the last words before the crash'
kill -SEGV $$
"""


class FailureSummary(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        folder = cls.folder.name
        for name, text in (("CMakeLists.txt", PROJECT), ("suite.sh", SUITE), ("crashing.sh", CRASHING)):
            with open(os.path.join(folder, name), "w") as f:
                f.write(text)
        build = os.path.join(folder, "build")
        subprocess.run(["cmake", "-S", folder, "-B", build], check=True, capture_output=True)
        run = subprocess.run(["ctest", "--test-dir", build, "--output-on-failure", "-j4"],
                             capture_output=True, text=True)
        assert run.returncode != 0
        cls.log = run.stdout

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def summary(self, text, *extra):
        log = os.path.join(self.folder.name, "ctest.log")
        with open(log, "w") as f:
            f.write(text)
        return subprocess.run([sys.executable, SCRIPT, "--lines", "1", f"normal={log}", *extra],
                              capture_output=True, text=True, check=True).stdout

    def test_names_each_test_that_did_not_pass_with_its_last_lines(self):
        out = self.summary(self.log, f"tsan={os.path.join(self.folder.name, 'absent.log')}")
        self.assertRegex(out, r"== normal: Broken\.Fails \S*Failed\n   the reason\n")
        self.assertRegex(out, r"== normal: Broken\.Crashes \S*Exception")
        self.assertIn("before the crash", out)
        self.assertRegex(out, r"== normal: Broken\.Piped SIGPIPE\S*Exception")
        self.assertNotIn("first words", out)  # only the last line was asked for
        self.assertNotIn("Passing", out)
        self.assertNotIn("Switched", out)  # a disabled test is not a failure
        self.assertNotIn("Skipping", out)  # nor a skipped one (the stage table lists those)
        self.assertIn("tsan: no log", out)
        self.assertTrue(out.endswith("tests that did not pass: 5\n"), out)

    def test_an_entry_of_several_tests_shows_the_lines_of_the_ones_that_failed(self):
        out = self.summary(self.log)
        self.assertRegex(out, r"== normal: program:Suite \S*Failed\n   -- Suite.Second\n   the second reason\n")
        self.assertRegex(out, r"== normal: program:Crashing \S*Exception: SegFault\n   -- Crashing.Dies \(did not end\)\n"
                              r"   the last words before the crash\n")
        for passed in ("first is fine", "third is fine", "Crashing.Fine"):
            self.assertNotIn(passed, out)

    def test_a_result_line_broken_up_by_other_output_is_still_named_from_ctests_list(self):
        lines = self.log.splitlines(keepends=True)
        broken = "".join("some output " + l if "Test" in l and "Broken.Fails" in l and "***" in l else l
                         for l in lines)
        out = self.summary(broken)
        self.assertIn("== normal: Broken.Fails (Failed; its output is in the log above)", out)
        self.assertTrue(out.endswith("tests that did not pass: 5\n"), out)

    def test_a_run_that_ended_before_ctests_summary_shows_its_last_lines(self):
        cut = self.log[: self.log.index("% tests passed")].rsplit("\n", 1)[0]
        out = self.summary(cut + "\nthe last words\n")
        self.assertIn("== normal: the test run ended before ctest's summary; its last lines:\n   the last words\n",
                      out)


if __name__ == "__main__":
    unittest.main()
