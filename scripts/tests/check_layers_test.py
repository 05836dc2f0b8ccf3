#!/usr/bin/env python3
"""check-layers passes on the tree, and names the file and line of each planted wrong include; the
build of a small two-layer app finds no header of the higher layer from the lower one, and fails to
link a lower layer that calls into the higher one."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "check-layers")

# (file to plant in, line planted, what the report must say)
CASES = [
    ("app/data/storage/preferences_store.h", '#include "application/lan/lan_worker.h"',
     "app layer 'data' includes the higher layer 'application'"),
    ("app/domain/lan/byte_range.cpp", '#include "transport/http/http_server.h"',
     "app layer 'domain' includes the higher layer 'transport'"),
    ("app/presentation/session/qr_code_item.cpp", '#include "main/assistant_main.h"',
     "app layer 'presentation' includes the higher layer 'main'"),
    ("app/core/clock.cpp", '#include "files/safe_file_system.h"', "app layer 'core' includes files/"),
    ("app/sync/sharing/computer_manifest_scanner.cpp", "#include <QFileDialog>",
     "app layer 'sync' uses Qt's screen modules"),
    ("mediacore/source/src/locator.cpp", "#include <QString>", "mediacore/ must not use Qt"),
    ("rtc/engine/src/engine.cpp", '#include "domain/sharing/shared_folder.h"', "rtc/ includes app code"),
    ("updater/src/main.cpp", '#include "data/storage/preferences_store.h"', "updater/ includes app code"),
    ("files/src/safe_file_system.cpp", '#include "core/clock.h"', "files/ includes app code"),
    ("mediacore/ai-subtitles/src/scheduler.cpp", '#include "zandrel/player/media_store.h"',
     "mediacore/ai-subtitles/ includes mediacore/player/"),
    # Inside rtc/ and mediacore/, every module has its own directions.
    ("rtc/engine/src/engine.cpp", '#include "m1/host/desktop_input.h"', "rtc/engine/ includes rtc/host/"),
    ("rtc/desktop/src/desktop_capture.cpp", "#include <m1/host/keep_awake.h>", "rtc/desktop/ includes rtc/host/"),
    ("rtc/viewer/decode/src/viewer_decoder.cpp", '#include "m1/viewer/viewer_dpi.h"',
     "rtc/viewer/decode/ includes rtc/viewer/"),
    ("mediacore/player-core/src/audio_worker.cpp", '#include "zandrel/player/diagnostics.h"',
     "mediacore/player-core/ includes mediacore/player/"),
    ("mediacore/source/src/locator.cpp", '#include "zandrel/player/diagnostics.h"',
     "mediacore/source/ includes mediacore/player/"),
    # Feature folders inside a layer: the layer is still the first folder under app/.
    ("app/domain/pool/shared_pool_item.h", '#include "application/pool/shared_pool_controller.h"',
     "app layer 'domain' includes the higher layer 'application'"),
    ("app/domain/pool/shared_pool_item.cpp", '#include "../../application/sharing/computer_heartbeat.h"',
     "app layer 'domain' includes the higher layer 'application'"),
    # Angle brackets name our own headers as well as the system's.
    ("app/data/storage/preferences_store.h", "#include <application/lan/lan_worker.h>",
     "app layer 'data' includes the higher layer 'application'"),
    ("files/src/safe_file_system.cpp", "#include <core/clock.h>", "files/ includes app code"),
]

# (file to plant in, line planted): includes that keep the directions, each naming a file of the tree.
ALLOWED_CASES = [
    ("app/domain/pool/shared_pool_item.cpp", "domain/sharing/shared_folder.h"),
    ("app/application/pool/shared_pool_copy.cpp", "application/remote_files/remote_transfer_queue.h"),
    ("app/presentation/pool/shared_pool_page_model.cpp", "data/storage/preferences_store.h"),
]


def run(tree):
    return subprocess.run([sys.executable, SCRIPT, tree], capture_output=True, text=True)


class CheckLayersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tree = tempfile.mkdtemp()
        git = subprocess.run(["git", "-C", ROOT, "ls-files", "-co", "--exclude-standard"],
                             capture_output=True, text=True)
        if git.returncode == 0:
            listed = git.stdout.split()
        else:  # a copy of the tree without its history
            listed = [os.path.relpath(os.path.join(here, f), ROOT)
                      for here, dirs, files in os.walk(ROOT)
                      if not os.path.relpath(here, ROOT).split(os.sep)[0].startswith(("build", ".git"))
                      for f in files]
        for rel in listed:
            if rel.endswith((".h", ".cpp")) and os.path.isfile(os.path.join(ROOT, rel)):
                os.makedirs(os.path.join(cls.tree, os.path.dirname(rel)), exist_ok=True)
                shutil.copy(os.path.join(ROOT, rel), os.path.join(cls.tree, rel))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tree)

    def test_tree_passes(self):
        result = run(self.tree)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def run_planted(self, plants):
        """The check's result with each (file, line) of `plants` inserted, and where each went: all
        at once, one check of the tree for the lot."""
        originals, where = {}, []
        for rel, planted in plants:
            path = os.path.join(self.tree, rel)
            if rel not in originals:
                with open(path) as f:
                    originals[rel] = f.read()
            with open(path) as f:
                lines = f.read().splitlines()
            # After the first lines, below the ones planted before in the same file.
            line = min(3, len(originals[rel].splitlines())) + 1 + sum(1 for r, _ in where if r == rel)
            lines.insert(line - 1, planted)
            with open(path, "w") as f:
                f.write("\n".join(lines) + "\n")
            where.append((rel, line))
        try:
            return run(self.tree), where
        finally:
            for rel, original in originals.items():
                with open(os.path.join(self.tree, rel), "w") as f:
                    f.write(original)

    def test_planted_include_is_named_with_file_and_line(self):
        result, where = self.run_planted([(rel, planted) for rel, planted, _ in CASES])
        self.assertEqual(result.returncode, 1, result.stdout)
        reported = [l for l in result.stdout.splitlines() if l.strip()]
        self.assertEqual(len(reported), len(CASES), result.stdout)
        for (rel, planted, rule), (_, line) in zip(CASES, where):
            with self.subTest(file=rel, planted=planted):
                named = [l for l in reported if l.startswith(f"{rel}:{line}: ")]
                self.assertEqual(len(named), 1, result.stdout)
                self.assertIn(rule, named[0])

    def test_include_within_the_directions_is_not_named(self):
        for rel, name in ALLOWED_CASES:
            # A name that resolves nowhere is skipped by the check and would pass for that alone.
            self.assertTrue(os.path.isfile(os.path.join(self.tree, "app", name)), name)
        result, _ = self.run_planted([(rel, f'#include "{name}"') for rel, name in ALLOWED_CASES])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stdout.strip(), "")


# A two-layer app built by cmake/AppLayers.cmake, as app/CMakeLists.txt builds the real one.
LAYERED_PROJECT = """cmake_minimum_required(VERSION 3.25)
project(layers_probe CXX)
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include({root}/cmake/ProjectWarnings.cmake)
include({root}/cmake/AppLayers.cmake)
set(VELMORA_LAYER_LINK_CHECK ON)
set(VELMORA_APP_LAYERS core domain)
velmora_app_layer(core)
velmora_app_layer(domain LINKS velmora_core)
"""
LOW_HEADER = "#pragma once\nint lowValue();\n"
HIGH_HEADER = "#pragma once\nint highValue();\n"
HIGH = '#include "domain/high.h"\n#include "core/low.h"\nint highValue() {{ return lowValue() + 1; }}\n'


class LayeredBuildTest(unittest.TestCase):
    """What the compiler and the linker refuse of a lower layer, whatever check-layers reads."""

    def build(self, low_source):
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        source = os.path.join(work, "source")
        files = {
            "CMakeLists.txt": LAYERED_PROJECT.format(root=ROOT),
            "core/low.h": LOW_HEADER,
            "core/low.cpp": low_source,
            "domain/high.h": HIGH_HEADER,
            "domain/high.cpp": HIGH.format(),
        }
        for rel, text in files.items():
            os.makedirs(os.path.join(source, os.path.dirname(rel)), exist_ok=True)
            with open(os.path.join(source, rel), "w") as f:
                f.write(text)
        build = os.path.join(work, "build")
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        configured = subprocess.run(["cmake", "-S", source, "-B", build, *generator], capture_output=True,
                                    text=True)
        self.assertEqual(configured.returncode, 0, configured.stdout + configured.stderr)
        return subprocess.run(["cmake", "--build", build], capture_output=True, text=True)

    def test_layers_within_the_directions_build(self):
        result = self.build('#include "core/low.h"\nint lowValue() { return 1; }\n')
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_a_higher_layers_header_is_not_found_in_either_form(self):
        for include in ('"domain/high.h"', "<domain/high.h>"):
            with self.subTest(include=include):
                result = self.build(f'#include {include}\nint lowValue() {{ return highValue(); }}\n')
                self.assertNotEqual(result.returncode, 0, result.stdout)
                self.assertIn("domain/high.h: No such file", result.stdout + result.stderr)

    def test_a_call_into_a_higher_layer_through_its_own_declaration_does_not_link(self):
        result = self.build("int highValue();\nint lowValue() { return highValue(); }\n")
        self.assertNotEqual(result.returncode, 0, result.stdout)
        output = result.stdout + result.stderr
        self.assertIn("velmora_core_alone", output)
        self.assertRegex(output, r"undefined (reference|symbol).*highValue")


if __name__ == "__main__":
    unittest.main()
