#!/usr/bin/env python3
"""cmake/source_closure.py finds every source that defines what the roots include, and leaves
out the sources that only share a name with it."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SCRIPT = os.path.join(ROOT, "cmake", "source_closure.py")

# A small tree: one header whose class and namespace functions are defined over several files,
# beside files that merely share its names.
FILES = {
    "app/domain/pool/item.h": """#pragma once
#include "domain/pool/base.h"
namespace velmora {
class Item {
 public:
  void open();
  void save();
};
QString toString(ItemState state);
int itemCount(const Item& item);
}  // namespace velmora
""",
    "app/domain/pool/base.h": "#pragma once\nstruct Base {};\n",
    "app/domain/pool/item.cpp": '#include "domain/pool/item.h"\nvoid velmora::Item::open() {}\n',
    # Members defined in a file of another name, after a system include.
    "app/domain/pool/item_actions.cpp": """#include <utility>

#include "domain/pool/item.h"
namespace velmora {
QCoro::Task<QString> Item::save() { co_return {}; }
}  // namespace velmora
""",
    # A namespace function declared by the header, defined elsewhere.
    "app/domain/pool/item_count.cpp": """#include <vector>
#include "domain/pool/item.h"
namespace velmora {
int itemCount(const Item& item) { return 1; }
}  // namespace velmora
""",
    # First includes the header: its own source.
    "app/domain/pool/item_platform.cpp": '#include "domain/pool/item.h"\n',
    # Only the same names: an overload for another type, and a file-local helper.
    "app/domain/sharing/state.cpp": """namespace velmora {
QString toString(ShareState state) { return {}; }
namespace {
int itemCount(const Item& item) { return 2; }
}  // namespace
static void open() {}
}  // namespace velmora
""",
    "app/domain/sharing/unrelated.cpp": "// Nothing of the item's.\nint unrelated() { return 0; }\n",
    # A test that includes the header first defines nothing of it, and pulls in its own includes.
    "app/tests/unit/item_test.cpp": '#include "domain/pool/item.h"\n#include "domain/sharing/unused.h"\n',
    "app/domain/sharing/unused.h": "#pragma once\n",
    "app/domain/sharing/unused.cpp": '#include "domain/sharing/unused.h"\n',
    "app/tests/unit/root_test.cpp": '#include "domain/pool/item.h"\n',
}


class SourceClosureTest(unittest.TestCase):
    def setUp(self):
        self.tree = tempfile.mkdtemp()
        os.makedirs(os.path.join(self.tree, "scripts"))
        shutil.copy(os.path.join(ROOT, "scripts", "check-layers"), os.path.join(self.tree, "scripts"))
        for name, text in FILES.items():
            path = os.path.join(self.tree, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)

    def tearDown(self):
        shutil.rmtree(self.tree)

    def closure(self, *roots):
        roots_file = os.path.join(self.tree, "roots.txt")
        out = os.path.join(self.tree, "closure.txt")
        with open(roots_file, "w", encoding="utf-8") as f:
            f.write("".join(os.path.join(self.tree, r) + "\n" for r in roots))
        subprocess.run([sys.executable, SCRIPT, self.tree, out, roots_file], check=True)
        with open(out, encoding="utf-8") as f:
            return {os.path.relpath(line.strip(), os.path.realpath(self.tree)) for line in f}

    def test_every_definition_of_what_is_included_and_nothing_that_only_shares_a_name(self):
        reached = self.closure("app/tests/unit/root_test.cpp")
        for wanted in ("app/domain/pool/item.h", "app/domain/pool/base.h", "app/domain/pool/item.cpp",
                       "app/domain/pool/item_actions.cpp", "app/domain/pool/item_count.cpp",
                       "app/domain/pool/item_platform.cpp"):
            self.assertIn(wanted, reached)
        for unwanted in ("app/domain/sharing/state.cpp", "app/domain/sharing/unrelated.cpp",
                         "app/tests/unit/item_test.cpp", "app/domain/sharing/unused.cpp"):
            self.assertNotIn(unwanted, reached)

    def test_a_bad_call_is_refused_with_its_usage(self):
        result = subprocess.run([sys.executable, SCRIPT, self.tree], capture_output=True, text=True)
        self.assertEqual(result.returncode, 2)
        self.assertIn("Usage:", result.stderr)


if __name__ == "__main__":
    unittest.main()
