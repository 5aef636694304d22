#!/usr/bin/python3
"""Renames function parameters to one rule: camelCase, except the names listed in kept-names.txt, which keep
their spelling. Each parameter is renamed in its declarations, its definition and every use in the body, found
through libclang over the builds' compile_commands.json, so a field or a local of the same name is never
touched. A parameter whose new name would meet another name in its scope (a member, a local, another
parameter, anything the body names) is left as it is and printed for a hand decision.

  scripts/dev/rename-parameters.py [--dry-run] [--count] [-j N] [--build DIR]... [--under DIR]...

--build defaults to build and build-win32 (those that exist); --under defaults to src. Run it again and it
changes nothing. Needs python3-clang-14 (apt-get install python3-clang-14).
"""

import argparse
import collections
import json
import multiprocessing
import os
import re
import shlex
import sys
import time

try:
    import clang.cindex as ci
except ImportError:
    sys.exit("rename-parameters: python3-clang is missing: apt-get install python3-clang-14")

TOP = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
KEPT_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "kept-names.txt")
LIBCLANG = "libclang-14.so.1"

K = ci.CursorKind
FUNCTION_KINDS = {K.FUNCTION_DECL, K.CXX_METHOD, K.CONSTRUCTOR, K.DESTRUCTOR, K.CONVERSION_FUNCTION,
                  K.FUNCTION_TEMPLATE}
CLASS_KINDS = {K.CLASS_DECL, K.STRUCT_DECL, K.UNION_DECL, K.CLASS_TEMPLATE,
               K.CLASS_TEMPLATE_PARTIAL_SPECIALIZATION}
MEMBER_KINDS = {K.FIELD_DECL, K.CXX_METHOD, K.VAR_DECL, K.FUNCTION_TEMPLATE, K.ENUM_CONSTANT_DECL,
                K.TYPEDEF_DECL, K.TYPE_ALIAS_DECL, K.CLASS_DECL, K.STRUCT_DECL, K.UNION_DECL, K.ENUM_DECL,
                K.CLASS_TEMPLATE}
REFERENCE_KINDS = {K.DECL_REF_EXPR, K.MEMBER_REF_EXPR, K.VARIABLE_REF, K.OVERLOADED_DECL_REF, K.TYPE_REF,
                   K.TEMPLATE_REF, K.NAMESPACE_REF, K.MEMBER_REF}
LOCAL_KINDS = {K.VAR_DECL, K.PARM_DECL}
MACRO_BODY = " macro body"
KEYWORDS = set("""alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
char32_t class compl concept const consteval constexpr constinit const_cast continue co_await co_return
co_yield decltype default delete do double dynamic_cast else enum explicit export extern false float for friend
goto if inline int long mutable namespace new noexcept not not_eq nullptr operator or or_eq private protected
public register reinterpret_cast requires return short signed sizeof static static_assert static_cast struct
switch template this thread_local throw true try typedef typeid typename union unsigned using virtual void
volatile wchar_t while xor xor_eq final override import module""".split())


