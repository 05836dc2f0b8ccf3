#!/usr/bin/env python3
"""scripts/stage-times: each stage's line holds the CPU time of what it ran and of the work a
stage took over from a process still running beside it, and a failed stage says so and fails."""
import os
import re
import subprocess
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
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
stage_report
"""


class StageTimes(unittest.TestCase):
    def test_counts_handed_over_cpu_in_its_stage_only_and_reports_failures(self):
        run = subprocess.run(["bash", "-c", RUNNER, "runner", STAGE_TIMES], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("broken returned 1", run.stdout)
        line = [l for l in run.stdout.splitlines() if l.startswith("stage times")][0]
        self.assertRegex(line, r"handed over \d+/3 · own work \d+/0 · broken \d+/0 FAILED · total \d+/3$")
        table = {m.group(1).strip(): m.group(2) for m in re.finditer(r"^(.+?)\s+\d+\s+(\d+)\s+(ok|FAILED)$",
                                                                      run.stdout, re.M)}
        self.assertEqual(table, {"handed over": "3", "own work": "0", "broken": "0"})


if __name__ == "__main__":
    unittest.main()
