#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The probe's manual and its --help name the same options and exit codes.

Both sides are parsed, nothing is listed here, so options added to the probe
are covered as they come:
- every option --help names must appear in the manual as `--name...`;
- every option the manual documents (the first cell of a table row) or uses in
  an example (a code-block line that runs the probe or scripts/run.sh) must be
  one --help names;
- the manual's table of exit codes holds the codes --help lists, no more and
  no fewer (scripts key on them);
- the man page's short list of failures names the causes of the manual's
  failure table (which other tests hold against what the probe prints), no
  more and no fewer, and its examples use only options --help names.

Usage: check_probe_manual.py PROBE MANUAL
"""

import os
import re
import subprocess
import sys
import unittest

import failure_table

OPTION = re.compile(r"(?<![\w-])--[a-z][a-z0-9]*(?:-[a-z0-9]+)*")
# What runs the probe in an example: the binary, or the main command that passes
# its arguments on.
PROBE_COMMAND = re.compile(r"qrm710-probe\b|scripts/run\.sh\b")

PROBE = None
MANUAL = None
# What help2man makes the man page of, besides --help.
MAN_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "qrm710-probe.h2m.in")


def help_options(help_text):
    return set(OPTION.findall(help_text))


def manual_options(manual_text):
    """(options the manual writes in backticks anywhere, options it documents or uses)"""
    quoted = set()
    for span in re.findall(r"`([^`\n]+)`", manual_text):
        quoted.update(OPTION.findall(span))
    used = {}
    in_code = False
    for number, line in enumerate(manual_text.splitlines(), 1):
        if line.lstrip().startswith("```"):
            in_code = not in_code
            continue
        if in_code:
            command = line.split(" #")[0]
            match = PROBE_COMMAND.search(command)
            # Only what follows the probe's name is the probe's: a line may
            # start with another program's options (cmake --build ... && ...).
            found = OPTION.findall(command[match.end() :]) if match else []
        elif line.startswith("|"):
            cells = line.split("|")
            found = OPTION.findall(cells[1]) if len(cells) > 2 and cells[1].strip().startswith("`--") else []
        else:
            found = []
        for option in found:
            used.setdefault(option, number)
    return quoted, used


def help_exit_codes(help_text):
    """The codes of the "Exit codes:" list at the end of --help."""
    _, _, listed = help_text.partition("\nExit codes:\n")
    return {int(code) for code in re.findall(r"^ +(\d+) +\S", listed, re.M)}


def manual_exit_codes(manual_text):
    """The first cells of the table under the manual's "## Exit codes"."""
    _, _, section = manual_text.partition("\n## Exit codes\n")
    section = section.split("\n## ", 1)[0]
    return {int(code) for code in re.findall(r"^\| *(\d+) *\|", section, re.M)}


def man_section(source, name):
    """The text of the help2man include file's [NAME] section."""
    _, _, section = ("\n" + source).partition(f"\n[{name}]\n")
    return section.split("\n[", 1)[0]


def man_failures(source):
    """The causes the man page lists under "When something is wrong": each
    `.B` line of the section, roff's escapes undone."""
    section = man_section(source, "WHEN SOMETHING IS WRONG")
    return {line[3:].replace("\\-", "-").strip() for line in section.splitlines() if line.startswith(".B ")}


def man_example_options(source):
    """The options of the man page's example command lines (the lines under
    .IP that run the probe)."""
    found = set()
    for line in man_section(source, "EXAMPLES").replace("\\-", "-").splitlines():
        match = PROBE_COMMAND.search(line)
        if match:
            found.update(OPTION.findall(line[match.end() :]))
    return found


def table_causes(manual):
    """The causes of the manual's failure table, without what a cell adds in
    brackets ("line down (exit 5 before any round)")."""
    causes = {cause.split(" (")[0].strip() for _, cause in failure_table.rows(manual)}
    return {cause for cause in causes if cause and not cause.startswith("(")}


