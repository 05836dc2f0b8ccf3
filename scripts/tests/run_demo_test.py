#!/usr/bin/env python3
"""scripts/run --second --mac-host with a build's real programs under an X server of the test's
own, driven as a new user tries its journeys: both assistants run from the run's folder of
programs, where the host, viewer and keyboard-and-mouse programs lie beside them (as an install
has them); the second computer shares its demo folder from its window and the stand-in mints LAN
thumbnail tickets for it; the demo's phone asks to control the second computer through the
command pipe and its approval strip shows; the first window signs in by password, views the
second computer from its 远程桌面 button (the viewer's window shows a picture of this screen) and
closes it, then opens the second computer's files, where the picture's card shows its thumbnail;
the second computer is put to sleep with a made-up wake address and the relay set to the
stand-in's own loopback receiver, and the first window's 唤醒电脑 has it send the magic packet;
at the end the run leaves no folder behind. Controls are found on the apps' accessibility bus,
pressed with XTest, and each result is read back from the screen.

Usage: run_demo_test.py BUILD [SKIP_CODE]"""
import ctypes
import glob
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import ssl
import time
import unittest
import urllib.error
import urllib.request

import skip_outcome

try:
    import dbus
except ImportError:
    dbus = None

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "run")
BUILD = None
LIMIT = 120  # seconds: a bound for a broken run, never a wait for an event
SECOND = "演示电脑 2"
# Wide enough for both windows side by side.
SCREEN = (2800, 1000)
# The screen's background while the first computer views it: a colour no window of the demo has.
MARK = 0xd020d0
MARK_RGB = (0xd0, 0x20, 0xd0)
# The demo's picture (scripts/run): a gradient between these two.
TOP_RGB = (0xe8, 0x59, 0x0c)
BOTTOM_RGB = (0x70, 0x48, 0xe8)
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


class Screen:
    """The test's X server as a person meets it: XTest's pointer and keys, windows raised and
    moved, pixels read back."""

    def __init__(self, display):
        self.name = display
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        for name in ("XSync", "XRaiseWindow", "XMoveWindow", "XCloseDisplay", "XKeysymToKeycode"):
            getattr(self.x11, name).argtypes = None
        self.display = ctypes.c_void_p(self.x11.XOpenDisplay(display.encode()))
        if not self.display:
            raise RuntimeError("cannot open the display " + display)

    def close(self):
        self.x11.XCloseDisplay(self.display)

    def sync(self):
        self.x11.XSync(self.display, 0)

    def click(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.display, -1, int(x), int(y), ctypes.c_ulong(0))
        self.sync()
        for press in (1, 0):
            self.xtst.XTestFakeButtonEvent(self.display, 1, press, ctypes.c_ulong(0))
            self.sync()

    def type(self, text):
        """ASCII text and Return ("\\n"), key by key."""
        shift = self.x11.XKeysymToKeycode(self.display, ctypes.c_ulong(0xffe1))
        for char in text:
            keysym = 0xff0d if char == "\n" else {"-": 0x2d}.get(char, ord(char))
            code = self.x11.XKeysymToKeycode(self.display, ctypes.c_ulong(keysym))
            upper = char.isupper()
            if upper:
                self.xtst.XTestFakeKeyEvent(self.display, shift, 1, ctypes.c_ulong(0))
            self.xtst.XTestFakeKeyEvent(self.display, code, 1, ctypes.c_ulong(0))
            self.xtst.XTestFakeKeyEvent(self.display, code, 0, ctypes.c_ulong(0))
            if upper:
                self.xtst.XTestFakeKeyEvent(self.display, shift, 0, ctypes.c_ulong(0))
            self.sync()

    def place(self, window, x, y):
        self.x11.XMoveWindow(self.display, ctypes.c_ulong(window), x, y)
        self.x11.XRaiseWindow(self.display, ctypes.c_ulong(window))
        self.sync()

    def raise_window(self, window):
        self.x11.XRaiseWindow(self.display, ctypes.c_ulong(window))
        self.sync()

    def paint_root(self, rgb):
        """The screen's background in one colour (a TrueColor pixel), where no window covers it."""
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        root = self.x11.XDefaultRootWindow(self.display)
        self.x11.XSetWindowBackground(self.display, ctypes.c_ulong(root), ctypes.c_ulong(rgb))
        self.x11.XClearWindow(self.display, ctypes.c_ulong(root))
        self.sync()

    def geometry(self, window):
        """(x, y, width, height) of a window on the screen."""
        facts = subprocess.run(["xwininfo", "-display", self.name, "-id", str(window)], capture_output=True,
                               text=True).stdout
        return tuple(int(re.search(r"%s:\s+(-?\d+)" % key, facts).group(1))
                     for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))

    def windows(self):
        """The top-level windows that are mapped: {window id: process id}."""
        found = {}
        tree = subprocess.run(["xwininfo", "-display", self.name, "-root", "-children"], capture_output=True,
                              text=True).stdout
        for match in re.finditer(r"^\s+(0x[0-9a-f]+) ", tree, re.M):
            window = match.group(1)
            facts = subprocess.run(["xwininfo", "-display", self.name, "-id", window], capture_output=True,
                                   text=True).stdout
            if "IsViewable" not in facts:
                continue
            pid = subprocess.run(["xprop", "-display", self.name, "-id", window, "_NET_WM_PID"],
                                 capture_output=True, text=True).stdout
            pid = re.search(r"= (\d+)", pid)
            if pid:
                found[int(window, 16)] = int(pid.group(1))
        return found

    def grab(self, area):
        """An area (x, y, width, height) of the screen as the server holds it now."""
        x, y, width, height = area
        area = (x, y, min(width, SCREEN[0] - x), min(height, SCREEN[1] - y))
        raw = subprocess.run(["import", "-display", self.name, "-silent", "-window", "root", "-crop",
                              "%dx%d+%d+%d" % (area[2], area[3], x, y), "-depth", "8", "rgb:-"],
                             capture_output=True, check=True).stdout
        return Picture(area, raw)

    def pixels(self, area, step=1):
        return self.grab(area).pixels(area, step)


