#!/usr/bin/env python3
"""scripts/run says there is no display before it installs or builds anything, and leaves none of
its folders behind however it ends: a stand-in that dies before it is up, or a signal while it
waits. The runs use programs from a build folder of the test's own (VELMORA_RUN_PREBUILT=1): a
stand-in that only dies or only waits, so nothing is built and no window opens."""
import os
import select
import shutil
import signal
import subprocess
import tempfile
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "run")
LIMIT = 60  # seconds: a bound for a broken script, never a wait for an event

DIES = "#!/usr/bin/env bash\nexit 3\n"
# Up at once, then serves until its command pipe says quit (or ends).
SERVES = '#!/usr/bin/env bash\necho "url=https://127.0.0.1:9/api/v1 ca=/nonexistent"\nwhile read -r line; do [ "$line" = quit ] && exit 0; done\n'
# The assistant: notes where its data folder is, then ends.
NOTES = '#!/usr/bin/env bash\necho "$XDG_DATA_HOME" > "$RUN_TEST_NOTE"\n'
# Tells the test its pid through the descriptor it was given, then waits to be stopped.
WAITS = '#!/usr/bin/env bash\necho $$ >&"$RUN_TEST_FD"\nexec sleep infinity\n'


class RunScriptTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp()
        # The script's temporary folders are made here (TMPDIR), so leftovers are visible.
        self.scratch = os.path.join(self.work, "scratch")
        os.makedirs(self.scratch)
        self.build = os.path.join(self.work, "build")
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
                                 "VELMORA_RUN_PREBUILT")}
        self.env.update(TMPDIR=self.scratch, BUILD_DIR=self.build)

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def program(self, relative, text):
        path = os.path.join(self.build, *relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)

    def stand_in(self, text):
        self.program(("testing", "service_stand_in", "velmora_service_stand_in"), text)

    def files_under(self, folder):
        return sorted(os.path.relpath(os.path.join(d, f), folder) for d, _, files in os.walk(folder) for f in files)

    def run_script(self, env, pass_fds=()):
        process = subprocess.Popen([SCRIPT], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   stdin=subprocess.DEVNULL, text=True, start_new_session=True, pass_fds=pass_fds)
        try:
            out, err = process.communicate(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()
            self.fail("scripts/run did not end within %d s" % LIMIT)
        return process.returncode, out, err

    def test_without_a_display_it_stops_before_installing_or_building(self):
        rc, out, err = self.run_script(self.env)
        self.assertEqual(rc, 2, out + err)
        self.assertIn("no display", err)
        self.assertIn("xvfb-run -a scripts/run", err)
        self.assertFalse(os.path.exists(self.build), "the build folder was made")
        self.assertEqual(os.listdir(self.scratch), [])

    def test_a_stand_in_that_dies_leaves_no_folder_behind(self):
        self.stand_in(DIES)
        rc, out, err = self.run_script(dict(self.env, DISPLAY=":99", VELMORA_RUN_PREBUILT="1"))
        self.assertEqual(rc, 1, out + err)
        self.assertIn("the service stand-in did not start", err)
        self.assertEqual(os.listdir(self.scratch), [], "work or runtime folder left behind")

    def test_a_run_writes_nothing_into_the_build_folder(self):
        self.stand_in(SERVES)
        self.program(("window_host", "velmora_desktop_assistant"), NOTES)
        before = self.files_under(self.build)
        note = os.path.join(self.work, "note")
        # Every process of the run holds the pipe's write end, the demo's keyring daemon too.
        read_end, write_end = os.pipe()
        try:
            rc, out, err = self.run_script(dict(self.env, DISPLAY=":99", VELMORA_RUN_PREBUILT="1", RUN_TEST_NOTE=note),
                                           pass_fds=(write_end,))
            os.close(write_end)
            write_end = None
            self.assertEqual(rc, 0, out + err)
            ready, _, _ = select.select([read_end], [], [], LIMIT)
            self.assertTrue(ready and not os.read(read_end, 64), "a process of the run outlived it")
        finally:
            os.close(read_end)
            if write_end is not None:
                os.close(write_end)
        self.assertEqual(self.files_under(self.build), before)
        with open(note) as f:
            data = f.read().strip()
        # The demo's keyring lived in the script's temporary folder, which is gone.
        self.assertTrue(data.startswith(self.scratch + os.sep), data)
        self.assertEqual(os.listdir(self.scratch), [], "work or runtime folder left behind")

    def test_a_signal_stops_the_stand_in_and_leaves_no_folder_behind(self):
        self.stand_in(WAITS)
        for sig, code in ((signal.SIGTERM, 143), (signal.SIGINT, 130)):
            with self.subTest(signal=sig.name):
                # Every process of the run holds the pipe's write end: EOF means all have ended.
                read_end, write_end = os.pipe()
                env = dict(self.env, DISPLAY=":99", VELMORA_RUN_PREBUILT="1", RUN_TEST_FD=str(write_end))
                # A shell cannot trap a signal that was ignored when it started (as SIGINT is under
                # a runner started in the background), so the script gets the default one.
                process = subprocess.Popen([SCRIPT], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                           stdin=subprocess.DEVNULL, pass_fds=(write_end,), start_new_session=True,
                                           preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
                os.close(write_end)
                try:
                    ready, _, _ = select.select([read_end], [], [], LIMIT)
                    pid = os.read(read_end, 64) if ready else b""
                    self.assertTrue(pid.strip(), "the stand-in never started")
                    os.kill(process.pid, sig)
                    self.assertEqual(process.wait(timeout=LIMIT), code)
                    while True:
                        ready, _, _ = select.select([read_end], [], [], LIMIT)
                        self.assertTrue(ready, "the stand-in outlived the script")
                        if not os.read(read_end, 64):
                            break
                    self.assertEqual(os.listdir(self.scratch), [], "work or runtime folder left behind")
                finally:
                    if process.poll() is None:
                        os.killpg(process.pid, signal.SIGKILL)
                        process.wait()
                    process.stderr.close()
                    os.close(read_end)


if __name__ == "__main__":
    unittest.main()
