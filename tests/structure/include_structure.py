#!/usr/bin/env python3
"""The include structure of src/: which library and engine module includes
which, drawn from the #include lines.

Prints one line per arrow, "from -> to  (count)", libraries first, then the
engine's modules, and fails (exit status 1) on any arrow that points up:
  libraries:       shell -> service -> engine, cli -> engine
  engine modules:  base < weights < audio < speech < loudness < chains < separation
                   < runtime < the facade (quorlen.h), which no module
                   includes.
It also lists the files (of src/, tests/, bench/ and fuzz/) that include a
LibTorch header themselves (at most MAX_LIBTORCH_FILES of them), and checks
that the HTTP library reaches no file of src/ outside the service's HTTP
adapter (HTTP_ADAPTER), whether included directly or through a header.
usage: include_structure.py [SRC_DIR]   (default: the src/ beside tests/)
"""
import collections
import os
import re
import sys

LIBRARY_RANK = {"engine": 0, "service": 1, "cli": 1, "shell": 2}
LIBRARY_MAY_USE = {"engine": {"engine"}, "service": {"engine", "service"}, "cli": {"engine", "cli"},
                   "shell": {"engine", "service", "shell"}}
MODULE_ORDER = ["base", "weights", "audio", "speech", "loudness", "chains", "separation", "runtime", "facade"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
LIBTORCH = re.compile(r'^\s*#\s*include\s+<(torch|ATen|c10|caffe2)/')
MAX_LIBTORCH_FILES = 4
HTTPLIB = re.compile(r'^\s*#\s*include\s+<httplib\.h>')
# The adapter between cpp-httplib and the service's own request and answer
# types: routing and the guard, the connection layer, the body readers.
HTTP_ADAPTER = {"service/http_server.cpp", "service/http_connection.h", "service/http_connection.cpp",
                "service/http_body.h", "service/http_body.cpp"}


def unit(path):
    """(library, module) of a path under src/; module only for the engine."""
    parts = path.split("/")
    if parts[0] != "engine":
        return parts[0], None
    if len(parts) == 2:
        return "engine", "facade"
    return "engine", parts[1]


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..", "src")
    src = os.path.normpath(src)
    arrows = collections.Counter()
    wrong = []
    libtorch = set()
    httplib_direct = set()
    includes = collections.defaultdict(set)
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.relpath(os.path.join(root, name), src)
            with open(os.path.join(root, name), encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    if LIBTORCH.match(line):
                        libtorch.add(path)
                    if HTTPLIB.match(line):
                        httplib_direct.add(path)
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = m.group(1)
                    if not os.path.isfile(os.path.join(src, target)):
                        continue  # not a header of src/ (generated or a test's own)
                    includes[path].add(target)
                    (lib_a, mod_a), (lib_b, mod_b) = unit(path), unit(target)
                    where = f"{path}:{number}: {target}"
                    if lib_b not in LIBRARY_MAY_USE[lib_a]:
                        wrong.append(f"{where} ({lib_a} may not include {lib_b})")
                    if lib_a != lib_b:
                        arrows[(lib_a, lib_b)] += 1
                        continue
                    if lib_a != "engine":
                        continue
                    if mod_b == "facade" and path != "engine/quorlen.cpp":
                        wrong.append(f"{where} (only the facade's own source includes the facade)")
                    if MODULE_ORDER.index(mod_b) > MODULE_ORDER.index(mod_a):
                        wrong.append(f"{where} (engine/{mod_a} may not include engine/{mod_b})")
                    if mod_a != mod_b:
                        arrows[(f"engine/{mod_a}", f"engine/{mod_b}")] += 1

    def rank(arrow):
        a, b = arrow
        if "/" in a:
            return (1, -MODULE_ORDER.index(a.split("/")[1]), -MODULE_ORDER.index(b.split("/")[1]))
        return (0, -LIBRARY_RANK[a], a, -LIBRARY_RANK[b])

    print("libraries, then engine modules (file includes across the arrow):")
    for arrow in sorted(arrows, key=rank):
        print(f"  {arrow[0]:18} -> {arrow[1]:18} ({arrows[arrow]})")
    # LibTorch in the tests, benches and fuzz targets too.
    top = os.path.dirname(src)
    for tree in ("tests", "bench", "fuzz"):
        for root, dirs, files in os.walk(os.path.join(top, tree)):
            dirs[:] = [d for d in dirs if d != "node_modules"]
            for name in files:
                if name.endswith((".h", ".cpp")):
                    with open(os.path.join(root, name), encoding="utf-8") as f:
                        if any(LIBTORCH.match(line) for line in f):
                            libtorch.add(os.path.relpath(os.path.join(root, name), top))
    print(f"LibTorch headers included by {len(libtorch)} file(s): " + ", ".join(sorted(libtorch)))
    if len(libtorch) > MAX_LIBTORCH_FILES:
        wrong.append(f"LibTorch headers in {len(libtorch)} files (at most {MAX_LIBTORCH_FILES})")
    # Every file that the HTTP library reaches, through any chain of includes.
    reached = set(httplib_direct)
    grown = True
    while grown:
        more = {path for path, targets in includes.items() if path not in reached and targets & reached}
        reached |= more
        grown = bool(more)
    print("the HTTP library reaches: " + ", ".join(sorted(reached)))
    for path in sorted(reached - HTTP_ADAPTER):
        wrong.append(f"{path} (the HTTP library is for the service's HTTP adapter only)")
    if wrong:
        print(f"{len(wrong)} include(s) against the rules:")
        for w in wrong:
            print("  " + w)
        return 1
    print("every arrow points down; no engine module includes engine/quorlen.h; the HTTP library stays in its adapter")
    return 0


if __name__ == "__main__":
    sys.exit(main())
