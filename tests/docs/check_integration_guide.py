#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The integration guide names what the plug-in's sources define.

Everything is read from the sources, nothing is listed here, so what is added
there is covered as it comes:
- every host function of tests/host_imports.txt is named in the guide, in
  backticks (a type info as "typeinfo for CLASS");
- every control code of meter/qrm710_codes.h has a row of the guide's
  control-code table with its number and its name; every command status and
  every Get_Value message is named, and the age after which data is stale;
- the guide's record table gives each field the offset meter/qrm710_data.h
  asserts, and the record's size;
- the guide's slot table lists the virtual operations in the order
  host/kvx_device.h declares them (the destructor taking two slots), then the
  record device's own (device/uni_data_device.h).

Usage: check_integration_guide.py SOURCE_DIR
"""

import os
import re
import sys
import unittest

SOURCE = None


def read(relative):
    with open(os.path.join(SOURCE, relative), encoding="utf-8") as source:
        return source.read()


def imported_names(imports_text):
    """What the guide must name for each import: "Class::function" (or a free
    function's name), or "typeinfo for Class"."""
    names = []
    for line in imports_text.splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        demangled = line.split(None, 1)[1].strip()
        names.append(demangled if demangled.startswith("typeinfo for ") else demangled.split("(", 1)[0])
    return names


def named_in(guide, name):
    if name.startswith("typeinfo for "):
        return f"`{name}`" in guide
    return re.search(r"`" + re.escape(name) + r"[`(]", guide) is not None


def enumerators(header, enum):
    """(name, value) of `enum NAME ... { ... };` in declaration order."""
    body = re.search(r"enum\s+" + enum + r"\b[^{]*\{(.*?)\};", header, re.S).group(1)
    body = re.sub(r"//[^\n]*", "", body)
    return [(name, int(value)) for name, value in re.findall(r"(\w+)\s*=\s*(-?\d+)", body)]


def text_constants(header):
    """Values of `constexpr const char* NAME = "...";`."""
    return dict(re.findall(r'constexpr\s+const\s+char\s*\*\s*(\w+)\s*=\s*"([^"]*)"', header))


def int_constant(header, name):
    return int(re.search(r"constexpr\s+int\s+" + name + r"\s*=\s*(\d+)", header).group(1))


def table_rows(guide, heading):
    """The cells of every table row in the section under `heading` (a line
    starting with "## " and holding it)."""
    lines = guide.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("## ") and heading in line)
    rows = []
    for line in lines[start + 1 :]:
        if line.startswith("## "):
            break
        if line.startswith("|") and not re.match(r"^\|[-| ]+\|$", line):
            rows.append([cell.strip() for cell in line.strip().strip("|").split("|")])
    return rows


def record_offsets(data_header):
    """field: offset, from the record's static_asserts (calendar fields by
    their own names), and the asserted size."""
    offsets = {}
    for outer, inner, value in re.findall(
        r"offsetof\(QRM710_Data_t,\s*(\w+)\)(?:\s*\+\s*offsetof\(ttime,\s*(\w+)\))?\s*==\s*(\d+)", data_header
    ):
        offsets[inner or outer] = int(value)
    size = int(re.search(r"sizeof\(QRM710_Data_t\)\s*==\s*(\d+)", data_header).group(1))
    return offsets, size


def declared_slots(host_header, device_header):
    """Operation names in slot order. Only a declaration with `virtual` opens a
    slot (an override fills its base's); a destructor opens two (complete and
    deleting), named "destructor"."""
    slots = []
    for text in (host_header, device_header):
        for match in re.finditer(r"\bvirtual\s+[^;{(]*?(~?\w+)\s*\(", text):
            name = match.group(1)
            slots += ["destructor"] * 2 if name.startswith("~") else [name]
    return slots


def guide_slots(rows):
    """The guide's slot table as a list of names, a row "8, 9" filling two."""
    slots = {}
    for cells in rows:
        if len(cells) < 2 or not re.match(r"^\d+(, \d+)*$", cells[0]):
            continue
        quoted = re.search(r"`(~?\w+)", cells[1])
        name = "destructor" if cells[1].startswith("destructor") else quoted.group(1) if quoted else cells[1]
        for slot in cells[0].split(", "):
            slots[int(slot)] = name
    return [slots.get(i, "(missing)") for i in range(max(slots) + 1)] if slots else []


