#!/usr/bin/env python3
"""scripts/run --second --mac-host with a build's real programs under an X server of the test's
own: both assistants run from the run's folder of programs, where the host, viewer and
keyboard-and-mouse programs lie beside them (as an install has them); the demo's phone asks to
control the second computer through the command pipe and the stand-in delivers it; the second
computer is put to sleep with a made-up wake address and the relay set to the stand-in's own
loopback receiver; at the end the run leaves no folder behind.

Usage: run_demo_test.py BUILD [SKIP_CODE]"""
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import skip_outcome

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "run")
BUILD = None
LIMIT = 120  # seconds: a bound for a broken run, never a wait for an event
SECOND = "演示电脑 2"
NATIVE = ["orvane_native_rtc_host", "orvane_native_rtc_viewer", "orvane_native_rtc_peripheral",
          "orvane_native_rtc_peripheral_viewer"]
PROGRAMS = [os.path.join("window_host", "velmora_desktop_assistant"),
            os.path.join("testing", "service_stand_in", "velmora_service_stand_in"),
            os.path.join("rtc", "host", "orvane_native_rtc_host"),
            os.path.join("rtc", "viewer", "orvane_native_rtc_viewer"),
            os.path.join("rtc", "peripheral_source", "orvane_native_rtc_peripheral"),
            os.path.join("rtc", "peripheral_sink", "orvane_native_rtc_peripheral_viewer")]


class Lines:
    """The run's standard output, read line by line as it comes."""

    def __init__(self, stream):
        self.stream = stream
        self.buffer = b""
        self.seen = []

    def until(self, pattern, deadline):
        """The first line (from the last one taken on) that matches, or None when the run ends or
        the deadline passes."""
        regex = re.compile(pattern)
        while True:
            while b"\n" in self.buffer:
                line, self.buffer = self.buffer.split(b"\n", 1)
                text = line.decode("utf-8", "replace")
                self.seen.append(text)
                match = regex.search(text)
                if match:
                    return match
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.stream], [], [], left)
            if not ready:
                return None
            chunk = os.read(self.stream.fileno(), 65536)
            if not chunk:
                return None
            self.buffer += chunk


class RunDemoTest(unittest.TestCase):
    def setUp(self):
        missing = [p for p in PROGRAMS if not os.access(os.path.join(BUILD, p), os.X_OK)]
        if missing:
            self.skipTest("needs the build's demo programs: %s" % ", ".join(missing))
        if not shutil.which("Xvfb"):
            self.skipTest("needs Xvfb")
        self.work = tempfile.mkdtemp()
        self.scratch = os.path.join(self.work, "scratch")
        os.makedirs(self.scratch)
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        ready, _, _ = select.select([self.xvfb.stdout], [], [], LIMIT)
        self.assertTrue(ready, "Xvfb did not start")
        self.display = ":" + self.xvfb.stdout.readline().decode().strip()
        self.run_process = None

    def tearDown(self):
        if self.run_process and self.run_process.poll() is None:
            os.killpg(self.run_process.pid, signal.SIGKILL)
            self.run_process.wait()
        self.xvfb.terminate()
        self.xvfb.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    def command(self, pipe, words):
        with open(pipe, "w") as f:
            f.write("\t".join(words) + "\n")

    def test_the_demo_runs_beside_its_programs_and_carries_the_phones_request_and_the_wake(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR",
                                                                "WAYLAND_DISPLAY")}
        # The two computers' programs meet on loopback; nothing is built.
        env.update(DISPLAY=self.display, TMPDIR=self.scratch, BUILD_DIR=BUILD, VELMORA_RUN_PREBUILT="1",
                   M1_TEST_LOOPBACK_ICE="1", QT_QPA_PLATFORM="xcb")
        self.run_process = subprocess.Popen([SCRIPT, "--second", "--mac-host"], env=env, stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                            start_new_session=True)
        out = Lines(self.run_process.stdout)
        # The stand-in's answers come on the run's standard error, among the programs' own lines.
        said = Lines(self.run_process.stderr)
        deadline = time.monotonic() + LIMIT
        pipe = out.until(r"echo qr-confirm > (\S+)$", deadline)
        self.assertIsNotNone(pipe, "\n".join(out.seen))
        pipe = pipe.group(1)
        phone = out.until(r"^Ask to control it as a phone: printf '(.*)' > ", deadline)
        self.assertIsNotNone(phone, "\n".join(out.seen))
        self.assertEqual(phone.group(1), "phone-remote\\t%s\\t演示手机\\n" % SECOND)
        self.assertIsNotNone(out.until(r"^It is listed as a Mac host", deadline), "\n".join(out.seen))

        # Both assistants run from the run's own folder, with the native programs beside them.
        def assistants():
            found = []
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    exe = os.readlink("/proc/%s/exe" % pid)
                except OSError:
                    continue
                if exe.startswith(self.scratch + os.sep) and exe.endswith("/velmora_desktop_assistant"):
                    found.append(exe)
            return found
        while len(assistants()) < 2 and time.monotonic() < deadline and self.run_process.poll() is None:
            select.select([], [], [], 0.1)
        running = assistants()
        self.assertEqual(len(running), 2, running)
        folder = os.path.dirname(running[0])
        self.assertEqual(sorted(os.listdir(folder)), sorted(NATIVE + ["velmora_desktop_assistant"]))
        for name in NATIVE:
            self.assertTrue(os.path.samefile(os.path.join(folder, name), os.path.join(BUILD, "rtc", {
                "orvane_native_rtc_host": "host", "orvane_native_rtc_viewer": "viewer",
                "orvane_native_rtc_peripheral": "peripheral_source",
                "orvane_native_rtc_peripheral_viewer": "peripheral_sink"}[name], name)), name)

        # The phone asks to control the second computer once that computer has told the service
        # of itself; until then the stand-in answers that it knows no computer of that name.
        answer = None
        while time.monotonic() < deadline:
            self.command(pipe, ["phone-remote", SECOND, "演示手机"])
            answer = said.until(r"^stand-in: phone-remote (ok \d+|failed .*)$", deadline)
            self.assertIsNotNone(answer, "\n".join(said.seen[-30:]))
            if answer.group(1).startswith("ok"):
                break
            self.assertIn("no computer named", answer.group(1))
            select.select([], [], [], 0.5)
        self.assertTrue(answer.group(1).startswith("ok"), answer.group(0))

        # Asleep: a made-up, locally administered wake address and the stand-in's own relay.
        self.command(pipe, ["asleep", SECOND])
        asleep = said.until(r"^stand-in: asleep (.*)$", deadline)
        self.assertIsNotNone(asleep, "\n".join(said.seen[-30:]))
        self.assertEqual(asleep.group(1), "ok 02:00:5e:10:00:02")
        self.command(pipe, ["asleep", "没有这台电脑"])
        self.assertEqual(said.until(r"^stand-in: asleep (.*)$", deadline).group(1), "failed no computer named 没有这台电脑")

        # The end: the script stops everything it started and removes its folders.
        os.killpg(self.run_process.pid, signal.SIGTERM)
        self.assertEqual(self.run_process.wait(timeout=LIMIT), 143)
        while assistants() and time.monotonic() < deadline:
            select.select([], [], [], 0.1)
        self.assertEqual(assistants(), [])
        self.assertEqual(os.listdir(self.scratch), [], "work or runtime folder left behind")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BUILD = os.path.realpath(sys.argv[1])
    skip_code = int(sys.argv[2]) if len(sys.argv) > 2 else 77
    skip_outcome.run_and_exit("run_demo_script", skip_code)
