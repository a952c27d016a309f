#!/usr/bin/env python3
"""Lists, for each folder of src/, the other folders of src/ its sources include, then every
include cycle between folders. Exits 1 when there is a cycle, so it can serve as a check once the
folders form a stack.

Usage: scripts/folder-includes.py [--tests] [--files] [--leave-out PATH ...]
  --tests      count the *_test.cpp files too (left out by default: a test may reach any layer)
  --files      name, for each folder-to-folder edge, the files that make it
  --leave-out  paths below the repository (files or folders) not counted, to see what a move of
               them out of src/ would leave, e.g. --leave-out src/utils/app_state.cpp
"""

import argparse
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
TOP = "(top)"  # the files directly in src/ (main.cpp, bootstrap.cpp)


def folder_of(path: Path) -> str:
    rel = path.relative_to(SRC)
    return rel.parts[0] if len(rel.parts) > 1 else TOP


def include_graph(with_tests: bool, left_out):
    folders = {p.name for p in SRC.iterdir() if p.is_dir()}
    edges = {}  # folder -> {included folder -> [files]}
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".cpp", ".h") or not path.is_file():
            continue
        if not with_tests and path.name.endswith("_test.cpp"):
            continue
        if any(path == p or p in path.parents for p in left_out):
            continue
        source = folder_of(path)
        edges.setdefault(source, {})
        for target in INCLUDE.findall(path.read_text(errors="replace")):
            first = target.split("/", 1)[0]
            if "/" not in target or first not in folders or first == source:
                continue
            edges[source].setdefault(first, []).append(str(path.relative_to(ROOT)))
    return edges


def elementary_cycles(edges):
    """Every cycle once, each started at its smallest folder name."""
    found = []
    nodes = sorted(edges)

    def walk(start, node, trail):
        for nxt in sorted(edges.get(node, {})):
            if nxt == start:
                found.append(trail + [start])
            elif nxt > start and nxt not in trail:
                walk(start, nxt, trail + [nxt])

    for start in nodes:
        walk(start, start, [start])
    return found


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tests", action="store_true")
    parser.add_argument("--files", action="store_true")
    parser.add_argument("--leave-out", nargs="*", default=[])
    args = parser.parse_args()

    left_out = [(ROOT / p).resolve() for p in args.leave_out]
    edges = include_graph(args.tests, left_out)
    print("Folders of src/ and the folders they include:")
    for folder in sorted(edges):
        targets = sorted(edges[folder])
        print(f"  {folder:12} -> {', '.join(targets) if targets else '(none)'}")
        if args.files:
            for target in targets:
                for f in sorted(set(edges[folder][target])):
                    print(f"      {target:12} from {f}")

    cycles = elementary_cycles(edges)
    print(f"\nInclude cycles between folders: {len(cycles)}")
    for cycle in cycles:
        print("  " + " -> ".join(cycle))
    return 1 if cycles else 0


if __name__ == "__main__":
    sys.exit(main())
