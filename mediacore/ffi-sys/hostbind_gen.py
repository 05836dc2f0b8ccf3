#!/usr/bin/env python3
"""Generates, from one interface description, the C header, the library-side glue and
the C++ host harness of an export family, plus the list of its export names.

Usage: hostbind_gen.py DESCRIPTION --out DIR --abi ABI_HEADER [--import DESCRIPTION ...]
"""

import argparse
import json
import os
import re
import sys

PRIMS = {
    "i8": ("int8_t", "int8_t"), "u8": ("uint8_t", "uint8_t"),
    "i16": ("int16_t", "int16_t"), "u16": ("uint16_t", "uint16_t"),
    "i32": ("int32_t", "int32_t"), "u32": ("uint32_t", "uint32_t"),
    "i64": ("int64_t", "int64_t"), "u64": ("uint64_t", "uint64_t"),
    "f32": ("float", "float"), "f64": ("double", "double"),
}
FUTURE_KINDS = [
    ("u8", "uint8_t"), ("i8", "int8_t"), ("u16", "uint16_t"), ("i16", "int16_t"),
    ("u32", "uint32_t"), ("i32", "int32_t"), ("u64", "uint64_t"), ("i64", "int64_t"),
    ("f32", "float"), ("f64", "double"), ("pointer", "void*"), ("buffer", "HostbindBuffer"),
    ("void", "void"),
]


class Model:
    """Every named type of the family and of the families it imports."""

    def __init__(self):
        self.types = {}  # name -> (kind, item, family description)

    def add(self, desc):
        for e in desc.get("enums", []):
            kind = "enum_fields" if any(isinstance(v, dict) for v in e["variants"]) else "enum"
            self.types[e["name"]] = (kind, e, desc)
        for r in desc.get("records", []):
            self.types[r["name"]] = ("record", r, desc)
        for o in desc.get("objects", []):
            self.types[o["name"]] = ("object", o, desc)
        for c in desc.get("callbacks", []):
            self.types[c["name"]] = ("callback", c, desc)

    def qual(self, name):
        kind, item, desc = self.types[name]
        return "::" + desc["cpp_namespace"] + "::" + name

    def category(self, t):
        if t in PRIMS:
            return "prim"
        if t == "bool":
            return "bool"
        if t == "string":
            return "string"
        if t in self.types and self.types[t][0] in ("object", "callback"):
            return self.types[t][0]
        return "buffer"

    def holds_object(self, t, seen=()):
        """True when a value of type t carries an object handle: an object itself, or inside an
        optional, a list, a record or an enum's fields."""
        m = re.fullmatch(r"(?:optional|list)<(.+)>", t)
        if m:
            return self.holds_object(m.group(1), seen)
        if t not in self.types or t in seen:
            return False
        kind, item, _ = self.types[t]
        if kind == "object":
            return True
        if kind == "record":
            types = [f[1] for f in item["fields"]]
        elif kind == "enum_fields":
            types = [f[1] for v in item["variants"] if isinstance(v, dict) for f in v.get("fields", [])]
        else:
            return False
        return any(self.holds_object(x, seen + (t,)) for x in types)

    def cpp(self, t):
        if t in PRIMS:
            return PRIMS[t][0]
        if t == "bool":
            return "bool"
        if t == "string":
            return "std::string"
        if t == "bytes":
            return "::zandrel::ffi::Bytes"
        m = re.fullmatch(r"optional<(.+)>", t)
        if m:
            return "std::optional<" + self.cpp(m.group(1)) + ">"
        m = re.fullmatch(r"list<(.+)>", t)
        if m:
            return "std::vector<" + self.cpp(m.group(1)) + ">"
        if t == "map<string,string>":
            return "std::map<std::string, std::string>"
        if t in self.types:
            if self.types[t][0] in ("object", "callback"):
                return "::zandrel::ffi::Ref<" + self.qual(t) + ">"
            return self.qual(t)
        raise SystemExit("unknown type " + t)

    def c(self, t):
        cat = self.category(t)
        if cat == "prim":
            return PRIMS[t][1]
        if cat == "bool":
            return "int8_t"
        if cat in ("object", "callback"):
            return "uint64_t"
        return "HostbindBuffer"

    def future_kind(self, t):
        if t is None:
            return "void"
        cat = self.category(t)
        if cat == "prim":
            return t
        if cat == "bool":
            return "i8"
        if cat in ("object", "callback"):
            return "u64"
        return "buffer"


# The C name of an argument: one named like the export's own parameters (the receiver's handle,
# the call status) gets a suffix; the host still sees its own name in messages and metadata.
def c_ident(name):
    return name + "_arg" if name in ("status", "handle") else name


def lower_name(s):
    return s.lower()


