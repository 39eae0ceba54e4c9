// SPDX-License-Identifier: Apache-2.0
// The rows of the probe's options: name, value, help and what each does.
#include "probe/option_table.h"

#include <cctype>
#include <climits>
#include <cstdlib>

#include "link/kvxlink.h"
#include "probe/csv_sink.h"
#include "probe/json_sink.h"
#include "probe/numbers.h"
#include "probe/register_view.h"

namespace {

// Turns the probe's command line options into rows of data, each pairing a name and help text with
// a function that checks the value given and stores it in Options. A caller goes through
// option_rows() and calls a row's apply with the Options being filled, the option's name for
// messages, and its text. Longer checks have a named function above the table, while short ones
// are lambdas inside their row. A value that is refused leaves through UsageError, and text that
// depends on another option is only stored here to be read later. The headings follow the order of
// the Section values, and the table groups its rows in that same order.
constexpr SectionHeading headings[] = {
    {Section::polling, "Polling:"},
    {Section::writes, "Writes (to every meter, in the order given, before polling):"},
    {Section::line, "Line (default: the simulated meter):"},
    {Section::scan, "Scanning for meters:"},
    {Section::registers, "Reading registers (without the driver; after --scan's options):"},
    {Section::monitor, "Listening to a line (the line options, --timeout, --json, --csv, --capture apply):"},
    {Section::simulated, "Simulated meter:"},
    {Section::evidence, "Evidence:"},
    {Section::other, "Other:"},
};

// Where a server listens, HOST[:PORT]: an IPv6 address in brackets
// ([::1]:502); without a port 502, Modbus TCP's, which device servers offer
// too.
void set_address(Options& o, const std::string& name, const std::string& value) {
  // Built before any parsing because three of the throws below share it, and it quotes the whole
  // value even after host and port have been cut out of it.
  const std::string expected = name + ": expected HOST[:PORT], got '" + value + "'";
  std::string host = value;
  std::string port;
  bool port_given = false;
  if (!value.empty() && value.front() == '[') {
    // With [::1]:502 the bracket closes at index 4, so the host is the 3 characters ::1 and the
    // rest is :502. The colons inside the brackets are never taken for the one before the port.
    const std::size_t close = value.find(']');
    if (close == std::string::npos) throw UsageError(expected);
    host = value.substr(1, close - 1);
    const std::string rest = value.substr(close + 1);
    // After the closing bracket only nothing or a colon may follow, so [::1]502 is refused rather
    // than read as a host with its port dropped.
    if (!rest.empty() && rest.front() != ':') throw UsageError(expected);
    // Kept apart from the port's text so that a colon with nothing after it can be told from no
    // colon at all: [::1] takes the default port, [::1]: is refused below.
    port_given = !rest.empty();
    if (port_given) port = rest.substr(1);
  } else if (const std::size_t colon = value.find(':'); colon != std::string::npos) {
    // A second colon outside brackets means a bare IPv6 address, where the port could not be told
    // from the last group: ::1 has colons at 0 and 1 and ends here, with a message that shows how
    // to write it.
    if (value.find(':', colon + 1) != std::string::npos)
      throw UsageError(name + ": an IPv6 address goes in brackets: [" + value + "] or [ADDRESS]:PORT");
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
    port_given = true;
  }
  // Catches what the cuts above let through: an empty value, [] and :502 have no host, and meter:
  // has a colon but no port.
  if (host.empty() || (port_given && port.empty())) throw UsageError(expected);
  o.host = host;
  // Port 0 is refused by the range. The upper bound of 65535 also means the cast to int loses
  // nothing.
  o.port = port_given ? static_cast<int>(parse_number(name, port, 1, 65535)) : kvxlink::modbus_tcp_port;
}

// The flag is set after the address has been accepted, so a refused address does not select the
// line. Host and port are shared with set_rtu_tcp, and neither function clears the other's flag:
// with both options given, both flags stand and the later address is the one kept.
void set_tcp(Options& o, const std::string& name, const std::string& value) {
  set_address(o, name, value);
  o.tcp = true;
}

// Takes the same address forms and the same default port as set_tcp. It is the flag that makes the
// difference, since Options::rtu_framed() reads it to tell that RTU frames go over the connection.
void set_rtu_tcp(Options& o, const std::string& name, const std::string& value) {
  set_address(o, name, value);
  o.rtu_tcp = true;
}

void set_parity(Options& o, const std::string& name, const std::string& value) {
  // The length is tested first, so value[0] is looked at only when there is exactly one character.
  // Without that test a word such as Even would pass on its first letter.
  if (value.size() != 1 || std::string("NEOneo").find(value[0]) == std::string::npos)
    throw UsageError(name + ": expected N, E or O, got '" + value + "'");
  // Stored in upper case, so e and E both end as E and later code has three letters to deal with.
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  // Without the option the field keeps its 0, which is none of the letters.
  o.parity = static_cast<char>(std::toupper(static_cast<unsigned char>(value[0])));
}

void set_sim_fault(Options& o, const std::string& name, const std::string& value) {
  // The comparison is exact, so Timeout with a capital is refused. The two flags at the end are
  // reached only for a known kind, and they record that the simulated meter, and a fault of it,
  // were asked for.
  if (value == "timeout")
    o.sim.fault = SimMeter::Fault::timeout;
  else if (value == "exception")
    o.sim.fault = SimMeter::Fault::exception;
  else if (value == "drop")
    o.sim.fault = SimMeter::Fault::drop;
  else
    throw UsageError(name + ": expected timeout, exception or drop, got '" + value + "'");
  o.sim_given = true;
  o.sim_fault_given = true;
}

// Narrows parse_number's result to int. That is lossless only while low and high themselves fit in
// an int, as the bounds of the calls in this file do; a new row with wider bounds needs
// parse_number directly, as --interval and --capture-max do.
int small(const std::string& name, const std::string& value, long long low, long long high) {
  return static_cast<int>(parse_number(name, value, low, high));
}

// Matches the two names exactly. View::table is also what Options starts with, so naming it
// matters only after an earlier --view phases, which it undoes.
void set_view(Options& o, const std::string& name, const std::string& value) {
  if (value == "table")
    o.view = View::table;
  else if (value == "phases")
    o.view = View::phases;
  else
    throw UsageError(name + ": expected table or phases, got '" + value + "'");
}

void set_baud(Options& o, const std::string& name, const std::string& value) {
  // Two checks in turn: the range refuses text and numbers that make no sense as a speed, then
  // supported_baud refuses those in range that a port cannot be set to. The field is written
  // before the second check, so after a throw it holds the refused speed and the Options should
  // not be used.
  o.baud = small(name, value, 1, 4000000);
  if (!kvxlink::supported_baud(o.baud))
    throw UsageError(name + ": " + value +
                     " baud is not a speed a serial port can be set to (e.g. 9600, 19200, 38400)");
}

// Rts::none, the starting value, cannot be named here: leaving RTS alone is asked for by not
// giving the option.
void set_rts(Options& o, const std::string& name, const std::string& value) {
  if (value == "up")
    o.rts = kvxlink::Rts::up;
  else if (value == "down")
    o.rts = kvxlink::Rts::down;
  else
    throw UsageError(name + ": expected up or down, got '" + value + "'");
}

void set_frame_gap(Options& o, const std::string& name, const std::string& value) {
  char* end = nullptr;
  // strtod stops at the first character it cannot use and leaves end there. For 2.5 that is the
  // terminating zero, while for 2.5ms it is the m, which the next test refuses.
  const double ms = std::strtod(value.c_str(), &end);
  // The range is written as a negated "inside" test so that NaN, which strtod accepts as text, is
  // refused too: comparisons with NaN are false, and ms < 0.1 || ms > 10000 would let it through.
  if (value.empty() || end == nullptr || *end != '\0' || !(ms >= 0.1 && ms <= 10000))
    throw UsageError(name + ": expected milliseconds from 0.1 to 10000, got '" + value + "'");
  // Accepted values are at least 0.1, so they never meet the -1 that Options uses for a gap that
  // was not given.
  o.frame_gap_ms = ms;
}

// Takes a pointer to a member so that one function serves the bool fields of Options behind the
// plain switches. It only ever sets true, so repeating a switch changes nothing and no row turns
// one off again.
void switch_on(bool Options::*flag, Options& o) { o.*flag = true; }

// Each row gives name, value placeholder, section, help and apply. A null placeholder marks a
// switch, whose lambda ignores the text it is passed. The lambdas must capture nothing, since only
// then do they convert to the plain function pointer Apply. Row order is what --help shows, so a
// new row belongs among those of its own section.
const OptionSpec table[] = {
    {"rounds", "N", Section::polling,
     "rounds to poll; 0 polls until SIGINT/SIGTERM\n(default 0, or 1 when a write is given)",
     [](Options& o, const std::string& n, const std::string& v) {
       // 0 is a real value here, meaning no end, and also the field's starting value. The flag
       // beside it tells an explicit --rounds 0 from none given, which matters because the default
       // becomes 1 when there are writes.
       o.rounds = parse_number(n, v, 0, LLONG_MAX);
       o.rounds_given = true;
     }},
    {"interval", "MS", Section::polling, "time from the start of one round to the next\n(default 1000)",
     [](Options& o, const std::string& n, const std::string& v) {
       // The upper bound is one day, 24 * 3600 * 1000 = 86400000 ms. 0 is allowed.
       o.interval_ms = parse_number(n, v, 0, 24LL * 3600 * 1000);
     }},
    {"view", "table|phases", Section::polling,
     "table: every measurement with its meaning (default);\nphases: one compact screen a meter, phases in columns",
     set_view},
    {"json", nullptr, Section::polling,
     "standard output: one JSON object a round, completed or\n"
     "failed (time, meter, round, status, the driver's 801\n"
     "snapshot or the reason and its cause), with --read one\n"
     "a read, with --scan one a find; all else goes to standard\n"
     "error",
     [](Options& o, const std::string&, const std::string&) {
       switch_on(&Options::json, o);
       // Only a pointer to the make function is stored, so no sink exists yet while options are
       // being read. Order::stream places it after the file outputs, wherever --json stands on the
       // line.
       add_output(o, {Output::Order::stream, JsonSink::make});
     }},
    {"device-id", "N", Section::polling,
     "device id handed to the driver (default 1); with\nseveral meters the first one's, the next ones count up",
     [](Options& o, const std::string& n, const std::string& v) {
       // Read as a long long and bounded by UINT_MAX, so the cast keeps the value.
       o.device_id = static_cast<unsigned int>(parse_number(n, v, 0, UINT_MAX));
     }},
    {"settings", "FILE", Section::polling, "settings JSON for InitSetting (default {})",
     [](Options& o, const std::string& n, const std::string& v) {
       // Options starts with an empty settings_file, so an empty name would look just like the
       // option not being given.
       if (v.empty()) throw UsageError(n + ": needs a file name");
       o.settings_file = v;
     }},
    {"plugin", "PATH", Section::polling,
     "the qrm710.so to load (default: the one built with\nthe probe; for an installed probe, the installed one)",
     [](Options& o, const std::string& n, const std::string& v) {
       // An empty name would quietly load the default one instead.
       if (v.empty()) throw UsageError(n + ": needs a file name");
       o.plugin = v;
     }},

    {"write", "ADDR=VALUE", Section::writes,
     "write one register (code 206); ADDR=TYPE:VALUE writes a\n"
     "value of --type's types in --order (32 and 64 bits: code\n"
     "210, function 16), e.g. 5505=f32:230.5",
     [](Options& o, const std::string& n, const std::string& v) {
       // Both write options append to this one list, so writes of the two kinds keep the order
       // they were given in. The option's name goes along because the text is read later and its
       // messages still have to name it.
       o.write_args.push_back({n, v, false});
     }},
    {"write-run", "ADDR=V1,V2,...", Section::writes, "write consecutive registers from ADDR (code 210)",
     [](Options& o, const std::string& n, const std::string& v) {
       // The true is what sets this apart from --write: it marks the text as a list of values for
       // consecutive registers.
       o.write_args.push_back({n, v, true});
     }},
    {"no-poll", nullptr, Section::writes, "do the writes, then stop: no round is polled",
     [](Options& o, const std::string&, const std::string&) { switch_on(&Options::no_poll, o); }},

    {"tcp", "HOST[:PORT]", Section::line, "Modbus TCP (default port 502)", set_tcp},
    {"rtu-tcp", "HOST[:PORT]", Section::line,
     "RTU frames over TCP, to a serial device server in\n"
     "transparent mode (default port 502); the line's speed\n"
     "and framing are set on the server",
     set_rtu_tcp},
    {"rtu", "DEVICE", Section::line, "Modbus RTU on a serial device, e.g. /dev/ttyUSB0",
     [](Options& o, const std::string& n, const std::string& v) {
       if (v.empty()) throw UsageError(n + ": expected a serial device");
       // The same field takes the device of --monitor; the flag set next to it tells which use was
       // asked for.
       o.device = v;
       o.rtu = true;
     }},
    {"baud", "N", Section::line, "RTU speed (default 9600, the driver's)", set_baud},
    {"parity", "N|E|O", Section::line, "RTU parity (default N)", set_parity},
    {"data-bits", "N", Section::line, "RTU data bits, 5 to 8 (default 8)",
     [](Options& o, const std::string& n, const std::string& v) { o.data_bits = small(n, v, 5, 8); }},
    {"stop-bits", "N", Section::line, "RTU stop bits, 1 or 2 (default 1)",
     [](Options& o, const std::string& n, const std::string& v) { o.stop_bits = small(n, v, 1, 2); }},
    {"slave", "LIST", Section::line,
     "slave addresses (RTU, also over TCP: 1 to 247) or unit\n"
     "ids (Modbus TCP, 0 to 255), one meter each, polled in\n"
     "turn: 1,2,5 or 1-4,7 (default 1)",
     [](Options& o, const std::string& n, const std::string& v) { o.slaves = parse_unit_list(n, v, 0, 255); }},
    {"timeout", "MS", Section::line,
     "how long one request waits for its whole answer\n(default 1000); an answer that comes later is named\n"
     "late, with the timeout that would do",
     [](Options& o, const std::string& n, const std::string& v) { o.timeout_ms = small(n, v, 1, 600000); }},
    {"extra-gap", "MS", Section::line,
     "RTU: silence kept between frames beyond the 3.5\ncharacters Modbus asks for, for slow meters (default 0)",
     [](Options& o, const std::string& n, const std::string& v) { o.extra_gap_ms = small(n, v, 0, 10000); }},
    {"rts", "up|down", Section::line,
     "RTU: drive RTS for an RS-485 adapter without automatic\n"
     "direction control: up (or down) while sending, the other\n"
     "way while listening (default: RTS left alone)",
     set_rts},
    {"retries", "N", Section::line,
     "tries again of a request that got no valid answer (not\nof an exception answer), 0 to 10 (default 0)",
     [](Options& o, const std::string& n, const std::string& v) { o.retries = small(n, v, 0, 10); }},
    {"debug", nullptr, Section::line,
     "trace every frame sent and received, and the line's\nevents, with the time, on standard error",
     [](Options& o, const std::string&, const std::string&) { switch_on(&Options::debug, o); }},

    {"scan", nullptr, Section::scan,
     "find meters: one read of one register at each id of\n"
     "--slave (default RTU 1-247, TCP 0-255); every meter found\n"
     "is printed as the options that poll it, and under it who\n"
     "it says it is, asked (read device identification, 43/14;\n"
     "report server id, 17); progress goes to standard error",
     [](Options& o, const std::string&, const std::string&) { switch_on(&Options::scan, o); }},
    {"scan-lines", nullptr, Section::scan,
     "RTU: also try 9600, 19200, 38400, 4800, 2400 and 115200\nbaud, each with 8N1, 8E1, 8O1 and 8N2",
     [](Options& o, const std::string&, const std::string&) { switch_on(&Options::scan_lines, o); }},
    {"scan-all-lines", nullptr, Section::scan,
     "with --scan-lines: go on through every line setting\n"
     "(default: stop after the one where meters answered)",
     [](Options& o, const std::string&, const std::string&) { switch_on(&Options::scan_all_lines, o); }},
    {"scan-first", nullptr, Section::scan, "stop at the first meter found",
     [](Options& o, const std::string&, const std::string&) { switch_on(&Options::scan_first, o); }},
    {"scan-timeout", "MS", Section::scan,
     "how long each try waits for an answer, beyond the\n"
     "frames' own time on the line (default 100). Where nothing\n"
     "answers, a try takes about that and t3.5: 1-247 at 9600\n"
     "baud about 30 s, with --scan-lines about 13 min; TCP\n"
     "0-255 about 26 s. A unit that answers later is printed\n"
     "as slow, with the --scan-timeout that would wait for it",
     [](Options& o, const std::string& n, const std::string& v) { o.scan_timeout_ms = small(n, v, 1, 60000); }},

    {"read", "ADDR[:COUNT]", Section::registers,
     "read COUNT registers from ADDR (default 1, at most 125)\n"
     "of every meter and show each as hex, unsigned, signed,\n"
     "and with the next as 32-bit pairs (both word orders) and\n"
     "float32; --json gives an object; after the writes,\n"
     "once or --rounds times, a row a round; nothing is polled",
     [](Options& o, const std::string& n, const std::string& v) {
       // Checked once --base is known; refused at once when empty.
       if (v.empty()) throw UsageError(n + ": expected ADDR[:COUNT]");
       // A second --read replaces the first, unlike --write, which adds to a list.
       o.read_text = v;
     }},
    {"input", nullptr, Section::registers, "with --read: input registers (function 4), not holding (3)",
     [](Options& o, const std::string&, const std::string&) { switch_on(&Options::read_input, o); }},
    {"coils", nullptr, Section::registers, "with --read: coils (function 1), COUNT up to 2000 bits",
     [](Options& o, const std::string&, const std::string&) { switch_on(&Options::read_coils, o); }},
    {"discrete", nullptr, Section::registers, "with --read: discrete inputs (function 2), COUNT up to 2000\nbits",
     [](Options& o, const std::string&, const std::string&) { switch_on(&Options::read_discrete, o); }},
    {"type", "TYPE", Section::registers,
     "with --read: show values of TYPE (u16, s16, u32, s32,\n"
     "f32, u64, s64, f64), each from its registers in --order,\n"
     "instead of every register",
     [](Options& o, const std::string& n, const std::string& v) {
       // The lookup gives null for an unknown name, and null is also what the field holds when no
       // --type was given. The throw has to follow, or a misspelt type would pass as no type at
       // all.
       o.read_type = value_type(v);
       if (o.read_type == nullptr)
         throw UsageError(n + ": expected one of " + value_type_names() + ", got '" + v + "'");
     }},
    {"order", "ABCD|CDAB|BADC|DCBA", Section::registers,
     "where the bytes ABCD of a 32-bit value go across its\n"
     "registers, for --type and --write ADDR=TYPE:VALUE: ABCD\n"
     "high word first (default), CDAB words swapped, BADC\n"
     "bytes swapped, DCBA both; 64-bit values alike",
     [](Options& o, const std::string& n, const std::string& v) {
       // Works as --type does: null means an unknown name and is refused at once, so it cannot be
       // mistaken for an order that was not given.
       o.order = word_order(v);
       if (o.order == nullptr) throw UsageError(n + ": expected one of " + word_order_names() + ", got '" + v + "'");
     }},
    {"base", "0|1", Section::registers,
     "how --read, --write and --write-run number registers:\n"
     "0, the protocol's addresses (default), or 1, as meters'\n"
     "manuals do (register 1 is address 0); the link's\n"
     "messages, --debug and captures keep the addresses",
     [](Options& o, const std::string& n, const std::string& v) { o.base = small(n, v, 0, 1); }},

    {"monitor", "DEVICE", Section::monitor,
     "listen to a serial line another master drives, never\n"
     "sending a byte: every exchange on it with its status and\n"
     "latency, a table per unit, and each unit's driver round\n"
     "(64 from 5505, 8 from 5069) decoded through the driver;\n"
     "without --baud the line's settings are found from its\n"
     "traffic (those --scan-lines tries); --rounds N stops after\n"
     "N driver rounds, else SIGINT/SIGTERM",
     [](Options& o, const std::string& n, const std::string& v) {
       if (v.empty()) throw UsageError(n + ": expected a serial device");
       o.device = v;
       // Leaves o.rtu alone, so rtu_framed() does not become true through --monitor. Code that
       // handles listening has to look at this flag itself.
       o.monitor = true;
     }},
    {"frame-gap", "MS", Section::monitor,
     "with --monitor: the silence that ends a frame (default\n"
     "3.5 characters, 1.75 ms above 19200 baud)",
     set_frame_gap},

    {"sim-unit", "N", Section::simulated,
     "the unit id it answers under, 0 to 255 (default 1);\nwith --sim-replay the capture's unit to play (default:\nthe "
     "one that answers in it)",
     [](Options& o, const std::string& n, const std::string& v) {
       // Needs its own flag because the default depends on the mode: 1 for the plain simulated
       // meter, but the unit that answers in the capture with --sim-replay. The number alone could
       // not tell an explicit 1 from the default.
       o.sim.unit = small(n, v, 0, 255);
       o.sim_given = true;
       o.sim_unit_given = true;
     }},
    {"sim-fault", "KIND", Section::simulated,
     "misbehave: timeout (no answer), exception (slave\nfailure), drop (hang up the connection)", set_sim_fault},
    {"sim-fault-at", "N", Section::simulated, "first round that misbehaves (default 2)",
     [](Options& o, const std::string& n, const std::string& v) {
       // Half of INT_MAX, here and in --sim-fault-rounds, keeps the sum of the two within an int:
       // 1073741823 + 1073741823 = 2147483646, one below INT_MAX. Raising either bound would lose
       // that.
       o.sim.fault_at = small(n, v, 1, INT_MAX / 2);
       o.sim_given = true;
       o.sim_fault_given = true;
     }},
    {"sim-fault-rounds", "N", Section::simulated, "how many rounds in a row (default 1)",
     [](Options& o, const std::string& n, const std::string& v) {
       // Sets the fault flag even though no kind is named, so sim_fault_given means that any of
       // the three fault options was used, not that --sim-fault was.
       o.sim.fault_rounds = small(n, v, 1, INT_MAX / 2);
       o.sim_given = true;
       o.sim_fault_given = true;
     }},

    {"sim-replay", "FILE", Section::simulated,
     "answer from a capture (pcap or pcapng: --capture's,\n"
     "tcpdump's or Wireshark's, Modbus/TCP on any port or\n"
     "RTU): each request gets the recorded answer to the same\n"
     "request, in recorded order, looping; without --slave\n"
     "the probe polls the capture's unit",
     [](Options& o, const std::string& n, const std::string& v) {
       if (v.empty()) throw UsageError(n + ": needs a file name");
       o.replay_file = v;
       // Replaying counts as using the simulated meter, but sim_unit_given stays as it was, so the
       // capture's own unit can still be chosen when --sim-unit is absent.
       o.sim_given = true;
     }},
    {"replay-timing", nullptr, Section::simulated, "with --sim-replay: keep the recorded answer delays",
     [](Options& o, const std::string&, const std::string&) { switch_on(&Options::replay_timing, o); }},

    {"csv", "FILE", Section::evidence,
     "append one row a round, completed or failed, to FILE:\n"
     "time, meter, round, status, reason, then every\n"
     "measurement by its id, as the driver gives it; a FILE\n"
     "with other columns, another user's or a symbolic link\n"
     "is refused",
     [](Options& o, const std::string& n, const std::string& v) {
       if (v.empty()) throw UsageError(n + ": needs a file name");
       o.csv_file = v;
       // Given twice, --csv keeps the last file name but still has one output, since add_output
       // adds an output once. Order::file puts it ahead of --json's stream.
       add_output(o, {Output::Order::file, CsvSink::make});
     }},
    {"log", "FILE", Section::evidence,
     "append all the probe prints, both streams, to FILE, in\n"
     "order: its lines (with the full time), the driver's,\n"
     "--debug, the stop, the report and the exit status;\n"
     "synced every round, kept on Ctrl-C; another user's\n"
     "file, a symbolic link or a FIFO is refused",
     [](Options& o, const std::string& n, const std::string& v) {
       if (v.empty()) throw UsageError(n + ": needs a file name");
       // No add_output here: the log takes all that is printed, not rounds handed to a sink.
       o.log_file = v;
     }},
    {"capture", "FILE", Section::evidence,
     "write every frame both ways, with its time, to FILE\n"
     "in pcap format (RTU: pcapng, each packet with its\n"
     "direction), for Wireshark, tshark and --sim-replay;\n"
     "a FILE that is there is refused (never overwritten)",
     [](Options& o, const std::string& n, const std::string& v) {
       if (v.empty()) throw UsageError(n + ": needs a file name");
       // Only the name is kept. Whether a file already there may be replaced depends on
       // --capture-overwrite, which can come later on the line.
       o.capture_file = v;
     }},
    {"capture-overwrite", nullptr, Section::evidence,
     "replace the capture at FILE (and FILE.1); a file that\nis not a capture is never overwritten",
     [](Options& o, const std::string&, const std::string&) { switch_on(&Options::capture_overwrite, o); }},
    {"capture-max", "MB", Section::evidence,
     "bound of the capture file: past it FILE becomes\nFILE.1 and a new FILE starts (default 64)",
     [](Options& o, const std::string& n, const std::string& v) {
       // The bound is 1024 * 1024 = 1048576 MB. The flag tells an explicit 64 from the default of
       // the same size.
       o.capture_max_mb = parse_number(n, v, 1, 1024 * 1024);
       o.capture_max_given = true;
     }},

    {"help", nullptr, Section::other, "this text",
     [](Options& o, const std::string&, const std::string&) { switch_on(&Options::help, o); }},
    {"version", nullptr, Section::other, "the probe's version",
     [](Options& o, const std::string&, const std::string&) { switch_on(&Options::version, o); }},
};

}  // namespace

// The count comes from the array's size, so an added row is included without further change. This
// works only where table is visible as an array, not as a pointer. The result owns nothing; it
// points into static storage that lasts for the whole run, with last one past the final row.
Rows<OptionSpec> option_rows() { return {table, table + sizeof table / sizeof table[0]}; }
// Built in the same way as option_rows(). A new Section value needs its heading added to the array
// by hand, as nothing here checks that each section has one.
Rows<SectionHeading> section_headings() { return {headings, headings + sizeof headings / sizeof headings[0]}; }