def load_kept_names():
    """The names that keep their spelling, and the chosen new names ("Old -> new") where the rule fails."""
    names = {}
    with open(KEPT_FILE, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if "->" in line:
                old, new = (part.strip() for part in line.split("->", 1))
                names[old] = new
            elif line:
                names[line] = line
    return names


def camel_case(name):
    """FileName -> fileName, IDList -> idList, URL -> url; names already lower-case stay as they are."""
    if not name or not name[0].isupper():
        return name
    run = 0
    while run < len(name) and name[run].isupper():
        run += 1
    if run == len(name) or not name[run].isalpha():
        return name[:run].lower() + name[run:]
    if run == 1:
        return name[0].lower() + name[1:]
    # An acronym before a word: its last capital begins the word.
    return name[:run - 1].lower() + name[run - 1:]


def wanted_name(name, kept):
    return kept.get(name) or camel_case(name)


def is_pascal(name):
    return bool(name) and name[0].isupper()


def is_camel(name):
    return bool(name) and name[0].islower()


def real(path):
    return os.path.realpath(path)


def within(path, roots):
    return any(path == r or path.startswith(r + os.sep) for r in roots)


# ---- compile commands ---------------------------------------------------------------------------------------

def compile_arguments(entry):
    """The compiler's arguments for libclang: no compiler, no output, no input file."""
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    compiler = os.path.basename(args[0])
    out = []
    skip = False
    source = os.path.join(entry["directory"], entry["file"])
    for a in args[1:]:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        # Warnings are the compiler's business, and gcc's options that clang lacks would stop the parse.
        if a in ("-c", "-MD", "-MMD") or a.startswith(("-W", "-fdiagnostics-color", "-fcf-protection")):
            continue
        if os.path.realpath(os.path.join(entry["directory"], a)) == os.path.realpath(source):
            continue
        out.append(a)
    if "mingw32" in compiler:
        # libclang parses as the cross compiler would: its target and its C++ headers.
        triple = compiler[: compiler.index("mingw32") + len("mingw32")]
        out = ["--target=" + triple] + mingw_include_arguments(args[0]) + ["-D__MINGW_GCC_ALIGN=1"] + out
    return out


_MINGW_INCLUDES = {}


def mingw_include_arguments(compiler):
    """The cross compiler's own include folders, asked of the compiler, so that libclang finds its
    libstdc++ and Windows headers and not the host's."""
    if compiler in _MINGW_INCLUDES:
        return _MINGW_INCLUDES[compiler]
    import subprocess
    probe = subprocess.run([compiler, "-xc++", "-E", "-v", "-"], input="", capture_output=True, text=True)
    folders = []
    inside = False
    for line in probe.stderr.splitlines():
        if line.startswith("#include <...> search starts here"):
            inside = True
            continue
        if line.startswith("End of search list"):
            break
        if inside:
            folders.append(os.path.normpath(line.strip()))
    result = ["-nostdinc++", "-nostdlibinc"]
    for folder in folders:
        result += ["-isystem", folder]
    _MINGW_INCLUDES[compiler] = result
    return result


def translation_units(builds, roots):
    """(source, arguments) of every compiled file of the given builds whose source lies under the roots;
    the same file in two builds is parsed in both, since each build compiles different branches of it."""
    units = []
    seen = set()
    for build in builds:
        path = os.path.join(build, "compile_commands.json")
        with open(path, encoding="utf-8") as f:
            entries = json.load(f)
        for entry in entries:
            source = real(os.path.join(entry["directory"], entry["file"]))
            if not within(source, roots) or within(source, [real(b) for b in builds]):
                continue
            args = compile_arguments(entry)
            key = (source, tuple(args))
            if key in seen:
                continue
            seen.add(key)
            units.append((source, entry["directory"], args))
    return units


# ---- one translation unit -----------------------------------------------------------------------------------

def location_key(cursor):
    loc = cursor.location
    if loc.file is None:
        return None
    return (real(loc.file.name), loc.offset)


def spelling_key(cursor):
    """Where the name's characters are written: inside a macro's argument, not where the macro is used."""
    import ctypes
    lib = ci.conf.lib
    if not hasattr(spelling_key, "ready"):
        lib.clang_getSpellingLocation.argtypes = [ci.SourceLocation, ctypes.POINTER(ci.c_object_p),
                                                  ctypes.POINTER(ctypes.c_uint), ctypes.POINTER(ctypes.c_uint),
                                                  ctypes.POINTER(ctypes.c_uint)]
        lib.clang_getSpellingLocation.restype = None
        spelling_key.ready = True
    f, line, column, offset = ci.c_object_p(), ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()
    lib.clang_getSpellingLocation(cursor.location, ctypes.byref(f), ctypes.byref(line), ctypes.byref(column),
                                  ctypes.byref(offset))
    if not f:
        return None
    return (real(ci.File(f).name), offset.value)


def function_of(param):
    parent = param.semantic_parent
    if parent is not None and parent.kind in FUNCTION_KINDS:
        return parent
    return None


def class_of(function):
    parent = function.semantic_parent
    if parent is not None and parent.kind in CLASS_KINDS:
        return parent
    return None


def member_names(cls, depth=0):
    names = set()
    if cls is None or depth > 8:
        return names
    definition = cls.get_definition() or cls
    for child in definition.get_children():
        if child.kind in MEMBER_KINDS and child.spelling:
            names.add(child.spelling)
        elif child.kind == K.CXX_BASE_SPECIFIER:
            base = child.referenced
            if base is not None:
                names |= member_names(base, depth + 1)
    return names


def in_roots(cursor, roots):
    loc = cursor.location
    return loc.file is not None and within(real(loc.file.name), roots)


def walk(cursor):
    stack = [cursor]
    while stack:
        node = stack.pop()
        yield node
        stack.extend(node.get_children())


def function_group(function):
    """One key for every declaration of a function: its declarations and its definition agree on it."""
    usr = function.canonical.get_usr() if function.canonical is not None else ""
    return usr or function.get_usr() or "%s@%s" % location_key(function)


def analyse(job):
    source, directory, args, roots, kept = job
    ci.Config.loaded or ci.Config.set_library_file(LIBCLANG)
    index = ci.Index.create()
    cwd = os.getcwd()
    os.chdir(directory)
    try:
        tu = index.parse(source, args=args, options=ci.TranslationUnit.PARSE_INCOMPLETE
                          | ci.TranslationUnit.PARSE_DETAILED_PROCESSING_RECORD)
    except ci.TranslationUnitLoadError as e:
        return {"source": source, "error": str(e)}
    finally:
        os.chdir(cwd)
    errors = [d.spelling for d in tu.diagnostics if d.severity >= ci.Diagnostic.Error]

    # A macro of that name anywhere in the unit, Qt's and Windows' included, would replace the new name.
    macros = {c.spelling for c in tu.cursor.get_children() if c.kind == K.MACRO_DEFINITION}
    # A macro of ours that names a parameter in its body is changed by hand, if at all.
    macro_bodies = [(real(c.location.file.name), c.extent.start.offset, c.extent.end.offset)
                    for c in tu.cursor.get_children()
                    if c.kind == K.MACRO_DEFINITION and in_roots(c, roots)]
    in_macro_body = set()
    params = {}       # location key -> record of one parameter declaration
    uses = collections.defaultdict(set)  # parameter location key -> use location keys
    for node in (n for top in tu.cursor.get_children() if in_roots(top, roots) for n in walk(top)):
        loc = node.location
        if loc.file is None or not within(real(loc.file.name), roots):
            continue
        if node.kind == K.PARM_DECL and node.spelling:
            function = function_of(node)
            if function is None:
                continue  # a lambda's, a function type's or a function pointer's parameter
            key = location_key(node)
            if key in params:
                continue
            siblings = [p for p in function.get_children() if p.kind == K.PARM_DECL]
            position = [location_key(p) for p in siblings].index(key)
            scope_names = {p.spelling for p in siblings} - {node.spelling}
            cls = class_of(function)
            scope_names |= member_names(cls)
            body_names = set()
            if function.is_definition():
                for inner in walk(function):
                    if inner.kind in LOCAL_KINDS and inner.spelling and location_key(inner) != key:
                        body_names.add(inner.spelling)
                    elif inner.kind in REFERENCE_KINDS:
                        target = inner.referenced
                        if target is None or location_key(target) != key:
                            name = inner.spelling or (target.spelling if target is not None else "")
                            # A qualified or member-access name is not captured by a parameter.
                            if name and not (inner.kind == K.MEMBER_REF_EXPR and any(inner.get_children())):
                                body_names.add(name.split("::")[-1])
            params[key] = {
                "name": node.spelling,
                "group": "%s#%d" % (function_group(function), position),
                "function": function.displayname,
                "header": key[0].endswith((".h", ".hpp")),
                "extent": (function.extent.start.offset, function.extent.end.offset),
                "clashes": sorted(scope_names | body_names),
            }
        elif node.kind in (K.DECL_REF_EXPR, K.VARIABLE_REF):
            target = node.referenced
            if target is not None and target.kind == K.PARM_DECL:
                tkey = location_key(target)
                ukey = spelling_key(node)
                if tkey and ukey and ukey != tkey:
                    uses[tkey].add(ukey)
                    if any(ukey[0] == m[0] and m[1] <= ukey[1] < m[2] for m in macro_bodies):
                        in_macro_body.add(tkey)
    for key in in_macro_body:
        if key in params:
            params[key]["clashes"] = params[key]["clashes"] + [MACRO_BODY]
    return {"source": source, "errors": errors[:5], "params": params, "macros": sorted(macros),
            "uses": {k: sorted(v) for k, v in uses.items()}}


# ---- the whole run ------------------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", action="append", help="a build folder with compile_commands.json")
    parser.add_argument("--under", action="append", help="rename only in files under this folder")
    parser.add_argument("--dry-run", action="store_true", help="print what would change, change nothing")
    parser.add_argument("--count", action="store_true",
                        help="print the PascalCase and camelCase parameters of the headers, change nothing")
    parser.add_argument("-j", type=int, default=6, help="parallel parses (default 6)")
    opts = parser.parse_args()
    started = time.monotonic()

    builds = [real(os.path.join(TOP, b)) for b in (opts.build or ["build", "build-win32"])]
    builds = [b for b in builds if os.path.isfile(os.path.join(b, "compile_commands.json"))]
    if not builds:
        sys.exit("rename-parameters: no compile_commands.json: configure build/ (and build-win32/) first")
    roots = [real(os.path.join(TOP, u)) for u in (opts.under or ["src"])]
    kept = load_kept_names()
    units = translation_units(builds, roots)
    jobs = [(s, d, a, roots, kept) for s, d, a in units]
    with multiprocessing.Pool(max(1, opts.j)) as pool:
        results = pool.map(analyse, jobs, chunksize=1)

    params = {}
    uses = collections.defaultdict(set)
    macros = set()
    failed = False
    for r in results:
        if "error" in r:
            print("cannot parse %s: %s" % (r["source"], r["error"]), file=sys.stderr)
            failed = True
            continue
        if r["errors"]:
            print("parse errors in %s (its uses may be incomplete): %s" % (
                os.path.relpath(r["source"], TOP), "; ".join(r["errors"])), file=sys.stderr)
            failed = True
        macros |= set(r["macros"])
        for key, p in r["params"].items():
            if key in params:
                params[key]["clashes"] = sorted(set(params[key]["clashes"]) | set(p["clashes"]))
            else:
                params[key] = p
        for key, u in r["uses"].items():
            uses[tuple(key)] |= {tuple(x) for x in u}
    if failed:
        sys.exit("rename-parameters: a file did not parse cleanly; nothing changed")

    if opts.count:
        print_counts(params, kept)
        return

    # One decision per parameter of a function, over its declarations and its definition.
    groups = collections.defaultdict(list)
    for key, p in params.items():
        groups[p["group"]].append(key)
    edits = collections.defaultdict(dict)  # file -> offset -> (old, new)
    refused = []
    # A comment may use the word for something else ("Ports" in a registry key): printed, not changed.
    mentions = set()
    renamed = collections.Counter()
    kept_seen = collections.defaultdict(set)
    for group, keys in sorted(groups.items()):
        decisions = {}
        blocked = []
        for key in keys:
            p = params[key]
            new = wanted_name(p["name"], kept)
            if kept.get(p["name"]) == p["name"] and is_pascal(p["name"]):
                kept_seen[p["name"]].add(p["function"].split("(")[0])
            if new == p["name"]:
                continue
            if new in KEYWORDS:
                blocked.append((key, p, new, "a keyword"))
            elif new in macros:
                blocked.append((key, p, new, "a macro"))
            elif MACRO_BODY in p["clashes"]:
                blocked.append((key, p, new, "wanted, but the old name is used inside a macro of ours"))
            elif new in p["clashes"]:
                blocked.append((key, p, new, "a name in its scope"))
            decisions[key] = new
        if blocked:
            for key, p, new, why in blocked:
                refused.append("%s:%d: %s in %s: %s is %s" % (
                    os.path.relpath(key[0], TOP), line_of(key), p["name"], p["function"], new, why))
            continue
        for key, new in decisions.items():
            old = params[key]["name"]
            edits[key[0]][key[1]] = (old, new)
            for use in uses.get(key, ()):
                edits[use[0]][use[1]] = (old, new)
            for offset in comment_mentions(key[0], params[key]["extent"], old):
                mentions.add("%s:%d: %s -> %s" % (os.path.relpath(key[0], TOP), line_of((key[0], offset)),
                                                  old, new))
            renamed[key[0]] += 1

    changed = 0
    for path in sorted(edits):
        text = open(path, encoding="utf-8").read()
        data = text.encode("utf-8")
        pieces = []
        last = len(data)
        bad = []
        for offset in sorted(edits[path], reverse=True):
            old, new = edits[path][offset]
            if data[offset:offset + len(old.encode())] != old.encode():
                bad.append((offset, old))
                continue
            pieces.append(data[offset + len(old.encode()):last])
            pieces.append(new.encode())
            last = offset
        if bad:
            for offset, old in bad:
                print("%s: %s at byte %d is not where the parser saw it (a macro?): file left alone" % (
                    os.path.relpath(path, TOP), old, offset), file=sys.stderr)
            continue
        pieces.append(data[:last])
        result = b"".join(reversed(pieces))
        names = sorted({"%s -> %s" % v for v in edits[path].values()})
        print("%s: %d parameters, %d places: %s" % (os.path.relpath(path, TOP), renamed[path],
                                                    len(edits[path]), ", ".join(names)))
        changed += 1
        if not opts.dry_run:
            with open(path, "wb") as f:
                f.write(result)
    for name in sorted(kept_seen):
        print("kept: %s (%s)" % (name, ", ".join(sorted(kept_seen[name]))))
    for line in refused:
        print("refused: " + line)
    for line in sorted(mentions):
        print("comment names the old parameter: " + line)
    print("%d files %s, %d parameters refused, %d comment lines to read, %d translation units parsed in %.1f s" % (
        changed, "would change" if opts.dry_run else "changed", len(refused), len(mentions), len(units),
        time.monotonic() - started))


_FILE_BYTES = {}


def comment_mentions(path, extent, name):
    """Where a comment names the parameter: the comment lines just above its function and the comments
    inside it. A word that begins a sentence there is left, since it may be the plain word."""
    if path not in _FILE_BYTES:
        with open(path, "rb") as f:
            _FILE_BYTES[path] = f.read()
    data = _FILE_BYTES[path]
    start, end = extent
    line_start = data.rfind(b"\n", 0, start) + 1
    spans = []
    # The block of // lines right above the function.
    top = line_start
    while top > 0:
        previous = data.rfind(b"\n", 0, top - 1) + 1
        if not data[previous:top].lstrip().startswith(b"//"):
            break
        top = previous
    for line in data[top:line_start].splitlines(keepends=True):
        spans.append((top + line.index(b"//") + 2, top + len(line)))
        top += len(line)
    spans += comments_within(data, start, end)
    found = []
    word = re.compile(rb"(?<![A-Za-z0-9_])" + re.escape(name.encode()) + rb"(?![A-Za-z0-9_])")
    for a, b in spans:
        for m in word.finditer(data, a, b):
            before = data[a:m.start()].rstrip()
            if not before or before.endswith((b".", b":", b";", b"!", b"?")):
                continue
            found.append(m.start())
    return found


def comments_within(data, start, end):
    """The text of each // and /* */ comment in data[start:end], string and character literals skipped."""
    spans = []
    i = start
    while i < end:
        c = data[i:i + 1]
        if c in (b'"', b"'"):
            j = i + 1
            while j < end and data[j:j + 1] != c:
                j += 2 if data[j:j + 1] == b"\\" else 1
            i = j + 1
        elif data.startswith(b"//", i):
            j = data.find(b"\n", i)
            j = end if j < 0 or j > end else j
            spans.append((i + 2, j))
            i = j
        elif data.startswith(b"/*", i):
            j = data.find(b"*/", i + 2)
            j = end if j < 0 or j > end else j
            spans.append((i + 2, j))
            i = j + 2
        else:
            i += 1
    return spans


def line_of(key):
    with open(key[0], "rb") as f:
        return f.read(key[1]).count(b"\n") + 1


def print_counts(params, kept):
    per_header = collections.defaultdict(lambda: [0, 0, 0])
    for key, p in params.items():
        if not p["header"]:
            continue
        if is_pascal(p["name"]):
            per_header[key[0]][0] += 1
            per_header[key[0]][2] += kept.get(p["name"]) == p["name"]
        elif is_camel(p["name"]):
            per_header[key[0]][1] += 1
    pascal = sum(v[0] for v in per_header.values())
    camel = sum(v[1] for v in per_header.values())
    mixed = sorted(os.path.relpath(h, TOP) for h, v in per_header.items() if v[0] and v[1])
    print("header parameters: %d PascalCase (%d of them kept names), %d camelCase; %d headers both" % (
        pascal, sum(v[2] for v in per_header.values()), camel, len(mixed)))
    print("headers both, not counting the kept names: %d" % sum(1 for v in per_header.values()
                                                                if v[0] > v[2] and v[1]))
    for h in mixed:
        print("  both: " + h)


if __name__ == "__main__":
    main()
