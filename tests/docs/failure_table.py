# SPDX-License-Identifier: Apache-2.0
"""The failure table of the probe's manual ("When something is wrong"), read
so that tests can hold what the probe prints against it: each row's first cell
gives the failure line's words, with example numbers and "..." where the line
goes on. A printed reason is documented when some row's words, its numbers
taken for any numbers, match it."""

import os
import re

MANUAL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "probe.md")
NUMBER = re.compile(r"\d+(?:\.\d+)?")


def rows(manual=MANUAL):
    """(words, cause) of each row, the words as the first cell quotes them."""
    with open(manual, encoding="utf-8") as source:
        text = source.read()
    section = text.split("\n## When something is wrong\n", 1)[1].split("\n## ", 1)[0]
    found = []
    for line in section.splitlines():
        cells = [cell.strip() for cell in line.split("|")[1:-1]]
        if len(cells) < 2 or not cells[0].startswith("`"):
            continue
        quoted = re.findall(r"``(.+?)``|`([^`]+)`", cells[0])
        for double, single in quoted:
            found.append(((double or single).strip(), cells[1]))
    return found


def pattern(words):
    """A row's words as a pattern: any number for each number, anything for "..."."""
    parts = []
    for piece in re.split(r"(\.\.\.|\d+(?:\.\d+)?)", words):
        if piece == "...":
            parts.append(".*")
        elif NUMBER.fullmatch(piece):
            parts.append(NUMBER.pattern)
        else:
            parts.append(re.escape(piece))
    return re.compile("".join(parts))


def documented(reason, cause, manual=MANUAL):
    """Whether a row of `cause` quotes the words of `reason` (a failure line's
    reason, the request it was about left out)."""
    return any(row_cause == cause and pattern(words).search(reason) for words, row_cause in rows(manual))