class Picture:
    def __init__(self, area, raw):
        self.area = area
        self.raw = raw

    def pixels(self, area, step=1):
        """Every step-th pixel of every step-th row of a part of it (screen coordinates), as (r, g, b)."""
        left, top, width, _ = self.area
        x, y, w, h = area
        x0, y0 = max(x - left, 0), max(y - top, 0)
        x1, y1 = min(x + w - left, width), min(y + h - top, self.area[3])
        return [tuple(self.raw[at:at + 3]) for row in range(y0, y1, step)
                for at in range((row * width + x0) * 3, (row * width + x1) * 3, 3 * step)]


def near(pixel, colour, within=40):
    return all(abs(a - b) <= within for a, b in zip(pixel, colour))


def dominant(pixels):
    counts = {}
    for pixel in pixels:
        counts[pixel] = counts.get(pixel, 0) + 1
    return max(counts, key=counts.get)


class Accessible:
    """The apps' controls as the accessibility bus shows them: role, name, extents on the screen."""
    ROOT = "/org/a11y/atspi/accessible/root"
    IFACE = "org.a11y.atspi.Accessible"
    SHOWING = 25

    def __init__(self, address):
        self.bus = dbus.bus.BusConnection(address)
        self.daemon = self.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")

    def app(self, pid):
        """The bus name of the process's application, or None before it joined."""
        for name in self.bus.list_names():
            if name.startswith(":") and name != self.bus.get_unique_name():
                try:
                    if self.daemon.GetConnectionUnixProcessID(name, dbus_interface="org.freedesktop.DBus") == pid:
                        return str(name)
                except dbus.DBusException:
                    continue
        return None

    def set_text(self, app, path, text):
        self.bus.get_object(app, path, introspect=False).SetTextContents(
            text, dbus_interface="org.a11y.atspi.EditableText")

    def find(self, app, role, name):
        """The showing controls whose role and name match (regular expressions), each as its
        extents on the screen and its path: (x, y, width, height, path)."""
        found = []
        pattern = re.compile(name)

        def walk(path, depth):
            obj = self.bus.get_object(app, path, introspect=False)
            try:
                if path != self.ROOT:
                    states = obj.GetState(dbus_interface=self.IFACE)
                    if not states[0] & (1 << self.SHOWING):
                        return
                    if re.fullmatch(role, str(obj.GetRoleName(dbus_interface=self.IFACE))):
                        text = obj.Get(self.IFACE, "Name", dbus_interface="org.freedesktop.DBus.Properties")
                        if pattern.search(str(text)):
                            found.append(tuple(int(v) for v in obj.GetExtents(
                                dbus.UInt32(0), dbus_interface="org.a11y.atspi.Component")) + (path,))
                children = obj.GetChildren(dbus_interface=self.IFACE)
            except dbus.DBusException:
                return
            for _, child in children:
                walk(str(child), depth + 1)
        walk(self.ROOT, 0)
        return found


