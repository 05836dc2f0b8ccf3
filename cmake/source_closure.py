#!/usr/bin/env python3
"""Lists the files of the tree that a set of sources needs: every file they include, followed
through the includes of what they reach, and beside every header reached the source of the same
name that defines it. The sanitizer builds compile only these files of the app's layers and the
window host (cmake/BuildSpeed.cmake).

Includes are resolved as scripts/check-layers resolves them. The sources of a header are
<name>.cpp or <name>.cc in the header's own folder, and every source whose first include is that
header, and every source that defines a member of a class the header declares, or a function it
declares at namespace level (one header may be defined in several files).

Usage: source_closure.py TREE OUT ROOTS_FILE
  ROOTS_FILE names one root source per line; OUT receives every file reached, one per line.
"""
import os
import re
import sys
import types

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def load_check_layers(tree):
    """scripts/check-layers as a module: its include resolver is the one this walk follows."""
    path = os.path.join(tree, "scripts", "check-layers")
    module = types.ModuleType("check_layers")
    module.__file__ = path
    exec(compile(read(path), path, "exec"), module.__dict__)
    return module


def includes(layers, tree, include_roots, path, text):
    """The file each include line of `path` (whose text is `text`) names, or None for a system or
    generated header."""
    for kind, name in INCLUDE.findall(text):
        yield layers.resolve(tree, include_roots, path, name, beside=kind == '"')


# A class or struct defined in a header; the text before the parenthesis of a function declared
# or defined at namespace level (at the line's start), whose last name is the function's, or the
# class's before it when the definition is of a member. Names in capitals are macros.
CLASS = re.compile(r"^\s*(?:class|struct)\s+(?:\[\[\w+\]\]\s+)?(\w+)\s*(?:final\s*)?[:{]", re.M)
DEFINITION = re.compile(r"^([^\s#/}][^;{}()=]*)\(\s*(?:const\s+)?([\w:]*)", re.M)
MEMBER = re.compile(r"\b(\w+)::(?:~?\w+|operator\W+)\s*$")
FUNCTION = re.compile(r"(?<!::)(?<!\w)(\w+)\s*$")
MACRO = re.compile(r"^[A-Z0-9_]+$")
# Folders of tests, harnesses and benchmarks: they define no library's functions.
NOT_LIBRARY = {"tests", "fuzz", "bench", "testing"}


def declared_names(text):
    """The classes a header declares and the functions it declares at namespace level."""
    names = set(CLASS.findall(text))
    for head, first in DEFINITION.findall(text):
        function = FUNCTION.search(head)
        if function and not MACRO.match(function.group(1)):
            names.add(overload(function.group(1), first))
    return names


def overload(function, first_parameter):
    """A function's key: its name and its first parameter's type, as overloads share names."""
    return function + "(" + first_parameter


LITERAL = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
ANONYMOUS = re.compile(r"^namespace\s*\{", re.M)


def without_file_local(text):
    """The text without comments, literals and anonymous namespaces (file-local helpers)."""
    text = LITERAL.sub(lambda m: "\n" * m.group(0).count("\n") or " ", text)
    out, start = [], 0
    for m in ANONYMOUS.finditer(text):
        if m.start() < start:
            continue
        out.append(text[start:m.start()])
        depth, i = 1, m.end()
        while i < len(text) and depth:
            depth += {"{": 1, "}": -1}.get(text[i], 0)
            i += 1
        start = i
    out.append(text[start:])
    return "".join(out)


def defined_names(text):
    """The classes whose members a source defines, and the functions it defines at namespace level
    outside its file-local ones."""
    names = set()
    for head, first in DEFINITION.findall(without_file_local(text)):
        if head.startswith("static "):
            continue
        member = MEMBER.search(head)
        function = FUNCTION.search(head)
        if member:
            names.add(member.group(1))
        elif function and not MACRO.match(function.group(1)):
            names.add(overload(function.group(1), first))
    return names


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def source_owners(layers, tree, include_roots):
    """For each header, the sources whose first include it is; for each class and function name
    (`defined_names`), the sources that define it."""
    by_header, by_name = {}, {}
    for path in layers.source_files(tree):
        if not path.endswith((".cpp", ".cc")) or NOT_LIBRARY & set(os.path.relpath(path, tree).split(os.sep)):
            continue
        text = read(path)
        first = next(includes(layers, tree, include_roots, path, text), None)
        if first is not None:
            by_header.setdefault(first, []).append(path)
        for name in defined_names(text):
            by_name.setdefault(name, []).append(path)
    return by_header, by_name


def closure(tree, roots):
    layers = load_check_layers(tree)
    include_roots = layers.include_roots(tree)
    by_header, by_name = source_owners(layers, tree, include_roots)
    seen = set()
    todo = [os.path.realpath(r) for r in roots]
    while todo:
        path = todo.pop()
        if path in seen or not os.path.isfile(path):
            continue
        seen.add(path)
        text = read(path)
        todo.extend(t for t in includes(layers, tree, include_roots, path, text) if t is not None)
        stem, suffix = os.path.splitext(path)
        if suffix in (".h", ".hpp"):
            # The sources that define what this header declares.
            todo.extend(stem + s for s in (".cpp", ".cc"))
            todo.extend(by_header.get(path, ()))
            for name in declared_names(text):
                todo.extend(by_name.get(name, ()))
    return seen


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    tree, out, roots_file = os.path.realpath(sys.argv[1]), sys.argv[2], sys.argv[3]
    with open(roots_file, encoding="utf-8") as f:
        roots = [line.strip() for line in f if line.strip()]
    reached = sorted(closure(tree, roots))
    with open(out + ".new", "w", encoding="utf-8") as f:
        f.write("".join(p + "\n" for p in reached))
    os.replace(out + ".new", out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