class Parsing(unittest.TestCase):
    """The parser itself, on small texts, so a pass below means something."""

    def test_options_are_found_where_they_are_documented_or_used(self):
        manual = "\n".join(
            [
                "| `--rounds N` | rounds; `--json` prints JSON | `0` |",
                "| Code | Meaning |",
                "Prose with `--interval MS` and a bare --ignored.",
                "```sh",
                "cmake --build --preset run && build/run/probe/qrm710-probe --tcp host:502 --slave 1",
                "scripts/run.sh --sim-fault drop   # a comment may say --anything",
                "valgrind --tool=callgrind build/x",
                "```",
                "| `--a-b-c` | x |",
            ]
        )
        quoted, used = manual_options(manual)
        self.assertEqual(quoted, {"--rounds", "--json", "--interval", "--a-b-c"})
        self.assertEqual(
            set(used),
            {"--rounds", "--tcp", "--slave", "--sim-fault", "--a-b-c"},
        )
        self.assertEqual(help_options("  --data-bits N   bits\n  -h, --help\n  x--y --Z"), {"--data-bits", "--help"})

    def test_exit_codes_are_read_from_their_own_lists_only(self):
        help_text = "Options:\n  --rounds N  3 rounds\n\nExit codes:\n  0  done\n  9  some meters\n"
        self.assertEqual(help_exit_codes(help_text), {0, 9})
        manual = "| 5 | not here |\n## Exit codes\n\n| Code | Meaning |\n|---|---|\n| 0 | done |\n| 12 | x |\n## Next\n| 7 | no |"
        self.assertEqual(manual_exit_codes(manual), {0, 12})

    def test_the_man_pages_failures_and_examples_are_read_from_their_sections(self):
        source = "\n".join(
            [
                "[EXAMPLES]",
                ".IP",
                "qrm710-probe \\-\\-rtu /dev/ttyS1 \\-\\-scan",
                "Prose naming \\-\\-nothing.",
                "[WHEN SOMETHING IS WRONG]",
                ".TP",
                ".B not Modbus TCP",
                "text with \\fB\\-\\-scan\\fR",
                ".B line down",
                "[WIRESHARK]",
                ".B not a cause",
            ]
        )
        self.assertEqual(man_failures(source), {"not Modbus TCP", "line down"})
        self.assertEqual(man_example_options(source), {"--rtu", "--scan"})


class ManualAndHelp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        run = subprocess.run([PROBE, "--help"], capture_output=True, text=True, timeout=60, check=False)
        cls.help_text = run.stdout
        cls.help_code = run.returncode
        with open(MANUAL, encoding="utf-8") as source:
            cls.quoted, cls.used = manual_options(source.read())
        # --help need not name itself: that it printed the help shows it is there.
        cls.offered = help_options(cls.help_text) | {"--help"}

    def test_help_runs_and_names_options(self):
        self.assertEqual(self.help_code, 0, self.help_text)
        self.assertGreater(len(self.offered), 1, self.help_text)

    def test_every_option_of_help_is_in_the_manual(self):
        missing = sorted(self.offered - self.quoted)
        self.assertEqual(missing, [], f"options in --help that {MANUAL} does not document")

    def test_the_manual_lists_the_exit_codes_of_help(self):
        with open(MANUAL, encoding="utf-8") as source:
            documented = manual_exit_codes(source.read())
        listed = help_exit_codes(self.help_text)
        self.assertIn(0, listed, self.help_text)
        self.assertEqual(documented, listed, f"exit codes of {MANUAL} against those --help lists")

    def test_every_option_the_manual_documents_or_uses_is_in_help(self):
        unknown = {option: line for option, line in self.used.items() if option not in self.offered}
        self.assertEqual(unknown, {}, f"options of {MANUAL} (option: line) that --help does not name")


class ManPageAndManual(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(MAN_SOURCE, encoding="utf-8") as source:
            cls.source = source.read()

    def test_the_man_page_lists_the_causes_of_the_manuals_failure_table(self):
        listed = table_causes(MANUAL)
        self.assertIn("silent", listed)
        self.assertEqual(man_failures(self.source), listed, f"{MAN_SOURCE} against the failure table of {MANUAL}")

    def test_the_man_pages_examples_use_options_help_names(self):
        run = subprocess.run([PROBE, "--help"], capture_output=True, text=True, timeout=60, check=False)
        used = man_example_options(self.source)
        self.assertIn("--scan", used)
        self.assertEqual(sorted(used - help_options(run.stdout)), [], f"options of {MAN_SOURCE}'s examples")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    PROBE, MANUAL = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