class App:
    """One application on its computer's accessibility bus."""

    def __init__(self, bus, name):
        self.bus = bus
        self.name = name

    @staticmethod
    def of(pid, neighbours):
        """The process's application, or None before it joined. A Qt application joins the
        accessibility bus the X server's root window names, which is whichever of the computers'
        buses started last, so each of them is searched (`neighbours`: the processes of every
        computer's session)."""
        for neighbour in neighbours:
            with open("/proc/%d/environ" % neighbour, "rb") as f:
                session = dict(item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item)
            try:
                bus = dbus.bus.BusConnection(session[b"DBUS_SESSION_BUS_ADDRESS"].decode())
                address = bus.get_object("org.a11y.Bus", "/org/a11y/bus").GetAddress(dbus_interface="org.a11y.Bus")
                bus.close()
                accessible = Accessible(str(address))
            except (KeyError, dbus.DBusException):
                continue
            name = accessible.app(pid)
            if name:
                return App(accessible, name)
            accessible.bus.close()
        return None

    def find(self, role, name):
        return self.bus.find(self.name, role, name)

    def set_text(self, path, text):
        self.bus.set_text(self.name, path, text)

    def dump(self, stream):
        """The whole tree, for a failure's record: role, name, extents, showing."""
        def walk(path, depth):
            obj = self.bus.bus.get_object(self.name, path, introspect=False)
            try:
                role = obj.GetRoleName(dbus_interface=Accessible.IFACE)
                name = obj.Get(Accessible.IFACE, "Name", dbus_interface="org.freedesktop.DBus.Properties")
                states = obj.GetState(dbus_interface=Accessible.IFACE)
                extents = obj.GetExtents(dbus.UInt32(0), dbus_interface="org.a11y.atspi.Component") if depth else ()
                stream.write("  " * depth + "%s %r %s %s %s\n" % (role, str(name), tuple(int(v) for v in extents),
                                                                 bool(states[0] & (1 << Accessible.SHOWING)), path))
                for _, child in obj.GetChildren(dbus_interface=Accessible.IFACE):
                    walk(str(child), depth + 1)
            except dbus.DBusException as error:
                stream.write("  " * depth + "error %s\n" % error)
        walk(Accessible.ROOT, 0)


