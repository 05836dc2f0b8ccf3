#!/usr/bin/env python3
"""scripts/failure-summary finds every test a real ctest run reports as not passed (a failure
and two kinds of crash, among passing and disabled tests run in parallel) with the end of its output."""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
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
"""


class FailureSummary(unittest.TestCase):
    def test_names_each_test_that_did_not_pass_with_its_last_lines(self):
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "CMakeLists.txt"), "w") as f:
                f.write(PROJECT)
            build = os.path.join(folder, "build")
            subprocess.run(["cmake", "-S", folder, "-B", build], check=True, capture_output=True)
            run = subprocess.run(["ctest", "--test-dir", build, "--output-on-failure", "-j4"],
                                 capture_output=True, text=True)
            self.assertNotEqual(run.returncode, 0)
            log = os.path.join(folder, "ctest.log")
            with open(log, "w") as f:
                f.write(run.stdout)
            out = subprocess.run([sys.executable, SCRIPT, "--lines", "1", f"normal={log}",
                                  f"tsan={os.path.join(folder, 'absent.log')}"],
                                 capture_output=True, text=True, check=True).stdout
        self.assertRegex(out, r"== normal: Broken\.Fails \S*Failed\n   the reason\n")
        self.assertRegex(out, r"== normal: Broken\.Crashes \S*Exception")
        self.assertIn("before the crash", out)
        self.assertRegex(out, r"== normal: Broken\.Piped SIGPIPE\S*Exception")
        self.assertNotIn("first words", out)  # only the last line was asked for
        self.assertNotIn("Passing", out)
        self.assertNotIn("Switched", out)  # a disabled test is not a failure
        self.assertIn("tsan: no log", out)
        self.assertTrue(out.endswith("tests that did not pass: 3\n"), out)


if __name__ == "__main__":
    unittest.main()
