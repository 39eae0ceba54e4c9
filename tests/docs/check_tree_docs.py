#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The docs' copies of the register map, and the files the contributors' guide
names, against the tree.

- README's key tables hold every key of the map once, and no other key;
- the probe manual lists the CSV columns as the map's ids, in its order;
- every file docs/contributing.md names exists: a path from the root, or, in
  the layout table, a file of its row's folder.

Nothing is listed here: the map is tests/data/register_map.tsv, read through
tests/support/register_oracle.py, so a member added there is checked at once.

Usage: check_tree_docs.py TREE
"""

import os
import re
import sys
import unittest

TREE = None
register_oracle = None

CJK = re.compile(r"[\u4e00-\u9fff]")
# A file a doc names in backticks: a name with an extension, no wildcard.
FILE = re.compile(r"^[\w./-]+\.(?:cpp|h|py|cmake|txt|map|sh|tsv|in|md|json|hex|dict)$")


def read(relative):
    with open(os.path.join(TREE, relative), encoding="utf-8") as source:
        return source.read()


def table_rows(text):
    """The cells of every table row, header and rule lines left out."""
    rows = []
    for line in text.splitlines():
        if not line.startswith("|") or re.match(r"^\|[-| ]+\|$", line):
            continue
        rows.append([cell.strip() for cell in line.strip("|").split("|")])
    return rows


def section(text, heading):
    start = text.index(heading)
    following = re.search(r"^#{1,3} ", text[start + len(heading) :], re.M)
    return text[start : start + len(heading) + following.start()] if following else text[start:]


class KeyTables(unittest.TestCase):
    def test_readme_names_every_key_once(self):
        found = []
        for row in table_rows(read("README.md")):
            for cell in row:
                # "平均相电压 (average)": the key, then a gloss.
                key = re.sub(r"\s*\([^)]*\)$", "", cell)
                if CJK.search(key):
                    found.append(key)
        keys = register_oracle.KEYS
        self.assertEqual(sorted(set(found) - set(keys)), [], "README's key tables: keys the map lacks")
        self.assertEqual([k for k in keys if found.count(k) != 1], [], "README's key tables: keys not there once")

    def test_probe_manual_lists_the_csv_columns_in_the_maps_order(self):
        columns = section(read("docs/probe.md"), "### The CSV log")
        listed = columns[columns.index("under its stable id:") :]
        listed = listed[: listed.index("\n- ")]
        ids = re.findall(r"`([a-z0-9_]+)`", listed)
        expected = [row.id for row in register_oracle.REGISTERS] + [register_oracle.UPDATE_TIME.id]
        self.assertEqual(ids, expected)


class ContributorsGuide(unittest.TestCase):
    def test_every_file_it_names_exists(self):
        text = read("docs/contributing.md")
        layout = section(text, "## Layout")
        missing = []
        for row in table_rows(layout):
            folders = re.findall(r"`([\w./-]+/)`", row[0])
            for name in re.findall(r"`([^`\s]+)`", " ".join(row[1:])):
                # "`e2e/` (..., `bad_meter.py`)": a subfolder named in the row
                # holds the files after it.
                if name.endswith("/"):
                    folders += [os.path.join(folder, name) for folder in folders]
                if not FILE.match(name):
                    continue
                places = [name] + [os.path.join(folder, name) for folder in folders]
                if not any(os.path.exists(os.path.join(TREE, place)) for place in places):
                    missing.append(f"{row[0]}: {name}")
        rest = text.replace(layout, "")
        for name in re.findall(r"`([^`\s]+)`", rest):
            if FILE.match(name) and "/" in name and not os.path.exists(os.path.join(TREE, name)):
                missing.append(name)
        self.assertEqual(missing, [], "docs/contributing.md names files the tree lacks")


if __name__ == "__main__":
    TREE = sys.argv.pop(1)
    sys.path.insert(0, os.path.join(TREE, "tests", "support"))
    import register_oracle  # noqa: E402

    unittest.main()
