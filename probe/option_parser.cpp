// SPDX-License-Identifier: Apache-2.0
// The command line read by walking the option table, the combinations checked,
// and --help printed from the same table.
#include <getopt.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "probe/exit_codes.h"
#include "probe/numbers.h"
#include "probe/option_table.h"
#include "probe/options.h"
#include "probe/register_view.h"
#include "probe/value_types.h"

namespace {

// Fills an Options from argv: getopt_long finds the row for a word, the row's apply function
// stores its value, and once all words are read resolve_registers turns the register texts into
// numbers and the check functions refuse combinations that do not fit together. Errors are thrown
// as UsageError, with the option spelled as the user typed it where one word is at fault. The rows
// of option_rows also serve the hints for mistyped names and the help text, so a new row shows up
// in all of these.
constexpr int first_value = 256;  // getopt's values for the table's rows, past any character

// The row at index i gets the value first_value + i, by which parse_options finds it again, so the
// order must stay that of option_rows. getopt_long needs the row of nulls to know where the table
// ends.
std::vector<option> getopt_table() {
  std::vector<option> rows;
  int value = first_value;
  for (const OptionSpec& entry : option_rows())
    rows.push_back({entry.name, entry.value != nullptr ? required_argument : no_argument, nullptr, value++});
  rows.push_back({nullptr, 0, nullptr, 0});
  return rows;
}

void check_monitor(const Options& o) {
  if (!o.monitor) {
    if (o.frame_gap_ms > 0) throw UsageError("--frame-gap goes with --monitor");
    return;
  }
  if (o.tcp || o.rtu || o.rtu_tcp || o.sim_given)
    throw UsageError("--monitor listens to its own line: leave out --tcp, --rtu, --rtu-tcp and the --sim options");
  // read_address and writes are filled by resolve_registers, so this test depends on that having
  // run.
  if (o.scan || o.read_address >= 0 || !o.writes.empty() || o.no_poll)
    throw UsageError("--monitor never sends: leave out --scan, --read, --write, --write-run and --no-poll");
  if (!o.slaves.empty() || o.extra_gap_ms > 0 || o.rts != kvxlink::Rts::none || o.retries > 0)
    throw UsageError(
        "--monitor hears every unit and drives nothing: leave out --slave, --extra-gap, --rts and --retries");
  // A baud below zero means none was given. A baud alone is fine, and the rest then take their
  // defaults: 19200 is listened to with no parity, 8 data bits and 1 stop bit.
  if (o.baud < 0 && (o.parity != 0 || o.data_bits > 0 || o.stop_bits > 0))
    throw UsageError(
        "--monitor: give --baud with --parity, --data-bits and --stop-bits, or none of them to have "
        "the line's settings found from its traffic");
}

void check_line(const Options& o) {
  if (o.monitor) return;
  // The flags are added as numbers, so two or more of them make a sum above 1.
  if (int(o.tcp) + int(o.rtu) + int(o.rtu_tcp) > 1) throw UsageError("--tcp, --rtu and --rtu-tcp exclude each other");
  if (o.sim_given && (o.tcp || o.rtu || o.rtu_tcp)) throw UsageError("--sim options apply to the simulated meter only");
  // Behind a device server the serial line is the server's to set.
  if (o.rtu_tcp && (o.baud > 0 || o.parity != 0 || o.data_bits > 0 || o.stop_bits > 0 || o.rts != kvxlink::Rts::none))
    throw UsageError(
        "--rtu-tcp: the device server sets the line's speed and framing: leave out --baud, --parity, --data-bits, "
        "--stop-bits, --rts");
  // extra_gap_ms is in this list but not in the one for --rtu-tcp above, which makes it the one
  // setting here that --rtu-tcp may take.
  if (!o.rtu_framed() && (o.baud > 0 || o.parity != 0 || o.data_bits > 0 || o.stop_bits > 0 || o.extra_gap_ms > 0 ||
                          o.rts != kvxlink::Rts::none))
    throw UsageError(
        "--baud, --parity, --data-bits, --stop-bits, --extra-gap and --rts apply to --rtu only (--extra-gap to "
        "--rtu-tcp too)");
  // Ids are held to 1..247 for RTU framing alone; otherwise 0 and ids above 247 pass here.
  for (int slave : o.slaves) {
    if (o.rtu_framed() && slave == 0)
      throw UsageError("--slave: 0 is the broadcast address, which a meter never answers");
    if (o.rtu_framed() && slave > 247) throw UsageError("--slave: RTU addresses are 1..247");
  }
}

void check_replay(const Options& o) {
  if (o.replay_file.empty()) {
    if (o.replay_timing) throw UsageError("--replay-timing goes with --sim-replay");
    return;
  }
  if (o.sim_fault_given)
    throw UsageError(
        "--sim-replay plays what the capture holds: leave out --sim-fault, --sim-fault-at, --sim-fault-rounds");
  if (o.scan) throw UsageError("--scan reads at ids a capture does not hold: leave out --sim-replay");
}

// The register numbers, read once --base is known wherever it was given.
void resolve_registers(Options& o) {
  // The first word order is the default. It is set before the loop, which dereferences the
  // pointer.
  if (o.order == nullptr) o.order = &word_orders[0];
  for (const Options::WriteArg& given : o.write_args) {
    Write typed;
    // A single write is first tried as a typed value, and text that parse_typed_write does not
    // take goes to parse_write. A run skips the typed form.
    const bool is_typed = !given.run && parse_typed_write(given.option, given.text, *o.order, o.base, typed);
    o.writes.push_back(is_typed ? typed : parse_write(given.option, given.text, given.run, o.base));
  }
  if (int(o.read_input) + int(o.read_coils) + int(o.read_discrete) > 1)
    throw UsageError("--input, --coils and --discrete exclude each other");
  const bool bits = o.read_coils || o.read_discrete;
  if (bits && o.read_type != nullptr) throw UsageError("--type reads registers: --coils and --discrete read bits");
  if (!o.read_text.empty()) parse_read("--read", o.read_text, o.read_address, o.read_count, o.base, bits);
  if (o.read_type != nullptr && o.read_address < 0) throw UsageError("--type goes with --read");
  // A type of two words with a COUNT of 3 leaves one register over and is refused; a COUNT of 4
  // reads two values.
  if (o.read_type != nullptr && o.read_count % o.read_type->words != 0)
    throw UsageError("--type " + std::string(o.read_type->name) + " takes " + std::to_string(o.read_type->words) +
                     " registers a value: --read's COUNT is " + std::to_string(o.read_count));
}

void check_read(const Options& o) {
  if (o.read_address < 0) {
    if (o.read_input || o.read_coils || o.read_discrete)
      throw UsageError("--input, --coils and --discrete go with --read");
    return;
  }
  // The view is compared with its default, so a --view table typed out beside --read cannot be
  // told from none and passes.
  if (o.scan || o.no_poll || o.view != View::table)
    throw UsageError("--read reads registers and polls nothing: leave out --scan, --no-poll, --view");
}

void check_evidence(const Options& o) {
  if (o.capture_max_given && o.capture_file.empty()) throw UsageError("--capture-max goes with --capture");
  if (o.capture_overwrite && o.capture_file.empty()) throw UsageError("--capture-overwrite goes with --capture");
  // --csv may go with --monitor, and check_monitor has already refused the three options tested
  // next.
  if (o.monitor) return;
  if (!o.csv_file.empty() && (o.scan || o.read_address >= 0 || o.no_poll))
    throw UsageError("--csv logs polling rounds: leave out --scan, --read and --no-poll");
}

void check_scan(const Options& o) {
  // Without --scan its companions are refused, so that a forgotten --scan does not quietly turn
  // into polling.
  if (!o.scan) {
    if (o.scan_lines) throw UsageError("--scan-lines goes with --scan");
    if (o.scan_first) throw UsageError("--scan-first goes with --scan");
    if (o.scan_all_lines) throw UsageError("--scan-all-lines goes with --scan --scan-lines");
    return;
  }
  if (!o.writes.empty() || o.rounds_given || o.no_poll)
    throw UsageError("--scan polls and writes nothing: leave out --write, --write-run, --rounds and --no-poll");
  if (o.scan_lines && !o.rtu)
    throw UsageError(o.rtu_tcp ? "--scan-lines: the device server sets the line's speed and framing"
                               : "--scan-lines applies to --rtu only");
  if (o.scan_all_lines && !o.scan_lines) throw UsageError("--scan-all-lines goes with --scan --scan-lines");
  // The search over line settings would have to ignore a fixed one, so giving both is an error.
  if (o.scan_lines && (o.baud > 0 || o.parity != 0 || o.data_bits > 0 || o.stop_bits > 0))
    throw UsageError(
        "--scan-lines tries the line settings itself: leave out --baud, --parity, --data-bits, --stop-bits");
}

// Unlike the other checks this one also changes the options, at its end.
void check_polling(Options& o) {
  if (o.json && o.view == View::phases)
    throw UsageError("--json prints the driver's snapshot: --view phases does not apply");
  const std::size_t meters = o.slaves.empty() ? 1 : o.slaves.size();
  // Meters take consecutive ids from device_id on. The test subtracts because adding could wrap
  // around: with 3 meters the largest id accepted is UINT_MAX - 2.
  if (o.device_id > UINT_MAX - (meters - 1))
    throw UsageError("--device-id: " + std::to_string(o.device_id) + " leaves no device id for every meter");
  if (o.no_poll && o.rounds_given) throw UsageError("--no-poll and --rounds exclude each other");
  if (o.no_poll && o.writes.empty()) throw UsageError("--no-poll needs a --write or --write-run");
  // Writes without a round count are followed by one polling round. rounds_given stays false, so
  // later code can still tell that the user gave no count.
  if (!o.rounds_given && !o.writes.empty() && !o.no_poll) o.rounds = 1;
}

// getopt_long refuses "--json=1" as it refuses a name it does not know; the
// user is told which of the two it was.
bool is_switch(const Rows<OptionSpec>& entries, const std::string& name) {
  // The name must match in full, with its dashes. A shortened switch with a value, such as
  // "--js=1", is reported as an unknown option instead.
  for (const OptionSpec& entry : entries)
    if (entry.value == nullptr && name == std::string("--") + entry.name) return true;
  return false;
}

// Edits (a character put in, left out or changed) that make one name the other.
std::size_t distance(const std::string& a, const std::string& b) {
  // One row of the edit table is enough: after pass i, row[j] is the cost of turning the first i
  // characters of a into the first j of b. Two swapped letters cost 2, as in "jsno" for "json".
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The old row[j] is saved before it is overwritten, as the next column needs it as its
      // diagonal.
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// What the user may have meant by a name the table lacks: the options it is
// the start of (getopt_long takes a start only when it is one option's), else
// the nearest name within a few typing errors.
std::string unknown_option(const Rows<OptionSpec>& entries, const std::string& name) {
  const std::string typed = name.rfind("--", 0) == 0 ? name.substr(2) : name;
  std::string starts;
  for (const OptionSpec& entry : entries)
    if (!typed.empty() && std::string(entry.name).rfind(typed, 0) == 0)
      starts += std::string(starts.empty() ? "" : ", ") + "--" + entry.name;
  // A comma appears from the second match on, so it tells several options from one. A single match
  // goes on to the nearest-name search.
  if (starts.find(',') != std::string::npos) return "'" + name + "' is the start of several options: " + starts;
  const OptionSpec* nearest = nullptr;
  std::size_t best = 0;
  for (const OptionSpec& entry : entries) {
    const std::size_t d = distance(typed, entry.name);
    // The comparison is strict, so of equally near names the first in the table is suggested.
    if (nearest == nullptr || d < best) {
      nearest = &entry;
      best = d;
    }
  }
  const std::string message = "unknown option '" + name + "'";
  // Two edits are allowed for names of up to 8 characters, then a third of the length: 3 for 9
  // characters, 4 for 12. Anything further off gets no suggestion.
  if (nearest == nullptr || typed.empty() || best > std::max<std::size_t>(2, typed.size() / 3)) return message;
  return message + "; did you mean --" + nearest->name + "?";
}

// The option as the user spelled it, for messages: "--rounds", not "rounds".
std::string spelled(char** argv, int argc, int index) {
  // The value after an equals sign is cut off: "--rounds=5" gives "--rounds". An index past the
  // last word gives an empty name.
  std::string name = index < argc ? argv[index] : "";
  const std::size_t equals = name.find('=');
  return equals == std::string::npos ? name : name.substr(0, equals);
}

}  // namespace

void add_output(Options& o, Output output) {
  // Outputs count as the same when their make is equal, so an output asked for twice is made once
  // and the first one given stays.
  for (const Output& given : o.outputs)
    if (given.make == output.make) return;
  o.outputs.push_back(output);
}

Options parse_options(int argc, char** argv) {
  const std::vector<option> rows = getopt_table();
  const Rows<OptionSpec> entries = option_rows();
  Options o;
  // getopt_long prints no messages of its own, since the errors are thrown below. Setting optind
  // to 1 starts at the first word after the program's name, also when the function is called
  // again.
  opterr = 0;
  optind = 1;
  for (;;) {
    // getopt_long moves optind past the word it reads and its value, so the index is kept to find
    // the word as it was typed.
    const int previous = optind;
    // '+': stop at the first operand, which is then refused below.
    const int c = getopt_long(argc, argv, "+:h", rows.data(), nullptr);
    if (c == -1) break;
    const std::string name = spelled(argv, argc, previous);
    if (c == 'h') {
      o.help = true;
    } else if (c >= first_value && c < first_value + entries.size()) {
      // The difference is the row's index: 258 means the third row, entries.first[2]. A switch has
      // no optarg and is handed an empty string, since a std::string cannot be made from a null
      // pointer.
      entries.first[c - first_value].apply(o, name, optarg != nullptr ? optarg : "");
    } else if (c == ':') {
      // The colon in "+:h" makes getopt_long return ':' for a missing value, which keeps it apart
      // from the '?' of its other errors.
      throw UsageError(name + ": needs a value");
    } else if (is_switch(entries, name)) {
      throw UsageError(name + ": takes no value");
    } else {
      throw UsageError(unknown_option(entries, name));
    }
    // Help and version end the parsing at once: later words are not read and no combination is
    // checked, though an error in an earlier word has already been thrown.
    if (o.help || o.version) return o;
  }
  if (optind < argc) throw UsageError(std::string("unexpected argument '") + argv[optind] + "'");
  // Must come before the checks, which look at the addresses and writes it fills in.
  resolve_registers(o);
  // Goes ahead of check_line and check_evidence, which leave most or all of their tests out under
  // --monitor and count on the refusals made here.
  check_monitor(o);
  check_line(o);
  check_replay(o);
  check_evidence(o);
  check_read(o);
  check_scan(o);
  check_polling(o);
  return o;
}

namespace {

// The width of the option column, where the help text begins.
constexpr std::size_t help_column = 23;

void append_option(std::string& text, const OptionSpec& entry) {
  std::string left = std::string("  --") + entry.name + (entry.value != nullptr ? std::string(" ") + entry.value : "");
  // "  --json" has 8 characters and gets 15 blanks. An option as wide as the column or wider gets
  // one blank, which pushes its first help line to the right.
  left += std::string(left.size() < help_column ? help_column - left.size() : 1, ' ');
  const std::string help = entry.help;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = help.find('\n', start);
    // The option stands before the first line of its help; the lines after it get blanks of the
    // same width, so the text stays in its column.
    text += (start == 0 ? left : std::string(help_column, ' ')) + help.substr(start, end - start) + '\n';
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

std::string exit_code_text() {
  std::string text = "Exit codes:\n";
  for (const ExitMeaning& exit : exit_meanings) text += "  " + std::to_string(exit.code) + "  " + exit.meaning + '\n';
  return text;
}

}  // namespace

std::string usage_text() {
  std::string text =
      "Usage: qrm710-probe [options]\n\n"
      "Polls three-phase meters through the qrm710 driver, the way the gateway's host\n"
      "does, and prints every round's measurements, scans a line for meters, or listens\n"
      "to a line another master drives and decodes its rounds through the driver.\n"
      "Without --tcp, --rtu or --rtu-tcp it starts a simulated meter on a loopback\n"
      "port.\n";
  for (const SectionHeading& heading : section_headings()) {
    text += std::string("\n") + heading.heading + '\n';
    // The table is walked once for a heading, so options keep their table order within a section,
    // wherever their rows stand. A row whose section has no heading is left out of the help.
    for (const OptionSpec& entry : option_rows())
      if (entry.section == heading.section) append_option(text, entry);
  }
  return text + '\n' + exit_code_text();
}

std::string version_text() { return std::string("qrm710-probe ") + QRM710_VERSION + '\n'; }