class Parsing(unittest.TestCase):
    """The parsers on small texts, so that a pass below means something."""

    def test_imports_are_named_by_their_qualified_names(self):
        text = "# a comment\n\n_ZA  get_ttime(boost::posix_time::ptime)\n_ZB  A::B(int, int)\n_ZTI1A  typeinfo for A\n"
        self.assertEqual(imported_names(text), ["get_ttime", "A::B", "typeinfo for A"])
        self.assertTrue(named_in("see `A::B` and `get_ttime(x)`", "A::B"))
        self.assertTrue(named_in("`get_ttime(x)`", "get_ttime"))
        self.assertFalse(named_in("A::B without backticks, `A::BC`", "A::B"))

    def test_enumerators_and_constants_are_read_in_order(self):
        header = 'enum Control : int {\n  a = 206,  // in: x = 1\n  b = 0,\n};\nenum S { p = -1 };\n'
        self.assertEqual(enumerators(header, "Control"), [("a", 206), ("b", 0)])
        self.assertEqual(enumerators(header, "S"), [("p", -1)])
        self.assertEqual(text_constants('constexpr const char* m = "文";'), {"m": "文"})

    def test_slots_count_virtual_declarations_only(self):
        host = "class A {\n virtual int f(int) const { return 0; }\n virtual ~A();\n void g();\n};\n"
        host += "class B : public A {\n ~B() override;\n int f(int) const override;\n virtual int h() = 0;\n};\n"
        self.assertEqual(declared_slots(host, "virtual void z() {}"), ["f", "destructor", "destructor", "h", "z"])
        rows = [["0", "`f`", "x"], ["1, 2", "destructor (complete)", "y"], ["3", "`h(int)`", "z"], ["Slot", "Op"]]
        self.assertEqual(guide_slots(rows), ["f", "destructor", "destructor", "h"])

    def test_record_offsets_are_read_from_the_asserts(self):
        header = (
            "static_assert(sizeof(QRM710_Data_t) == 9, \"\");\n"
            "static_assert(offsetof(QRM710_Data_t, id) == 0, \"\");\n"
            "static_assert(offsetof(QRM710_Data_t, update_time) + offsetof(ttime, day) == 7, \"\");\n"
        )
        self.assertEqual(record_offsets(header), ({"id": 0, "day": 7}, 9))


class Guide(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.guide = read("docs/integration.md")
        cls.codes = read("meter/qrm710_codes.h")

    def test_every_imported_function_is_named(self):
        names = imported_names(read("tests/host_imports.txt"))
        self.assertGreater(len(names), 20)
        missing = [name for name in names if not named_in(self.guide, name)]
        self.assertEqual(missing, [], "imports of tests/host_imports.txt the guide does not name")

    def test_every_control_code_has_a_row_with_its_number_and_name(self):
        controls = enumerators(self.codes, "Control")
        self.assertIn(("snapshot_text", 801), controls)
        rows = table_rows(self.guide, "Control codes")
        missing = [
            f"{value} ({name})"
            for name, value in controls
            if not any(re.search(rf"(?<![\d-]){value}(?!\d)", row[0]) and f"`{name}`" in row[0] for row in rows)
        ]
        self.assertEqual(missing, [], "codes of meter/qrm710_codes.h without a row in the guide's code table")

    def test_every_status_message_and_the_age_are_named(self):
        statuses = enumerators(self.codes, "CommandStatus")
        self.assertEqual(len(statuses), 3)
        for name, value in statuses:
            self.assertIn(f"`{name}`", self.guide)
            self.assertRegex(self.guide, rf"(?<![\d-]){value}(?!\d)")
        messages = text_constants(self.codes)
        self.assertEqual(len(messages), 3)
        for name, text in messages.items():
            self.assertIn(f'"{text}"', self.guide, name)
            self.assertIn(f"`{name}`", self.guide)
        self.assertIn(f"{int_constant(self.codes, 'stale_after_seconds')} s", self.guide)
        self.assertIn("`stale_after_seconds`", self.guide)

    def test_the_record_table_gives_every_field_its_offset(self):
        offsets, size = record_offsets(read("meter/qrm710_data.h"))
        self.assertIn(f"{size} bytes", self.guide)
        table = {}
        for cells in table_rows(self.guide, "The record"):
            field = re.match(r"`(\w+)`", cells[2]) if len(cells) > 2 else None
            if field and cells[0].isdigit():
                table[field.group(1)] = int(cells[0])
        expected = {field: offset for field, offset in offsets.items() if field != "update_time"}
        self.assertEqual(table, expected, "the guide's record table against meter/qrm710_data.h")

    def test_the_slot_table_follows_the_hosts_declarations(self):
        expected = declared_slots(read("host/kvx_device.h"), read("device/uni_data_device.h"))
        self.assertEqual(expected[0], "Get_Value")
        self.assertEqual(guide_slots(table_rows(self.guide, "Virtual operations")), expected)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    SOURCE = sys.argv[1]
    unittest.main(argv=sys.argv[:1], verbosity=2)
