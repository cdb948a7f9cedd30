#!/usr/bin/env python3
"""Checks the layering of the libraries under src/lib (see CONTRIBUTING.md).

Reads each library's link dependencies from its CMakeLists.txt (the DEPS of
yxd_library and any target_link_libraries of the library), the libraries
its files include ("<library>/..."), and the layer table of README.md
(Layout: one row per layer, its folders, and what they may use), then fails
when
  - a folder under src/lib has no row in the table, or a row names a folder
    that is not there,
  - a library links or includes one of a higher layer, or one of its own
    layer that its row does not allow ("libraid also libconf"),
  - the link graph or the include graph has a cycle (each cycle is printed,
    e.g. "link cycle: libnet -> libssl -> libnet"), or
  - libpal, the bottom layer, links or includes another library of ours, or
  - a source (src, tests, bench) includes a system header that some point
    releases of the C library ship without C++ linkage (SHUNNED_HEADERS),
    or the code or a benchmark includes one that only the tests may use as
    a reference (TESTS_ONLY_HEADERS).
Usage: check-layers.py [source root]; exit status 1 when a check fails."""
import os
import re
import sys

BOTTOM = "libpal"

# System headers whose declarations lack C++ linkage in some C library
# releases we build on: a C++ call through them fails to link there. Each
# names what to use instead.
SHUNNED_HEADERS = {
    "sys/pidfd.h": "os_pidfd_open and os_pidfd_send_signal of libpal/os/posix/os_pid.h",
}

# System headers only the tests include, as the reference they compare with:
# the C library's matcher takes exponential time or memory on some patterns.
TESTS_ONLY_HEADERS = {
    "regex.h": "pl_regex of libpal/regex/pl_regex.h, linear in pattern and text",
}


def strip_cmake_comments(text):
    return "\n".join(line.split("#", 1)[0] for line in text.splitlines())


def cmake_calls(text, command):
    """Argument lists of every call of command (arguments split on blanks)."""
    out = []
    for m in re.finditer(r"\b%s\s*\(" % re.escape(command), text):
        depth, i = 1, m.end()
        while i < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        out.append(text[m.end():i - 1].split())
    return out


def link_deps(libdir, lib, libs):
    path = os.path.join(libdir, lib, "CMakeLists.txt")
    if not os.path.exists(path):
        return set()
    text = strip_cmake_comments(open(path).read())
    deps = set()
    for args in cmake_calls(text, "yxd_library"):
        if not args or args[0] != lib:
            continue
        key = None
        for a in args[1:]:
            if a in ("TAG", "DEPS", "SYSLIBS", "HOOKS"):
                key = a
            elif key == "DEPS":
                deps.add(a)
    for args in cmake_calls(text, "target_link_libraries"):
        if args and args[0] == lib:
            deps.update(a for a in args[1:] if a in libs)
    return {d for d in deps if d in libs and d != lib}


def include_deps(libdir, lib, libs):
    pat = re.compile(r'^\s*#\s*include\s*[<"]([A-Za-z0-9_]+)/', re.M)
    deps = set()
    for dp, _, fs in os.walk(os.path.join(libdir, lib)):
        for f in fs:
            if not f.endswith((".h", ".hpp", ".cpp", ".cc", ".c")):
                continue
            with open(os.path.join(dp, f), errors="replace") as fh:
                for m in pat.finditer(fh.read()):
                    if m.group(1) in libs and m.group(1) != lib:
                        deps.add(m.group(1))
    return deps


def shunned_includes(root):
    """One line for every include of a SHUNNED_HEADERS entry in a C++ file,
    and of a TESTS_ONLY_HEADERS entry outside tests."""
    pat = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)
    out = []
    for top in ("src", "tests", "bench"):
        for dp, dirs, fs in os.walk(os.path.join(root, top)):
            dirs[:] = sorted(d for d in dirs if d != "compat")
            for f in sorted(fs):
                if not f.endswith((".h", ".hpp", ".cpp", ".cc")):
                    continue
                path = os.path.join(dp, f)
                with open(path, errors="replace") as fh:
                    for m in pat.finditer(fh.read()):
                        use = SHUNNED_HEADERS.get(m.group(1))
                        if top != "tests" and not use:
                            use = TESTS_ONLY_HEADERS.get(m.group(1))
                        if use:
                            out.append("%s includes <%s>: use %s" % (
                                os.path.relpath(path, root), m.group(1), use))
    return out


