#!/usr/bin/env python3
"""Writes a linker version script exporting exactly the names listed in the given files."""
import sys

out, lists = sys.argv[1], sys.argv[2:]
names = []
for path in lists:
    with open(path) as f:
        names += [line.strip() for line in f if line.strip()]
text = "{\n  global:\n" + "".join("    %s;\n" % n for n in sorted(set(names))) + "  local: *;\n};\n"
try:
    with open(out) as f:
        if f.read() == text:
            sys.exit(0)
except FileNotFoundError:
    pass
with open(out, "w") as f:
    f.write(text)