class RunDemoTest(unittest.TestCase):
    def setUp(self):
        missing = [p for p in PROGRAMS if not os.access(os.path.join(BUILD, p), os.X_OK)]
        if missing:
            self.skipTest("needs the build's demo programs: %s" % ", ".join(missing))
        for tool in ("Xvfb", "xwininfo", "xprop", "import"):
            if not shutil.which(tool):
                self.skipTest("needs %s" % tool)
        if dbus is None:
            self.skipTest("needs python3-dbus (for /usr/bin/python3) to find the apps' controls")
        self.work = tempfile.mkdtemp()
        self.scratch = os.path.join(self.work, "scratch")
        os.makedirs(self.scratch)
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "%dx%dx24" % SCREEN, "-nolisten",
                                      "tcp"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        ready, _, _ = select.select([self.xvfb.stdout], [], [], LIMIT)
        self.assertTrue(ready, "Xvfb did not start")
        self.display = ":" + self.xvfb.stdout.readline().decode().strip()
        self.run_process = None
        self.screen = None

    def tearDown(self):
        if self.run_process and self.run_process.poll() is None:
            os.killpg(self.run_process.pid, signal.SIGKILL)
            self.run_process.wait()
        if self.screen:
            self.screen.close()
        self.xvfb.terminate()
        self.xvfb.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    def command(self, pipe, words):
        with open(pipe, "w") as f:
            f.write("\t".join(words) + "\n")

    def wait_for(self, what, probe, deadline):
        """probe()'s first true answer, polled until the deadline; fails with `what`."""
        while True:
            answer = probe()
            if answer:
                return answer
            if time.monotonic() > deadline or self.run_process.poll() is not None:
                self.fail("%s (run %s)" % (what, "ended" if self.run_process.poll() is not None else "running"))
            select.select([], [], [], 0.2)

    def control(self, app, role, name, deadline):
        """A showing control's centre and extents once it is there."""
        try:
            found = self.wait_for("no %s %r shows" % (role, name), lambda: app.find(role, name), deadline)
        except AssertionError:
            app.dump(sys.stderr)
            raise
        x, y, width, height, _ = found[0]
        return x + width // 2, y + height // 2, found[0]

    def click(self, window, app, role, name, deadline):
        x, y, extents = self.control(app, role, name, deadline)
        self.screen.raise_window(window)
        self.screen.click(x, y)
        return extents

    def service(self):
        """A call to the stand-in with the demo account's token, as the demo's phone makes it."""
        with open(glob.glob(os.path.join(self.scratch, "*", "stand-in.out"))[0]) as f:
            facts = f.read()
        base, ca = re.search(r"^url=(\S+) ca=(.*)$", facts, re.M).groups()
        token = re.search(r"^demo-token=(.*)$", facts, re.M).group(1)
        context = ssl.create_default_context(cafile=ca)

        def call(method, path, body=None):
            request = urllib.request.Request(base.rstrip("/") + path, method=method,
                                             data=None if body is None else json.dumps(body).encode(),
                                             headers={"Authorization": "Bearer " + token,
                                                      "Content-Type": "application/json"})
            try:
                with urllib.request.urlopen(request, context=context, timeout=LIMIT) as answer:
                    return answer.status, json.load(answer)
            except urllib.error.HTTPError as error:
                return error.code, error.read().decode("utf-8", "replace")
        return call

    def test_the_demo_runs_beside_its_programs_and_carries_every_journey(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR",
                                                                "WAYLAND_DISPLAY")}
        # The two computers' programs meet on loopback; nothing is built. The LAN servers publish
        # a private address (the stand-in reaches them on loopback), as the README says for a
        # machine without one.
        env.update(DISPLAY=self.display, TMPDIR=self.scratch, BUILD_DIR=BUILD, VELMORA_RUN_PREBUILT="1",
                   M1_TEST_LOOPBACK_ICE="1", QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                   VELMORA_LAN_ADDRESS="10.0.2.15")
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
            found = {}
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    exe = os.readlink("/proc/%s/exe" % pid)
                    with open("/proc/%s/environ" % pid, "rb") as f:
                        second = ("COMPUTERNAME=%s" % SECOND).encode() in f.read().split(b"\0")
                except OSError:
                    continue
                if exe.startswith(self.scratch + os.sep) and exe.endswith("/velmora_desktop_assistant"):
                    found["second" if second else "first"] = (int(pid), exe)
            return found
        while len(assistants()) < 2 and time.monotonic() < deadline and self.run_process.poll() is None:
            select.select([], [], [], 0.1)
        running = assistants()
        self.assertEqual(sorted(running), ["first", "second"], running)
        folder = os.path.dirname(running["first"][1])
        self.assertEqual(sorted(os.listdir(folder)), sorted(NATIVE + ["velmora_desktop_assistant"]))
        for name in NATIVE:
            self.assertTrue(os.path.samefile(os.path.join(folder, name), os.path.join(BUILD, "rtc", {
                "orvane_native_rtc_host": "host", "orvane_native_rtc_viewer": "viewer",
                "orvane_native_rtc_peripheral": "peripheral_source",
                "orvane_native_rtc_peripheral_viewer": "peripheral_sink"}[name], name)), name)

        # The two windows side by side, each found by its process, and their controls on each
        # computer's accessibility bus, which its session bus starts when asked, as a screen
        # reader asks.
        self.screen = Screen(self.display)
        windows = {}
        for which, (pid, _) in running.items():
            windows[which] = self.wait_for("no window of the %s computer" % which, lambda: next(
                (w for w, p in self.screen.windows().items() if p == pid), None), deadline)
        self.screen.place(windows["first"], 0, 0)
        self.screen.place(windows["second"], SCREEN[0] // 2, 0)
        pids = [pid for pid, _ in running.values()]
        apps = {which: self.wait_for("the %s computer has no accessible controls" % which,
                                     lambda: App.of(pid, pids), deadline) for which, (pid, _) in running.items()}
        first, second = apps["first"], apps["second"]

        # The second computer shares its demo folder: 添加共享文件夹, and the folder's path in the
        # dialog (a name a person types; XTest has no keys for it).
        deadline = time.monotonic() + LIMIT
        share = next(filter(None, (re.search(r"^Second computer .*; share (.+) from its pool page", line)
                                   for line in out.seen)), None)
        self.assertIsNotNone(share, "\n".join(out.seen))
        self.click(windows["second"], second, "push button", "^添加共享文件夹$", deadline)
        # The dialog's path field: the window itself has no text field on this page.
        entry = self.control(second, "text|entry", "", deadline)[2]
        second.set_text(entry[4], share.group(1))
        self.screen.click(entry[0] + entry[2] // 2, entry[1] + entry[3] // 2)
        self.screen.type("\n")
        self.control(second, "push button", "^演示共享$", deadline)

        # Its LAN server publishes its address and key, and the stand-in mints LAN thumbnail
        # tickets for the shared folder, as the service does (not "computer LAN session unavailable").
        call = self.service()

        def published():
            status, listing = call("GET", "/warehouse/computers/shared-items")
            self.assertEqual(status, 200, listing)
            return next(((computer["computer_id"], item["id"]) for computer in listing["data"]["computers"]
                         if computer["computer_name"] == SECOND and computer["lan_base_url"]
                         for item in computer["items"] if item["name"] == "演示共享"), None)
        computer, folder = self.wait_for("the share is not listed with its LAN server", published, deadline)
        status, ticket = call("POST", "/warehouse/computers/%d/folders/%d/thumbnail-ticket" % (computer, folder),
                              {"prefix": "照片"})
        self.assertEqual(status, 200, ticket)
        self.assertTrue(ticket["data"]["ticket"]["url"].startswith("http://127.0.0.1:"), ticket)
        self.assertTrue(ticket["data"]["ticket"]["expires_at"], ticket)

        # The phone asks to control the second computer once that computer has told the service
        # of itself; until then the stand-in answers that it knows no computer of that name.
        before = self.screen.grab(self.screen.geometry(windows["second"]))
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
        # The second window shows it in its approval strip, a band that was not there before, with
        # the phone's name and the buttons to answer it.
        detail = self.control(second, "label", "演示手机", deadline)[2]
        self.control(second, "push button", "^允许$", deadline)
        self.control(second, "push button", "^拒绝$", deadline)
        window = self.screen.geometry(windows["second"])
        band = (window[0], detail[1] - 4, window[2], detail[3] + 8)
        after = self.screen.pixels(band)
        self.assertNotEqual(dominant(before.pixels(band)), dominant(after), "no strip shows")
        self.assertGreater(len(set(after)), 10, "the strip shows no text")
        # Answered, it goes.
        self.click(windows["second"], second, "push button", "^拒绝$", deadline)
        self.wait_for("the strip stays", lambda: not second.find("label", "演示手机"), deadline)

        # The first computer signs in by password, typed as a person does, and lists the second.
        deadline = time.monotonic() + LIMIT
        self.click(windows["first"], first, "push button", "^账号密码$", deadline)
        self.click(windows["first"], first, "entry|text", "^手机号$", deadline)
        self.screen.type("13800000000")
        # Qt gives a password field no name on the bus: it is the one nameless text field.
        self.click(windows["first"], first, "password text|text", "^(密码)?$", deadline)
        self.screen.type("velmora-demo\n")
        self.click(windows["first"], first, "list item|push button", "^%s$" % SECOND, deadline)

        # Viewing the second computer, listed as a Mac host, from its page's button. The screen's
        # background gets a colour of its own, which then shows in the viewer's picture of this
        # same screen (a status card or an empty window has none of it).
        self.screen.paint_root(MARK)
        self.click(windows["first"], first, "push button", "^远程桌面$", deadline)
        # The second computer asks its user first, as for any controller.
        self.control(second, "label", "请求控制这台电脑", deadline)
        self.click(windows["second"], second, "push button", "^允许$", deadline)

        def viewer_window():
            for window, pid in self.screen.windows().items():
                try:
                    if os.path.basename(os.readlink("/proc/%d/exe" % pid)) == "orvane_native_rtc_viewer":
                        return window
                except OSError:
                    continue
            return None
        viewer = self.wait_for("no viewer window", viewer_window, deadline)

        def shows_the_desktop():
            pixels = self.screen.pixels(self.screen.geometry(viewer), 4)
            return sum(1 for pixel in pixels if near(pixel, MARK_RGB)) > len(pixels) // 50
        self.wait_for("the viewer shows no picture of the other computer's screen", shows_the_desktop, deadline)
        # The same button ends it: the viewer's window goes, and the page offers it again.
        self.click(windows["first"], first, "push button", "^断开桌面$", deadline)
        self.wait_for("the viewer's window stays", lambda: viewer not in self.screen.windows(), deadline)
        self.control(first, "push button", "^远程桌面$", deadline)

        # The second computer's files, from its page: its share, the folder, and the picture.
        here = self.wait_for("no 文件共享 on the computer's page", lambda: [
            found for found in first.find("push button", "^文件共享$") if found[0] > 300], deadline)[0]
        self.screen.click(here[0] + here[2] // 2, here[1] + here[3] // 2)
        self.click(windows["first"], first, "list item", "^演示共享$", deadline)
        self.click(windows["first"], first, "list item", "^照片$", deadline)
        card = self.control(first, "list item", "^渐变.png$", deadline)[2]

        # Its card shows the picture's thumbnail: both ends of the gradient in the card's icon,
        # where a type icon has one tint.
        def shows_the_thumbnail():
            icon = (card[0], card[1], 80, card[3])
            pixels = self.screen.pixels(icon)
            return all(sum(1 for pixel in pixels if near(pixel, end, 24)) > 40 for end in (TOP_RGB, BOTTOM_RGB))
        self.wait_for("the picture's card shows no thumbnail", shows_the_thumbnail, deadline)

        # Asleep: a made-up, locally administered wake address and the stand-in's own relay.
        self.command(pipe, ["asleep", SECOND])
        asleep = said.until(r"^stand-in: asleep (.*)$", deadline)
        self.assertIsNotNone(asleep, "\n".join(said.seen[-30:]))
        self.assertEqual(asleep.group(1), "ok 02:00:5e:10:00:02")
        self.command(pipe, ["asleep", "没有这台电脑"])
        self.assertEqual(said.until(r"^stand-in: asleep (.*)$", deadline).group(1), "failed no computer named 没有这台电脑")
        # The first window, refreshed, offers to wake it; the stand-in's relay sends the packet.
        self.click(windows["first"], first, "push button", "^刷新设备$", deadline)
        self.click(windows["first"], first, "list item|push button", "^%s$" % SECOND, deadline)
        self.click(windows["first"], first, "push button", "^唤醒电脑$", deadline)
        packet = said.until(r"^stand-in: wake-packet (.*)$", deadline)
        self.assertIsNotNone(packet, "\n".join(said.seen[-30:]))
        self.assertEqual(packet.group(1), "102 02:00:5e:10:00:02")

        # The end: the script stops everything it started and removes its folders.
        os.killpg(self.run_process.pid, signal.SIGTERM)
        self.assertEqual(self.run_process.wait(timeout=LIMIT), 143)
        while assistants() and time.monotonic() < deadline:
            select.select([], [], [], 0.1)
        self.assertEqual(assistants(), {})
        self.assertEqual(os.listdir(self.scratch), [], "work or runtime folder left behind")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    # The D-Bus binding is Debian's, built for the system's Python: a test run by another Python
    # (the build may find one first on the path) runs again under the system's.
    if dbus is None and os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3") and \
            subprocess.run(["/usr/bin/python3", "-c", "import dbus"], capture_output=True).returncode == 0:
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    BUILD = os.path.realpath(sys.argv[1])
    skip_code = int(sys.argv[2]) if len(sys.argv) > 2 else 77
    skip_outcome.run_and_exit("run_demo_script", skip_code)
