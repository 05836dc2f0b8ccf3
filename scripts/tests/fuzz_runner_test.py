#!/usr/bin/env python3
"""scripts/fuzz's runner finds a planted fault within its budget, and lists a clean harness
with its executions.

The planted fault is an off-by-one in a copy of the standard codec's bounds check; the codec's
own harness is built against that copy with clang, as the fuzz build builds it."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "fuzz")
HARNESS = os.path.join(ROOT, "channels", "fuzz", "standard_codec_fuzz.cpp")
READER = os.path.join(ROOT, "channels", "src", "standard_codec.cpp")
BOUNDS = "if (count > bytes_.size() - offset_) {"
PLANTED = "if (count > bytes_.size() - offset_ + 1) {"
BUDGET = 30


def build(folder, source):
    os.makedirs(folder)
    exe = os.path.join(folder, "standard_codec_fuzz")
    result = subprocess.run(
        ["clang++", "-std=c++20", "-O1", "-g0", "-fsanitize=fuzzer,address,undefined", "-fno-sanitize-recover=undefined",
         "-I", os.path.join(ROOT, "channels", "include"), "-I", os.path.join(ROOT, "testing", "fuzz"),
         HARNESS, source, "-o", exe], capture_output=True, text=True)
    if result.returncode != 0:
        raise AssertionError("building the harness failed:\n" + result.stderr)
    return exe


def run(exe, seconds, artifacts):
    env = dict(os.environ, FUZZ_SECONDS=str(seconds), FUZZ_ARTIFACTS=artifacts)
    started = time.monotonic()
    result = subprocess.run(["bash", SCRIPT, "run", exe], capture_output=True, text=True, env=env)
    return result, time.monotonic() - started


class FuzzRunnerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("clang++") is None:
            raise AssertionError("clang++ is missing: scripts/setup installs it")
        cls.work = tempfile.mkdtemp()
        with open(READER, encoding="utf-8") as f:
            reader = f.read()
        assert reader.count(BOUNDS) == 1, "the codec's bounds check moved: update this test's plant"
        planted = os.path.join(cls.work, "planted_codec.cpp")
        with open(planted, "w", encoding="utf-8") as f:
            f.write(reader.replace(BOUNDS, PLANTED))
        with ThreadPoolExecutor(2) as pool:
            faulty = pool.submit(build, os.path.join(cls.work, "planted"), planted)
            intact = pool.submit(build, os.path.join(cls.work, "intact"), READER)
            cls.faulty, cls.intact = faulty.result(), intact.result()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def test_planted_off_by_one_is_found_within_the_budget(self):
        artifacts = os.path.join(self.work, "planted-artifacts")
        result, elapsed = run(self.faulty, BUDGET, artifacts)
        out = result.stdout + result.stderr
        self.assertNotEqual(result.returncode, 0, out)
        self.assertIn("fuzz: standard_codec_fuzz FOUND A FAULT", out)
        # A sanitizer's report (a read past the buffer) inside the planted copy.
        self.assertRegex(out, r"ERROR: AddressSanitizer|runtime error")
        self.assertIn("planted_codec.cpp", out)
        self.assertTrue([f for f in os.listdir(artifacts) if f.startswith("standard_codec_fuzz-crash-")], out)
        self.assertLess(elapsed, BUDGET + 20, out)

    def test_a_clean_harness_is_listed_with_its_executions(self):
        result, _ = run(self.intact, 2, os.path.join(self.work, "intact-artifacts"))
        out = result.stdout + result.stderr
        self.assertEqual(result.returncode, 0, out)
        m = re.search(r"^fuzz: standard_codec_fuzz: (\d+) executions in 2s from (\d+) seeds$", out, re.M)
        self.assertIsNotNone(m, out)
        # It went on past its seeds, however loaded the machine is.
        self.assertGreater(int(m.group(2)), 10, out)
        self.assertGreater(int(m.group(1)), int(m.group(2)), out)


if __name__ == "__main__":
    unittest.main()
