#!/usr/bin/env python3
"""scripts/stage-times: each stage's line holds the CPU time of what it ran and of the work a
stage took over from a process still running beside it, and a failed stage says so and fails. A
stage run with a record of skipped tests shows how many skipped, and the report lists them with
their reasons below the table."""
import os
import re
import subprocess
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
# The record of skipped tests that a surrounding run (scripts/test) keeps is not this test's.
os.environ.pop("VELMORA_TEST_SKIPS", None)
STAGE_TIMES = os.path.join(ROOT, "scripts", "stage-times")

RUNNER = r"""
set -euo pipefail
. "$1"
stage_extra_ticks=$(mktemp)
trap 'rm -f "$stage_extra_ticks"' EXIT
hz=$(getconf CLK_TCK)
# Three seconds of CPU time done elsewhere, handed to this stage.
handed() { echo $((3 * hz)) >>"$stage_extra_ticks"; }
stage "handed over" handed
stage "own work" true
stage "broken" false || echo "broken returned $?"
skips=$(mktemp -d)
# Written as the test programs do: one line a skipped test, the same test again from a child run.
skipping() {
  printf 'Rights/Service.Drops/0\tneeds root\nPlain.Case\tno display here\n' >>"$VELMORA_TEST_SKIPS"
  printf 'Rights/Service.Drops/0\tneeds root (child)\nLong.Reason\t%s\n' "$(printf 'x%.0s' $(seq 300))" \
    >>"$VELMORA_TEST_SKIPS"
}
VELMORA_TEST_SKIPS=$skips/unit stage "unit tests" skipping
VELMORA_TEST_SKIPS=$skips/none stage "quiet tests" true
VELMORA_TEST_SKIPS=$skips/broken stage "broken tests" sh -c 'printf "Half.Way\\tgone\\n" >>"$VELMORA_TEST_SKIPS"; exit 1' ||
  true
stage_report
rm -rf "$skips"
"""


class StageTimes(unittest.TestCase):
    def test_counts_handed_over_cpu_in_its_stage_only_and_reports_failures(self):
        run = subprocess.run(["bash", "-c", RUNNER, "runner", STAGE_TIMES], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("broken returned 1", run.stdout)
        line = [l for l in run.stdout.splitlines() if l.startswith("stage times")][0]
        self.assertRegex(line, r"handed over \d+/3 · own work \d+/0 · broken \d+/0 FAILED · unit tests \d+/0 3 skipped"
                               r" · quiet tests \d+/0 0 skipped · broken tests \d+/0 FAILED 1 skipped · total \d+/3$")
        table = {m.group(1).strip(): (m.group(2), m.group(4))
                 for m in re.finditer(r"^(.+?)\s+\d+\s+(\d+)\s+(ok|FAILED)(?:\s+(\d+))?$", run.stdout, re.M)}
        self.assertEqual(table, {"handed over": ("3", None), "own work": ("0", None), "broken": ("0", None),
                                 "unit tests": ("0", "3"), "quiet tests": ("0", "0"), "broken tests": ("0", "1")})

    def test_lists_each_skipped_test_once_with_its_reason_below_the_table(self):
        run = subprocess.run(["bash", "-c", RUNNER, "runner", STAGE_TIMES], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        after = run.stdout[run.stdout.index("stage times"):]
        below = run.stdout[run.stdout.index("\ntotal "):run.stdout.index("stage times")]
        self.assertNotIn("skipped", after.split("\n", 1)[1])
        self.assertEqual(below.strip().splitlines()[1:], [
            "",
            "skipped in unit tests (3):",
            "  Rights/Service.Drops/0: needs root",
            "  Plain.Case: no display here",
            "  Long.Reason: " + "x" * 157 + "...",
            "skipped in broken tests (1):",
            "  Half.Way: gone",
        ])


if __name__ == "__main__":
    unittest.main()