def checksum(sig):
    h = 0xcbf29ce484222325
    for b in sig.encode():
        h ^= b
        h = (h * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return (h ^ (h >> 16) ^ (h >> 32) ^ (h >> 48)) & 0xFFFF


def signature(ns, kind, owner, fn):
    args = ",".join(a[0] + ":" + a[1] for a in fn.get("args", []))
    return "%s|%s|%s|%s(%s)->%s!%s%s" % (ns, kind, owner or "", fn["name"], args, fn.get("ret") or "",
                                         fn.get("error") or "", "|async" if fn.get("async") else "")


class Family:
    def __init__(self, desc, model):
        self.d = desc
        self.m = model
        self.ns = desc["namespace"]
        self.fam = desc["family"]
        self.cppns = desc["cpp_namespace"]
        self.NS = self.ns.upper()
        self.exports = []  # function names
        self.data_exports = []  # metadata symbol names

    # ---------- names ----------
    def fn_prefix(self):
        return "hostbind_%s_fn_" % self.ns

    def ck_prefix(self):
        return "hostbind_%s_checksum_" % self.ns

    def entries(self):
        """(kind, owner, fn, export name, checksum name) of every constructor, method and function."""
        out = []
        for o in self.d.get("objects", []):
            for c in o.get("constructors", []):
                n = "constructor_%s_%s" % (lower_name(o["name"]), c["name"])
                out.append(("constructor", o, c, self.fn_prefix() + n, self.ck_prefix() + n))
            for meth in o.get("methods", []):
                n = "method_%s_%s" % (lower_name(o["name"]), meth["name"])
                out.append(("method", o, meth, self.fn_prefix() + n, self.ck_prefix() + n))
        for cb in self.d.get("callbacks", []):
            for meth in cb["methods"]:
                n = "method_%s_%s" % (lower_name(cb["name"]), meth["name"])
                out.append(("cbmethod", cb, meth, self.fn_prefix() + n, self.ck_prefix() + n))
        for f in self.d.get("functions", []):
            n = "func_%s" % f["name"]
            out.append(("func", None, f, self.fn_prefix() + n, self.ck_prefix() + n))
        return out

    def companions(self):
        p = "ffi_%s_hostbind_" % self.ns
        names = {
            "contract": p + "contract_version",
            "alloc": p + "buffer_alloc",
            "from_bytes": p + "buffer_from_bytes",
            "free": p + "buffer_free",
            "reserve": p + "buffer_reserve",
        }
        return names

    # ---------- C header ----------
    def c_args(self, fn, receiver):
        parts = []
        if receiver:
            parts.append("uint64_t handle")
        for a in fn.get("args", []):
            parts.append("%s %s" % (self.m.c(a[1]), c_ident(a[0])))
        return parts

    def c_ret(self, fn):
        return self.m.c(fn["ret"]) if fn.get("ret") else "void"

    def prototypes(self):
        protos = []
        d = self.d
        for o in d.get("objects", []):
            n = lower_name(o["name"])
            protos.append("uint64_t %sclone_%s(uint64_t handle, HostbindCallStatus* status)" % (self.fn_prefix(), n))
            protos.append("void %sfree_%s(uint64_t handle, HostbindCallStatus* status)" % (self.fn_prefix(), n))
        for cb in d.get("callbacks", []):
            n = lower_name(cb["name"])
            protos.append("uint64_t %sclone_%s(uint64_t handle, HostbindCallStatus* status)" % (self.fn_prefix(), n))
            protos.append("void %sfree_%s(uint64_t handle, HostbindCallStatus* status)" % (self.fn_prefix(), n))
            protos.append("void %sinit_callback_vtable_%s(const HostbindVtable%s* vtable)" % (self.fn_prefix(), n, cb["name"]))
        for kind, owner, fn, name, ck in self.entries():
            receiver = kind in ("method", "cbmethod")
            if fn.get("async"):
                protos.append("uint64_t %s(%s)" % (name, ", ".join(self.c_args(fn, receiver)) or "void"))
            else:
                args = self.c_args(fn, receiver) + ["HostbindCallStatus* status"]
                ret = "uint64_t" if kind == "constructor" else self.c_ret(fn)
                protos.append("%s %s(%s)" % (ret, name, ", ".join(args)))
            protos.append("uint16_t %s(void)" % ck)
        if d.get("companions"):
            c = self.companions()
            protos.append("uint32_t %s(void)" % c["contract"])
            protos.append("HostbindBuffer %s(uint64_t size, HostbindCallStatus* status)" % c["alloc"])
            protos.append("HostbindBuffer %s(HostbindForeignBytes bytes, HostbindCallStatus* status)" % c["from_bytes"])
            protos.append("void %s(HostbindBuffer buffer, HostbindCallStatus* status)" % c["free"])
            protos.append("HostbindBuffer %s(HostbindBuffer buffer, uint64_t additional, HostbindCallStatus* status)" % c["reserve"])
            for k, ct in FUTURE_KINDS:
                p = "ffi_%s_hostbind_future_" % self.ns
                protos.append("void %spoll_%s(uint64_t handle, HostbindFutureContinuation callback, uint64_t data)" % (p, k))
                protos.append("void %scancel_%s(uint64_t handle)" % (p, k))
                protos.append("%s %scomplete_%s(uint64_t handle, HostbindCallStatus* status)" % (ct, p, k))
                protos.append("void %sfree_%s(uint64_t handle)" % (p, k))
        return protos

    def vtables(self):
        out = []
        for cb in self.d.get("callbacks", []):
            out.append("typedef struct HostbindVtable%s {" % cb["name"])
            for meth in cb["methods"]:
                args = ["uint64_t handle"] + ["%s %s" % (self.m.c(a[1]), a[0]) for a in meth.get("args", [])]
                ret = meth.get("ret")
                args.append(("%s* ret" % self.m.c(ret)) if ret else "void* ret")
                args.append("HostbindCallStatus* status")
                out.append("  void (*%s)(%s);" % (meth["name"], ", ".join(args)))
            out.append("  void (*free)(uint64_t handle);")
            out.append("} HostbindVtable%s;" % cb["name"])
            out.append("")
        return out

    def meta_items(self):
        """(symbol, description dict) for every item of the family."""
        P = "HOSTBIND_META_%s_" % self.NS
        out = []
        for kind, owner, fn, name, ck in self.entries():
            if kind == "constructor":
                sym = P + "CONSTRUCTOR_%s_%s" % (owner["name"].upper(), fn["name"].upper())
            elif kind in ("method", "cbmethod"):
                sym = P + "METHOD_%s_%s" % (owner["name"].upper(), fn["name"].upper())
            else:
                sym = P + "FUNC_%s" % fn["name"].upper()
            out.append((sym, dict(kind=kind, owner=owner["name"] if owner else None, **fn,
                                  checksum=checksum(signature(self.ns, kind, owner["name"] if owner else None, fn)))))
        for e in self.d.get("enums", []):
            k = "ERROR" if e.get("error") else "ENUM"
            out.append((P + "%s_%s" % (k, e["name"].upper()), dict(kind=k.lower(), **e)))
        for r in self.d.get("records", []):
            out.append((P + "RECORD_%s" % r["name"].upper(), dict(kind="record", **r)))
        for o in self.d.get("objects", []):
            out.append((P + "INTERFACE_%s" % o["name"].upper(), dict(kind="object", name=o["name"], doc=o.get("doc", ""))))
        for cb in self.d.get("callbacks", []):
            out.append((P + "INTERFACE_%s" % cb["name"].upper(), dict(kind="callback", name=cb["name"],
                                                                      methods=[mm["name"] for mm in cb["methods"]])))
        if self.d.get("namespace_meta"):
            out.append(("HOSTBIND_META_NAMESPACE_%s" % self.NS, dict(kind="namespace", name=self.ns,
                                                                    contract_version=self.d["contract_version"])))
        return out

    def header(self, abi_text):
        g = "HOSTBIND_%s_H" % self.fam.upper()
        lines = ["/* Generated from %s.json: exports of the %s family. Do not edit. */" % (self.fam, self.fam),
                 "#ifndef " + g, "#define " + g, ""]
        lines.append(abi_text.strip())
        lines += ["", "#ifdef __cplusplus", 'extern "C" {', "#endif", ""]
        lines += self.vtables()
        for p in self.prototypes():
            lines.append(p + ";")
        for sym, _ in self.meta_items():
            lines.append("extern const unsigned char %s[];" % sym)
        lines += ["", "#ifdef __cplusplus", "}", "#endif", "#endif", ""]
        return "\n".join(lines)

    def export_names(self):
        names = []
        for p in self.prototypes():
            m = re.match(r".*?\b(\w+)\(", p)
            names.append(m.group(1))
        names += [s for s, _ in self.meta_items()]
        return names

    def ordered_compounds(self):
        """Records and enums with fields of this family, each after the ones it contains."""
        own = {}
        for e in self.d.get("enums", []):
            if any(isinstance(v, dict) for v in e["variants"]):
                own[e["name"]] = ("enum_fields", e)
        for r in self.d.get("records", []):
            own[r["name"]] = ("record", r)

        def deps(item, kind):
            types = []
            if kind == "record":
                types = [f[1] for f in item["fields"]]
            else:
                for v in item["variants"]:
                    if isinstance(v, dict):
                        types += [f[1] for f in v.get("fields", [])]
            out = []
            for t in types:
                out += re.findall(r"[A-Za-z_][A-Za-z0-9_]*", t)
            return [n for n in out if n in own]

        done, order = set(), []

        def visit(n, stack=()):
            if n in done:
                return
            if n in stack:
                raise SystemExit("recursive type " + n)
            kind, item = own[n]
            for dep in deps(item, kind):
                visit(dep, stack + (n,))
            done.add(n)
            order.append(own[n])

        for n in own:
            visit(n)
        return order

    # ---------- C++ types ----------
    def types_header(self):
        L = ["// Generated from %s.json: C++ values of the %s family and their codecs. Do not edit." % (self.fam, self.fam),
             "#pragma once", "", "#include <cstdint>", "#include <map>", "#include <optional>", "#include <string>",
             "#include <type_traits>", "#include <variant>", "#include <vector>", "", '#include "zandrel/ffi/call.h"', '#include "zandrel/ffi/ref.h"',
             '#include "zandrel/ffi/wire.h"']
        for imp in self.d.get("imports", []):
            L.append('#include "%s_types.h"' % imp)
        L += ["", "namespace %s {" % self.cppns, ""]
        for o in self.d.get("objects", []):
            L.append("class %s;" % o["name"])
        for e in self.d.get("enums", []):
            if not any(isinstance(v, dict) for v in e["variants"]):
                vals = ", ".join("%s = %d" % (v, i + 1) for i, v in enumerate(e["variants"]))
                L.append("enum class %s : int32_t { %s };" % (e["name"], vals))
                # The variant's name as the interface description writes it ("" for no variant).
                L.append("inline const char* variant_name(%s v) {" % e["name"])
                L.append("  switch (v) {")
                for v in e["variants"]:
                    L.append('    case %s::%s: return "%s";' % (e["name"], v, v))
                L.append("  }")
                L.append('  return "";')
                L.append("}")
                L.append("")
        for kind, item in self.ordered_compounds():
            if kind == "enum_fields":
                e = item
                vnames = []
                for v in e["variants"]:
                    if isinstance(v, str):
                        v = {"name": v, "fields": []}
                    vnames.append(v["name"])
                    L.append("struct %s_%s {" % (e["name"], v["name"]))
                    for f in v.get("fields", []):
                        L.append("  %s %s%s;" % (self.m.cpp(f[1]), f[0], self.member_init(f[1])))
                    if not any(self.m.holds_object(f[1]) for f in v.get("fields", [])):
                        L.append("  bool operator==(const %s_%s&) const = default;" % (e["name"], v["name"]))
                    L.append("};")
                L.append("struct %s {" % e["name"])
                for vn in vnames:
                    L.append("  using %s = %s_%s;" % (vn, e["name"], vn))
                L.append("  std::variant<%s> value;" % ", ".join(vnames))
                if not self.m.holds_object(e["name"]):
                    L.append("  bool operator==(const %s&) const = default;" % e["name"])
                L.append("};")
            else:
                r = item
                if self.m.holds_object(r["name"]):
                    L.append("// Holds objects: a copy shares them, and there is no value equality.")
                L.append("struct %s {" % r["name"])
                for f in r["fields"]:
                    L.append("  %s %s%s;" % (self.m.cpp(f[1]), f[0], self.member_init(f[1])))
                if not self.m.holds_object(r["name"]):
                    L.append("  bool operator==(const %s&) const = default;" % r["name"])
                L.append("};")
            L.append("")
        for cb in self.d.get("callbacks", []):
            L.append("class %s : public ::zandrel::ffi::CallbackInterface {" % cb["name"])
            L.append(" public:")
            for meth in cb["methods"]:
                ret = self.m.cpp(meth["ret"]) if meth.get("ret") else "void"
                args = ", ".join("%s %s" % (self.m.cpp(a[1]), a[0]) for a in meth.get("args", []))
                L.append("  virtual %s %s(%s) = 0;" % (ret, meth["name"], args))
            L.append("};")
            L.append("// Wraps a handle of the host's implementation, taking it over.")
            L.append("::zandrel::ffi::Ref<%s> hostbind_foreign_%s(uint64_t handle);" % (cb["name"], lower_name(cb["name"])))
            L.append("")
        L.append("}  // namespace " + self.cppns)
        L += ["", "namespace zandrel::ffi {", ""]
        # An object inside a value travels as its handle with one reference: written for the
        # host, taken over when read. The codecs are templates, so that they are instantiated
        # only where the object's class is complete (the glue, the object's own code).
        # Emitted by every family that puts the object in a value, once per program.
        for name in self.objects_in_values():
            q = self.m.qual(name)
            ref = "::zandrel::ffi::Ref<%s>" % q
            guard = "HOSTBIND_OBJECT_CODEC_" + q.strip(":").replace("::", "_").upper()
            L.append("#ifndef " + guard)
            L.append("#define " + guard)
            L.append("template <>")
            L.append("struct Codec<%s> {" % ref)
            L.append("  template <class Rd>")
            L.append("  static %s read(Rd& r) { return adopt_handle<dependent_t<%s, Rd>>(r.u64()); }" % (ref, q))
            L.append("  template <class W>")
            L.append("  static void write(W& w, const %s& v) { w.handle(v); }" % ref)
            L.append("};")
            L.append("#endif")
            L.append("")
        flat = [("enum", e) for e in self.d.get("enums", []) if not any(isinstance(v, dict) for v in e["variants"])]
        for ckind, citem in flat + self.ordered_compounds():
          if ckind != "record":
            e = citem
            q = self.m.qual(e["name"])
            n = len(e["variants"])
            L.append("template <>")
            L.append("struct Codec<%s> {" % q)
            if any(isinstance(v, dict) for v in e["variants"]):
                objs = self.m.holds_object(e["name"])
                if objs:
                    L.append("  template <class Rd>")
                    L.append("  static auto read(Rd& r) {")
                    L.append("    using Value = dependent_t<%s, Rd>;" % q)
                else:
                    L.append("  static %s read(Reader& r) {" % q)
                L.append("    int32_t n = r.i32();")
                L.append("    switch (n) {")
                for i, v in enumerate(e["variants"]):
                    if isinstance(v, str):
                        v = {"name": v, "fields": []}
                    L.append("      case %d: {" % (i + 1))
                    if objs:
                        L.append("        typename Value::%s v;" % v["name"])
                    else:
                        L.append("        %s::%s v;" % (q, v["name"]))
                    for f in v.get("fields", []):
                        L.append("        v.%s = Codec<%s>::read(r);" % (f[0], self.m.cpp(f[1])))
                    L.append("        return %s{v};" % ("Value" if objs else q))
                    L.append("      }")
                L.append("      default:")
                L.append('        throw DecodeError(invalid_enum_text("%s", n));' % e["name"])
                L.append("    }")
                L.append("  }")
                if objs:
                    L.append("  template <class W>")
                    L.append("  static void write(W& w, const %s& x) {" % q)
                else:
                    L.append("  static void write(Writer& w, const %s& x) {" % q)
                L.append("    w.i32(static_cast<int32_t>(x.value.index()) + 1);")
                L.append("    std::visit([&](const auto& v) {")
                L.append("      using V = std::decay_t<decltype(v)>;")
                L.append("      (void)w;")
                for v in e["variants"]:
                    if isinstance(v, str):
                        continue
                    if not v.get("fields"):
                        continue
                    L.append("      if constexpr (std::is_same_v<V, %s::%s>) {" % (q, v["name"]))
                    for f in v["fields"]:
                        L.append("        Codec<%s>::write(w, v.%s);" % (self.m.cpp(f[1]), f[0]))
                    L.append("      }")
                L.append("    }, x.value);")
                L.append("  }")
            else:
                L.append("  static %s read(Reader& r) {" % q)
                L.append("    int32_t n = r.i32();")
                L.append('    if (n < 1 || n > %d) throw DecodeError(invalid_enum_text("%s", n));' % (n, e["name"]))
                L.append("    return static_cast<%s>(n);" % q)
                L.append("  }")
                L.append("  static void write(Writer& w, %s v) { w.i32(static_cast<int32_t>(v)); }" % q)
            L.append("};")
            L.append("")
          else:
            r = citem
            q = self.m.qual(r["name"])
            objs = self.m.holds_object(r["name"])
            L.append("template <>")
            L.append("struct Codec<%s> {" % q)
            if objs:
                L.append("  template <class Rd>")
                L.append("  static auto read(Rd& r) {")
                L.append("    dependent_t<%s, Rd> v;" % q)
                for f in r["fields"]:
                    L.append("    v.%s = Codec<%s>::read(r);" % (f[0], self.m.cpp(f[1])))
                L.append("    return v;")
            else:
                # Braced, the fields are read in their order, each straight into its place (no
                # temporary moved in, none destroyed after).
                L.append("  static %s read(Reader& r) {" % q)
                L.append("    return %s{%s};" % (q, ", ".join("Codec<%s>::read(r)" % self.m.cpp(f[1])
                                                        for f in r["fields"])))
            L.append("  }")
            if objs:
                L.append("  template <class W>")
                L.append("  static void write(W& w, const %s& v) {" % q)
            else:
                L.append("  static void write(Writer& w, const %s& v) {" % q)
            for f in r["fields"]:
                L.append("    Codec<%s>::write(w, v.%s);" % (self.m.cpp(f[1]), f[0]))
            L.append("  }")
            L.append("};")
            L.append("")
        # A callback-interface value inside a value (an optional one, say) travels as the host's
        # handle; reading it takes the handle over, as a top-level argument does.
        for cb in self.d.get("callbacks", []):
            q = self.m.qual(cb["name"])
            ref = "::zandrel::ffi::Ref<%s>" % q
            L.append("template <>")
            L.append("struct Codec<%s> {" % ref)
            L.append("  static %s read(Reader& r) { return ::%s::hostbind_foreign_%s(r.u64()); }" % (
                ref, self.cppns, lower_name(cb["name"])))
            L.append("  static void write(Writer& w, const %s& v) { w.u64(new_box(v)); }" % ref)
            L.append("};")
            L.append("")
        L.append("}  // namespace zandrel::ffi")
        L.append("")
        # Every value type of the family, for code that must cover them all (the wire fuzzer):
        # X(type, canonical), canonical when exactly one byte string decodes to each value.
        items = ["X(%s, %s)" % (self.m.qual(item["name"]), "true" if self.canonical(item["name"]) else "false")
                 for _, item in flat + self.ordered_compounds()]
        L.append("#define HOSTBIND_%s_WIRE_TYPES(X) %s" % (self.fam.upper(), " ".join(items)))
        L.append("")
        return "\n".join(L)

    def objects_in_values(self):
        """Names of the objects that this family's values (fields, optionals, lists) carry."""
        d = self.d
        types = [r["name"] for r in d.get("records", [])] + [e["name"] for e in d.get("enums", [])]
        for group in [o.get("constructors", []) + o.get("methods", []) for o in d.get("objects", [])] + [
                cb["methods"] for cb in d.get("callbacks", [])] + [d.get("functions", [])]:
            for fn in group:
                types += [a[1] for a in fn.get("args", [])] + ([fn["ret"]] if fn.get("ret") else [])
        found = []

        def visit(t, top, seen):
            m = re.fullmatch(r"(?:optional|list)<(.+)>", t)
            if m:
                return visit(m.group(1), False, seen)
            if t not in self.m.types or t in seen:
                return
            kind, item, _ = self.m.types[t]
            if kind == "object":
                if not top and t not in found:
                    found.append(t)
                return
            inner = []
            if kind == "record":
                inner = [f[1] for f in item["fields"]]
            elif kind == "enum_fields":
                inner = [f[1] for v in item["variants"] if isinstance(v, dict) for f in v.get("fields", [])]
            for x in inner:
                visit(x, False, seen + (t,))

        for t in types:
            visit(t, True, ())
        return found

    def member_init(self, t):
        """A field's initializer: none for one holding objects, whose initializer would need the
        object's class complete where the record is declared (its own constructor starts it empty)."""
        return "" if self.m.holds_object(t) else "{}"

    def canonical(self, name, seen=()):
        """False when a value of the type can come from two byte strings: a map (repeated or
        unsorted keys) anywhere inside it, or an object (a handle names a live object, which a
        reader of arbitrary bytes maps onto one of its own)."""
        if self.m.holds_object(name):
            return False
        kind, item, _ = self.m.types[name]
        fields = item.get("fields", []) if kind == "record" else [
            f for v in item.get("variants", []) if isinstance(v, dict) for f in v.get("fields", [])]
        for f in fields:
            if "map<" in f[1]:
                return False
            for n in re.findall(r"[A-Za-z_][A-Za-z0-9_]*", f[1]):
                if n in self.m.types and n not in seen and self.m.types[n][0] in ("record", "enum_fields"):
                    if not self.canonical(n, seen + (name,)):
                        return False
        return True

    # ---------- glue ----------
    def null_free_text(self):
        """The message of a free export given a null handle, as a C++ string literal."""
        return json.dumps(self.d.get("null_free_message", "null handle passed to free"))

    def lift(self, t, cname):
        cat = self.m.category(t)
        if cat == "prim":
            return cname
        if cat == "bool":
            return "::zandrel::ffi::lift_bool(%s)" % cname
        if cat == "string":
            return "::zandrel::ffi::lift_string(%s_owned)" % cname
        if cat == "object":
            return "::zandrel::ffi::lift_object(%s_ref)" % cname
        if cat == "callback":
            return "%s_ref" % cname
        return "::zandrel::ffi::lift_value<%s>(%s_owned)" % (self.m.cpp(t), cname)

    def lower_expr(self, t, expr):
        cat = self.m.category(t)
        if cat == "prim":
            return expr
        if cat == "bool":
            return "static_cast<int8_t>((%s) ? 1 : 0)" % expr
        if cat == "string":
            return "::zandrel::ffi::lower_string(%s)" % expr
        if cat == "object":
            return "::zandrel::ffi::to_handle(::zandrel::ffi::Ref<%s>(%s).leak())" % (self.m.qual(t), expr)
        if cat == "callback":
            return "::zandrel::ffi::new_box<%s>(%s)" % (self.m.qual(t), expr)
        return "::zandrel::ffi::lower_value<%s>(%s)" % (self.m.cpp(t), expr)

    def take_args(self, fn, L, indent="    "):
        """Takes over every buffer and handle first, so that all are released whatever fails."""
        for a in fn.get("args", []):
            cat = self.m.category(a[1])
            v = c_ident(a[0])
            if cat in ("string", "buffer"):
                L.append("%s::zandrel::ffi::OwnedBuffer %s_owned(%s);" % (indent, v, v))
            elif cat == "object":
                L.append("%sauto %s_ref = ::zandrel::ffi::Ref<%s>::adopt(::zandrel::ffi::from_handle<%s>(%s));" % (
                    indent, v, self.m.qual(a[1]), self.m.qual(a[1]), v))
            elif cat == "callback":
                fam = self.m.types[a[1]][2]
                L.append("%sauto %s_ref = ::%s::hostbind_foreign_%s(%s);" % (
                    indent, v, fam["cpp_namespace"], lower_name(a[1]), v))

    def lift_args(self, fn, L, indent="    "):
        names = []
        for a in fn.get("args", []):
            v = c_ident(a[0])
            L.append('%sauto %s_v = ::zandrel::ffi::lift_arg("%s", [&] { return %s; });' % (
                indent, v, a[0], self.lift(a[1], v)))
            names.append("std::move(%s_v)" % v)
        return ", ".join(names)

    def err_type(self, fn):
        e = fn.get("error")
        return self.m.qual(e) if e else "::zandrel::ffi::NoError"

    def glue(self):
        d = self.d
        L = ["// Generated from %s.json: library side of the %s exports. Do not edit." % (self.fam, self.fam),
             '#include "%s.h"' % self.fam, '#include "%s_types.h"' % self.fam, "",
             "#include <atomic>", "#include <memory>", "#include <stdexcept>", "", '#include "zandrel/ffi/buffer.h"', '#include "zandrel/ffi/call.h"',
             '#include "zandrel/ffi/future.h"']
        for inc in d.get("includes", []):
            L.append('#include "%s"' % inc)
        L += ["", '#define HOSTBIND_EXPORT extern "C" __attribute__((visibility("default")))', ""]
        # Foreign callback values.
        L.append("namespace %s {" % self.cppns)
        for cb in d.get("callbacks", []):
            n = lower_name(cb["name"])
            L.append("namespace {")
            L.append("std::atomic<const HostbindVtable%s*> g_vtable_%s{nullptr};" % (cb["name"], n))
            L.append("")
            L.append("// The host's implementation, called through its registered table.")
            L.append("class Foreign%s final : public %s {" % (cb["name"], cb["name"]))
            L.append(" public:")
            L.append("  explicit Foreign%s(uint64_t handle) : handle_(handle) {}" % cb["name"])
            L.append("  ~Foreign%s() override {" % cb["name"])
            L.append("    if (auto* vt = g_vtable_%s.load(std::memory_order_acquire)) vt->free(handle_);" % n)
            L.append("  }")
            for meth in cb["methods"]:
                ret = meth.get("ret")
                cret = self.m.cpp(ret) if ret else "void"
                args = ", ".join("%s %s" % (self.m.cpp(a[1]), a[0]) for a in meth.get("args", []))
                L.append("  %s %s(%s) override {" % (cret, meth["name"], args))
                L.append("    auto* vt = g_vtable_%s.load(std::memory_order_acquire);" % n)
                L.append('    if (!vt) throw ::zandrel::ffi::CallbackFailure("Callback interface failure: %s has no registered table");' % cb["name"])
                L.append("    HostbindCallStatus st{0, {0, 0, nullptr}};")
                call_args = ["handle_"] + [self.lower_expr(a[1], a[0]) for a in meth.get("args", [])]
                if ret:
                    L.append("    %s ret{};" % self.m.c(ret))
                    call_args.append("&ret")
                else:
                    call_args.append("nullptr")
                call_args.append("&st")
                L.append("    vt->%s(%s);" % (meth["name"], ", ".join(call_args)))
                if ret:
                    cat = self.m.category(ret)
                    if cat in ("string", "buffer"):
                        L.append("    ::zandrel::ffi::OwnedBuffer ret_guard(st.code == 0 ? HostbindBuffer{0, 0, nullptr} : ret);")
                L.append("    ::zandrel::ffi::check_callback_status<%s>(st);" % self.err_type(meth))
                if ret:
                    cat = self.m.category(ret)
                    if cat == "prim":
                        L.append("    return ret;")
                    elif cat == "bool":
                        L.append("    if (ret != 0 && ret != 1) throw ::zandrel::ffi::CallbackFailure(\"Callback interface failure: unexpected byte for Boolean\");")
                        L.append("    return ret == 1;")
                    elif cat == "string":
                        L.append("    ::zandrel::ffi::OwnedBuffer owned(ret);")
                        L.append("    try { return ::zandrel::ffi::lift_string(owned); } catch (const std::exception& e) {")
                        L.append('      throw ::zandrel::ffi::CallbackFailure(std::string("Callback interface failure: ") + e.what());')
                        L.append("    }")
                    elif cat == "buffer":
                        L.append("    return ::zandrel::ffi::lift_callback_return<%s>(ret);" % self.m.cpp(ret))
                    else:
                        L.append('    throw ::zandrel::ffi::CallbackFailure("Callback interface failure: handle results are not supported");')
                L.append("  }")
            L.append("")
            L.append(" private:")
            L.append("  uint64_t handle_;")
            L.append("};")
            L.append("}  // namespace")
            L.append("")
            L.append("::zandrel::ffi::Ref<%s> hostbind_foreign_%s(uint64_t handle) {" % (cb["name"], n))
            L.append("  return ::zandrel::ffi::Ref<%s>::adopt(new Foreign%s(handle));" % (cb["name"], cb["name"]))
            L.append("}")
            L.append("")
        L.append("}  // namespace " + self.cppns)
        L.append("")
        # Object handles.
        for o in d.get("objects", []):
            n = lower_name(o["name"])
            q = self.m.qual(o["name"])
            L.append("HOSTBIND_EXPORT uint64_t %sclone_%s(uint64_t handle, HostbindCallStatus* status) {" % (self.fn_prefix(), n))
            L.append('  if (!handle) { ::zandrel::ffi::status_fail_noexcept(status, "null handle passed to clone"); return 0; }')
            L.append("  ::zandrel::ffi::from_handle<%s>(handle)->retain();" % q)
            L.append("  return handle;")
            L.append("}")
            L.append("HOSTBIND_EXPORT void %sfree_%s(uint64_t handle, HostbindCallStatus* status) {" % (self.fn_prefix(), n))
            L.append('  if (!handle) { ::zandrel::ffi::status_fail_noexcept(status, %s); return; }' % self.null_free_text())
            L.append("  ::zandrel::ffi::call_export<::zandrel::ffi::NoError, void>(status, [&] { ::zandrel::ffi::from_handle<%s>(handle)->release(); });" % q)
            L.append("}")
            L.append("")
        for cb in d.get("callbacks", []):
            n = lower_name(cb["name"])
            q = self.m.qual(cb["name"])
            box = "::zandrel::ffi::CallbackBox<%s>" % q
            L.append("HOSTBIND_EXPORT void %sinit_callback_vtable_%s(const HostbindVtable%s* vtable) {" % (self.fn_prefix(), n, cb["name"]))
            L.append("  %s::g_vtable_%s.store(vtable, std::memory_order_release);" % (self.cppns, n))
            L.append("}")
            L.append("HOSTBIND_EXPORT uint64_t %sclone_%s(uint64_t handle, HostbindCallStatus* status) {" % (self.fn_prefix(), n))
            L.append('  if (!handle) { ::zandrel::ffi::status_fail_noexcept(status, "null handle passed to clone"); return 0; }')
            L.append("  return ::zandrel::ffi::call_export<::zandrel::ffi::NoError, uint64_t>(status, [&] { return ::zandrel::ffi::new_box(::zandrel::ffi::from_handle<%s>(handle)->value); });" % box)
            L.append("}")
            L.append("HOSTBIND_EXPORT void %sfree_%s(uint64_t handle, HostbindCallStatus* status) {" % (self.fn_prefix(), n))
            L.append('  if (!handle) { ::zandrel::ffi::status_fail_noexcept(status, %s); return; }' % self.null_free_text())
            L.append("  ::zandrel::ffi::call_export<::zandrel::ffi::NoError, void>(status, [&] { delete ::zandrel::ffi::from_handle<%s>(handle); });" % box)
            L.append("}")
            L.append("")
        for kind, owner, fn, name, ck in self.entries():
            receiver = kind in ("method", "cbmethod")
            ret = fn.get("ret")
            if kind == "constructor":
                ret = owner["name"]
            cargs = self.c_args(fn, receiver)
            E = self.err_type(fn)
            sig = signature(self.ns, kind, owner["name"] if owner else None, fn)
            L.append("HOSTBIND_EXPORT uint16_t %s(void) { return %d; }" % (ck, checksum(sig)))
            if fn.get("async"):
                kindname = self.m.future_kind(ret)
                lowered = dict(FUTURE_KINDS)[kindname] if kindname in dict(FUTURE_KINDS) else PRIMS[kindname][1]
                if kindname in PRIMS:
                    lowered = PRIMS[kindname][1]
                cr = self.m.cpp(ret) if ret else "void"
                # The receiver and arguments are taken over first, so they are released whatever
                # fails. Without memory for the future the export answers the null future, which
                # is ready at once and completes with code 2; nothing unwinds into the host.
                L.append("HOSTBIND_EXPORT uint64_t %s(%s) {" % (name, ", ".join(cargs) or "void"))
                L.append("  try {")
                if receiver:
                    L.append("    auto self = ::zandrel::ffi::Ref<%s>::adopt(::zandrel::ffi::from_handle<%s>(handle));" % (self.m.qual(owner["name"]), self.m.qual(owner["name"])))
                self.take_args(fn, L)
                L.append("    auto future = ::zandrel::ffi::Ref<::zandrel::ffi::Future<%s>>::make();" % lowered)
                if ret:
                    L.append("    auto lower = [](const %s& v) { return %s; };" % (cr, self.lower_expr(ret, "v")))
                else:
                    L.append("    auto lower = [] {};")
                L.append("    auto promise = ::zandrel::ffi::make_promise<%s, %s, %s>(future, lower);" % (cr, E, lowered))
                L.append("    try {")
                if receiver:
                    L.append('      if (!self) throw std::invalid_argument("null handle");')
                args = self.lift_args(fn, L, indent="      ")
                call_args = (args + ", " if args else "") + "promise"
                if receiver:
                    L.append("      self->%s(%s);" % (fn["name"], call_args))
                else:
                    L.append("      %s::%s(%s);" % (self.cppns, fn["name"], call_args))
                L.append("    } catch (...) {")
                L.append("      promise.fail_current();")
                L.append("    }")
                L.append("    return ::zandrel::ffi::to_handle(future.leak());")
                L.append("  } catch (...) {")
                L.append("    return 0;")
                L.append("  }")
                L.append("}")
                L.append("")
                continue
            cret = "uint64_t" if kind == "constructor" else self.c_ret(fn)
            L.append("HOSTBIND_EXPORT %s %s(%s) {" % (cret, name, ", ".join(cargs + ["HostbindCallStatus* status"])))
            L.append("  return ::zandrel::ffi::call_export<%s, %s>(status, [&]() -> %s {" % (E, cret, cret))
            # The receiver and every argument are taken over before anything can fail, so that
            # a refused call (a null handle included) still releases what the host handed in.
            if receiver:
                if kind == "cbmethod":
                    box = "::zandrel::ffi::CallbackBox<%s>" % self.m.qual(owner["name"])
                    L.append("    std::unique_ptr<%s> self_box(::zandrel::ffi::from_handle<%s>(handle));" % (box, box))
                else:
                    L.append("    auto self = ::zandrel::ffi::Ref<%s>::adopt(::zandrel::ffi::from_handle<%s>(handle));" % (self.m.qual(owner["name"]), self.m.qual(owner["name"])))
            self.take_args(fn, L)
            if receiver:
                L.append('    if (!handle) throw std::invalid_argument("null handle");')
                if kind == "cbmethod":
                    L.append("    auto self = std::move(self_box->value);")
                    L.append("    self_box.reset();")
            args = self.lift_args(fn, L)
            if kind == "constructor":
                call = "%s::ctor_%s(%s)" % (self.m.qual(owner["name"]), fn["name"], args)
            elif receiver:
                call = "self->%s(%s)" % (fn["name"], args)
            else:
                call = "%s::%s(%s)" % (self.cppns, fn["name"], args)
            if ret:
                L.append("    return %s;" % self.lower_expr(ret, call))
            else:
                L.append("    %s;" % call)
            L.append("  });")
            L.append("}")
            L.append("")
        if d.get("companions"):
            c = self.companions()
            L.append("HOSTBIND_EXPORT uint32_t %s(void) { return %d; }" % (c["contract"], d["contract_version"]))
            L.append("HOSTBIND_EXPORT HostbindBuffer %s(uint64_t size, HostbindCallStatus* status) {" % c["alloc"])
            L.append("  return ::zandrel::ffi::call_export<::zandrel::ffi::NoError, HostbindBuffer>(status, [&] { return ::zandrel::ffi::buffer_alloc(size); });")
            L.append("}")
            L.append("HOSTBIND_EXPORT HostbindBuffer %s(HostbindForeignBytes bytes, HostbindCallStatus* status) {" % c["from_bytes"])
            L.append("  return ::zandrel::ffi::call_export<::zandrel::ffi::NoError, HostbindBuffer>(status, [&] {")
            L.append('    if (bytes.len < 0 || (bytes.len > 0 && !bytes.data)) throw ::zandrel::ffi::BufferError("invalid foreign bytes");')
            L.append("    return ::zandrel::ffi::buffer_from(bytes.data, static_cast<size_t>(bytes.len));")
            L.append("  });")
            L.append("}")
            L.append("HOSTBIND_EXPORT void %s(HostbindBuffer buffer, HostbindCallStatus* status) {" % c["free"])
            L.append("  ::zandrel::ffi::call_export<::zandrel::ffi::NoError, void>(status, [&] {")
            L.append("    ::zandrel::ffi::buffer_check(buffer);")
            L.append("    ::zandrel::ffi::buffer_free(buffer);")
            L.append("  });")
            L.append("}")
            L.append("HOSTBIND_EXPORT HostbindBuffer %s(HostbindBuffer buffer, uint64_t additional, HostbindCallStatus* status) {" % c["reserve"])
            L.append("  return ::zandrel::ffi::call_export<::zandrel::ffi::NoError, HostbindBuffer>(status, [&] { return ::zandrel::ffi::buffer_reserve(buffer, additional); });")
            L.append("}")
            for k, ct in FUTURE_KINDS:
                p = "ffi_%s_hostbind_future_" % self.ns
                L.append("HOSTBIND_EXPORT void %spoll_%s(uint64_t handle, HostbindFutureContinuation callback, uint64_t data) { ::zandrel::ffi::future_poll<%s>(handle, callback, data); }" % (p, k, ct))
                L.append("HOSTBIND_EXPORT void %scancel_%s(uint64_t handle) { ::zandrel::ffi::future_cancel<%s>(handle); }" % (p, k, ct))
                L.append("HOSTBIND_EXPORT %s %scomplete_%s(uint64_t handle, HostbindCallStatus* status) { return ::zandrel::ffi::future_complete<%s>(handle, status); }" % (ct, p, k, ct))
                L.append("HOSTBIND_EXPORT void %sfree_%s(uint64_t handle) { ::zandrel::ffi::future_free<%s>(handle); }" % (p, k, ct))
        L.append("")
        for sym, item in self.meta_items():
            data = json.dumps(item, sort_keys=True, separators=(",", ":")).encode()
            body = ",".join(str(b) for b in data) + ",0"
            L.append('extern "C" __attribute__((visibility("default"))) const unsigned char %s[] = {%s};' % (sym, body))
        L.append("")
        return "\n".join(L)

    # ---------- harness ----------
    def harness(self):
        cls = "".join(p.capitalize() for p in self.fam.split("_")) + "Api"
        L = ["// Generated from %s.json: host side of the %s exports for tests. Do not edit." % (self.fam, self.fam),
             "#pragma once", "", "#include <cstdint>", "#include <string>", "#include <utility>", "#include <vector>", "",
             '#include "%s.h"' % self.fam, '#include "zandrel/ffi/harness.h"', "", "namespace zandrel::harness {", ""]
        L.append("// Every export of the family, resolved with dlsym from a loaded library.")
        L.append("struct %s {" % cls)
        names = self.export_names()
        fn_names = [n for n in names if not n.startswith("HOSTBIND_META_")]
        meta = [n for n in names if n.startswith("HOSTBIND_META_")]
        for n in fn_names:
            L.append("  decltype(&::%s) %s = nullptr;" % (n, n))
        L.append("")
        L.append("  explicit %s([[maybe_unused]] const Library& lib) {" % cls)
        for n in fn_names:
            L.append('    %s = lib.symbol<decltype(&::%s)>("%s");' % (n, n, n))
        L.append("  }")
        L.append("")
        L.append("  // (checksum export, value the description gives) for every entry point.")
        L.append("  std::vector<std::pair<uint16_t (*)(), uint16_t>> checksums() const {")
        L.append("    return {")
        for kind, owner, fn, name, ck in self.entries():
            sig = signature(self.ns, kind, owner["name"] if owner else None, fn)
            L.append("        {%s, %d}," % (ck, checksum(sig)))
        L.append("    };")
        L.append("  }")
        L.append("")
        L.append("  static std::vector<std::string> metadata_symbols() {")
        L.append("    return {%s};" % ", ".join('"%s"' % s for s in meta))
        L.append("  }")
        L.append("  static std::vector<std::string> export_names() {")
        L.append("    return {%s};" % ", ".join('"%s"' % s for s in names))
        L.append("  }")
        L.append("};")
        L.append("")
        L.append("}  // namespace zandrel::harness")
        L.append("")
        return "\n".join(L)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("description")
    ap.add_argument("--out", required=True)
    ap.add_argument("--abi", required=True)
    ap.add_argument("--import", dest="imports", action="append", default=[])
    a = ap.parse_args()
    model = Model()
    for imp in a.imports:
        with open(imp) as f:
            model.add(json.load(f))
    with open(a.description) as f:
        desc = json.load(f)
    model.add(desc)
    fam = Family(desc, model)
    with open(a.abi) as f:
        abi = f.read()
    os.makedirs(a.out, exist_ok=True)
    outputs = {
        desc["family"] + ".h": fam.header(abi),
        desc["family"] + "_types.h": fam.types_header(),
        desc["family"] + "_glue.cpp": fam.glue(),
        desc["family"] + "_harness.h": fam.harness(),
        desc["family"] + "_exports.txt": "\n".join(fam.export_names()) + "\n",
    }
    for name, text in outputs.items():
        path = os.path.join(a.out, name)
        old = None
        if os.path.exists(path):
            with open(path) as f:
                old = f.read()
        if old != text:
            with open(path, "w") as f:
                f.write(text)


if __name__ == "__main__":
    sys.exit(main())
