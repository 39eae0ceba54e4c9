#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""No circle in a folder's include graph: a source file and its header are
one node (x.cpp stands for x.h), and an edge runs to every header of the
folder it includes by its path from the tree's root. A circle means files
that can only change together; a folder is meant to be read from the bottom
up. Each class's members are defined in the source file of its own header.
Usage: check_source_graph.py ROOT FOLDER..."""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
# A member defined at the start of a line: "Outcome Probe::run() {".
MEMBER = re.compile(r"^[A-Za-z_][^(;]*?\b([A-Z]\w*)::~?\w+\s*\(")


def graph(root, top):
    edges = {}
    for folder, dirs, files in os.walk(os.path.join(root, top)):
        dirs[:] = [d for d in dirs if not d.startswith(".") and d != "build"]
        for name in files:
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.relpath(os.path.join(folder, name), root)
            node = path[:-4] + ".h" if path.endswith(".cpp") else path
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
                for line in source:
                    match = INCLUDE.match(line)
                    target = match.group(1) if match else ""
                    if target.startswith(top + "/") and target != node:
                        edges.setdefault(node, set()).add(target)
    return edges


def circles(edges):
    found, state = [], {}

    def visit(node, path):
        state[node] = "open"
        path.append(node)
        for target in sorted(edges.get(node, ())):
            if state.get(target) == "open":
                found.append(path[path.index(target):] + [target])
            elif target not in state:
                visit(target, path)
        path.pop()
        state[node] = "done"

    for node in sorted(edges):
        if node not in state:
            visit(node, [])
    return found


def strays(root, top):
    """Members defined in a source file whose header does not declare their
    class: one class spread over the files of others hides the circle the
    include lines do not show."""
    found = []
    for folder, dirs, files in os.walk(os.path.join(root, top)):
        for name in sorted(files):
            if not name.endswith(".cpp"):
                continue
            source = os.path.join(folder, name)
            header = source[:-4] + ".h"
            declared = open(header, encoding="utf-8").read() if os.path.exists(header) else ""
            with open(source, encoding="utf-8") as lines:
                for number, line in enumerate(lines, 1):
                    match = MEMBER.match(line)
                    if match and not re.search(r"\b(class|struct)\s+" + match.group(1) + r"\b", declared):
                        found.append(f"{os.path.relpath(source, root)}:{number}: a member of {match.group(1)},"
                                     " which its header does not declare")
    return found


def main():
    root, folders = sys.argv[1], sys.argv[2:]
    found = [circle for top in folders for circle in circles(graph(root, top.rstrip("/")))]
    for circle in found:
        print("include circle: " + " -> ".join(circle))
    stray = [line for top in folders for line in strays(root, top.rstrip("/"))]
    for line in stray:
        print(line)
    return 1 if found or stray else 0


if __name__ == "__main__":
    sys.exit(main())
