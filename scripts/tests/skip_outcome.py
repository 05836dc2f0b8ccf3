"""Runs a script test's unittest cases and exits as ctest reads it: 0 passed, 1 failed, and the
skip code when every case skipped, with their reasons added to the stage's record of skipped
tests (VELMORA_TEST_SKIPS), as the test programs keep it."""
import os
import sys
import unittest


def run_and_exit(entry, skip_code):
    outcome = unittest.main(argv=sys.argv[:1], exit=False, verbosity=2).result
    if outcome.wasSuccessful() and len(outcome.skipped) >= outcome.testsRun:
        if os.environ.get("VELMORA_TEST_SKIPS"):
            with open(os.environ["VELMORA_TEST_SKIPS"], "a") as record:
                for _, reason in outcome.skipped:
                    record.write("%s\t%s\n" % (entry, reason.replace("\n", " ")))
        sys.exit(skip_code)
    sys.exit(0 if outcome.wasSuccessful() else 1)
