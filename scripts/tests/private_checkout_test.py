#!/usr/bin/env python3
"""The tests whose programs run as another user (the remote service's console user, uid 65534,
and the nginx fixture's worker) pass with the build in a folder that only its owner enters, as
a clone in a home made by Debian's adduser (0700) or in a folder of mktemp -d is.

In a private mount namespace a 0700 tmpfs covers the checkout's parent and the checkout is bound
back at its own path: every absolute path into the build still resolves for root, but uid 65534
cannot reach it. The affected entries of the given build then run there through ctest, under a
private session bus as scripts/test runs them.

Usage: private_checkout_test.py BUILD [SKIP_CODE [SUITE ...]]
The suites default to those of the normal build; a sanitizer build names its own."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

import skip_outcome

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
OTHER_UID = "65534"
# The suites whose programs hand the build's programs, or files beside them, to another uid.
SUITES = ["RemoteHostServiceRoadTest", "RemoteServiceEngine", "AudioDecoderTest", "VideoDecoderTest"]
BUILD = None


def as_other_user(*command):
    return subprocess.run(["setpriv", "--reuid", OTHER_UID, "--regid", OTHER_UID, "--clear-groups", *command],
                          capture_output=True, text=True)


def entries(build):
    """The build's ctest entries of SUITES (one per suite, or its parts), with their commands."""
    listed = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"], capture_output=True, text=True,
                            check=True)
    found = {}
    for test in json.loads(listed.stdout).get("tests", []):
        # "program:Suite", or "program:Suite:part" for a long suite.
        suite = (test["name"].split(":") + [""])[1]
        if suite in SUITES and "command" in test:
            found[test["name"]] = test["command"]
    return found


def hidden_parents(build):
    """The folders to cover, and the folders to bind back into them."""
    keep = [ROOT]
    if os.path.commonpath([ROOT, build]) != ROOT:
        keep.append(build)
    return sorted({os.path.dirname(k) for k in keep}), keep


def cover(build, work):
    """In a private mount namespace: a 0700 tmpfs over the parents, the checkout and build bound back."""
    parents, keep = hidden_parents(build)
    stage = tempfile.mkdtemp(prefix="stage-", dir=work)
    staged = []
    for i, folder in enumerate(keep):
        target = os.path.join(stage, str(i))
        os.mkdir(target)
        subprocess.run(["mount", "--bind", folder, target], check=True)
        staged.append(target)
    for parent in parents:
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0700,size=1m", "tmpfs", parent], check=True)
    for folder, target in zip(keep, staged):
        os.makedirs(folder, exist_ok=True)
        subprocess.run(["mount", "--bind", target, folder], check=True)
        subprocess.run(["umount", target], check=True)
    # ctest's own records of this run stay in the namespace, apart from a run outside it.
    records = os.path.join(build, "Testing")
    os.makedirs(records, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", records], check=True)


def inside(build, work):
    """Runs in the private mount namespace: covers, checks, runs the entries; returns ctest's code."""
    cover(build, work)
    found = entries(build)
    if not found:
        print("no entries of %s in %s" % (", ".join(SUITES), build), flush=True)
        return 4
    reachable = [c[0] for c in found.values() if as_other_user("test", "-x", c[0]).returncode == 0]
    if reachable:
        print("uid %s still reaches %s" % (OTHER_UID, ", ".join(reachable)), flush=True)
        return 3
    runtime = tempfile.mkdtemp(prefix="runtime-", dir=work)
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime, QT_QPA_PLATFORM="offscreen",
               VELMORA_TEST_SKIPS=os.path.join(work, "skips.tsv"))
    pattern = "^(%s)$" % "|".join(re.escape(name) for name in sorted(found))
    run = subprocess.run(["dbus-run-session", "--", os.path.join(ROOT, "scripts", "test-session"), build, "-R",
                          pattern, "-j2", "--output-junit", os.path.join(work, "results.xml")], env=env)
    return run.returncode


class PrivateCheckout(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root (the tests' uid switches, mounts in a namespace); run as root, as CI does")
        missing = [p for p in ("unshare", "setpriv", "mount", "dbus-run-session", "ctest") if not shutil.which(p)]
        if missing:
            raise unittest.SkipTest("needs " + ", ".join(missing))
        probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"], capture_output=True,
                               text=True)
        if probe.returncode != 0:
            raise unittest.SkipTest("needs a private mount namespace (unshare --mount): " + probe.stderr.strip())
        if as_other_user("test", "-x", "/bin/sh").returncode != 0:
            raise unittest.SkipTest("needs setpriv to run a program as uid " + OTHER_UID)
        parents, _ = hidden_parents(BUILD)
        if "/" in parents:
            raise unittest.SkipTest("needs the checkout and the build in a folder below /")
        if any(os.path.commonpath([p, tempfile.gettempdir()]) == p for p in parents):
            raise unittest.SkipTest("needs the checkout outside the temporary folder " + tempfile.gettempdir())
        cls.found = entries(BUILD)
        if not cls.found:
            raise unittest.SkipTest("needs the programs of %s built in %s" % (", ".join(SUITES), BUILD))

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="private-checkout-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def test_the_affected_entries_pass_in_a_checkout_other_users_cannot_enter(self):
        absent = [s for s in SUITES if not any(name.split(":")[1] == s for name in self.found)]
        if absent:
            print("not in this build: " + ", ".join(absent), flush=True)
        run = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable,
                              os.path.abspath(__file__), "--inside", BUILD, self.work, *SUITES])
        self.assertNotEqual(run.returncode, 3, "the build stayed reachable: the run would prove nothing")
        results = {}
        path = os.path.join(self.work, "results.xml")
        if os.path.exists(path):
            for case in ElementTree.parse(path).getroot().iter("testcase"):
                results[case.get("name")] = ("skipped" if case.find("skipped") is not None else
                                             "failed" if case.find("failure") is not None else case.get("status"))
        skips = os.path.join(self.work, "skips.tsv")
        if os.path.exists(skips):
            with open(skips) as f:
                print("skipped inside:\n" + f.read(), flush=True)
        self.assertEqual(set(results), set(self.found), "entries that did not run: %s" % results)
        failed = {n: s for n, s in results.items() if s not in ("run", "skipped")}
        self.assertEqual(failed, {}, "entries that failed with the checkout out of uid %s's reach" % OTHER_UID)
        self.assertEqual(run.returncode, 0)
        if all(s == "skipped" for s in results.values()):
            self.skipTest("every entry skipped inside: %s" % sorted(results))


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--inside":
        SUITES[:] = sys.argv[4:]
        sys.exit(inside(os.path.realpath(sys.argv[2]), sys.argv[3]))
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BUILD = os.path.realpath(sys.argv[1])
    skip_code = int(sys.argv[2]) if len(sys.argv) > 2 else 77
    if len(sys.argv) > 3:
        SUITES[:] = sys.argv[3:]
    skip_outcome.run_and_exit("private_checkout_script", skip_code)