def readme_layers(root):
    """{library: (layer, set of same-layer libraries it may use, highest
    lower layer it may use)} from README.md's Layout table."""
    path = os.path.join(root, "README.md")
    rows = {}
    in_table = False
    for line in open(path, encoding="utf-8"):
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if line.startswith("| layer | folder |"):
            in_table = True
            continue
        if not in_table:
            continue
        if not line.startswith("|"):
            break
        if len(cells) < 4 or not cells[0].isdigit():
            continue
        layer = int(cells[0])
        folders = re.findall(r"`src/lib/([A-Za-z0-9_]+)/`", cells[1])
        may = cells[3]
        if "every library" in may:
            below = layer - 1
        else:
            m = re.search(r"layers? (\d+)(?:-(\d+))?", may)
            below = int(m.group(2) or m.group(1)) if m else 0
        also = {}
        paren = re.search(r"\((.*)\)", may)
        if paren:
            for clause in paren.group(1).split(", "):
                m = re.match(r"(\S+) also (.+)$", clause.strip())
                if m:
                    also[m.group(1)] = set(re.split(r", | and ", m.group(2).strip()))
        for f in folders:
            rows[f] = (layer, also.get(f, set()), below)
    return rows


def layer_failures(rows, libs, graphs):
    out = []
    for lib in libs:
        if lib not in rows:
            out.append("%s has no row in README.md's layer table" % lib)
    for lib in sorted(set(rows) - set(libs)):
        out.append("README.md's layer table names %s, which is not under src/lib" % lib)
    for kind, graph in graphs.items():
        verb = "links" if kind == "link" else "includes"
        for lib in libs:
            if lib not in rows:
                continue
            layer, also, below = rows[lib]
            for dep in sorted(graph[lib]):
                if dep not in rows:
                    continue
                dlayer = rows[dep][0]
                if dlayer <= below or (dlayer == layer and dep in also):
                    continue
                out.append("%s (layer %d) %s %s (layer %d)" % (lib, layer, verb, dep, dlayer))
    return out


def cycles(graph):
    """One concrete cycle for each strongly connected group of libraries."""
    index, low, stack, on, groups = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = set()
            while True:
                w = stack.pop()
                on.discard(w)
                group.add(w)
                if w == v:
                    break
            if len(group) > 1:
                groups.append(group)

    for v in sorted(graph):
        if v not in index:
            visit(v)
    found = []
    for group in groups:
        start = min(group)
        # breadth-first inside the group: the shortest way back to start
        prev, queue = {start: None}, [start]
        end = None
        while queue and end is None:
            v = queue.pop(0)
            for w in sorted(graph[v] & group):
                if w == start:
                    end = v
                    break
                if w not in prev:
                    prev[w] = v
                    queue.append(w)
        path = [start]
        while end is not None and end != start:
            path.insert(1, end)
            end = prev[end]
        found.append(path + [start])
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    libdir = os.path.join(root, "src", "lib")
    libs = sorted(d for d in os.listdir(libdir) if os.path.isdir(os.path.join(libdir, d)))
    graphs = {
        "link": {l: link_deps(libdir, l, libs) for l in libs},
        "include": {l: include_deps(libdir, l, libs) for l in libs},
    }
    failures = layer_failures(readme_layers(root), libs, graphs)
    for kind, graph in graphs.items():
        for cyc in cycles(graph):
            failures.append("%s cycle: %s" % (kind, " -> ".join(cyc)))
        if BOTTOM in graph and graph[BOTTOM]:
            failures.append("%s: %s is the bottom layer but %s %s" % (
                kind, BOTTOM, "links" if kind == "link" else "includes",
                " ".join(sorted(graph[BOTTOM]))))
    shunned = shunned_includes(root)
    for f in shunned:
        print("headers: " + f, file=sys.stderr)
    for f in failures:
        print("layers: " + f, file=sys.stderr)
    if failures:
        print("layers: a library may use only libraries below it; where a lower one needs "
              "an upper one it declares a hook table (CONTRIBUTING.md)", file=sys.stderr)
    if failures or shunned:
        return 1
    print("layers: %d libraries, each within its layer, no cycle; no shunned system header"
          % len(libs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
