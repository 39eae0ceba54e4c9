// The probe's options as one table: the parser walks it and --help is printed
// from it, so the two cannot drift apart.
#include <getopt.h>

#include <cctype>
#include <climits>
#include <string>
#include <vector>

#include "link/kvxlink.h"
#include "probe/exit_codes.h"
#include "probe/numbers.h"
#include "probe/options.h"

namespace {

enum class Section { polling, writes, line, simulated, other };

struct SectionHeading {
  Section section;
  const char* heading;
};

constexpr SectionHeading headings[] = {
    {Section::polling, "Polling:"},
    {Section::writes, "Writes (done in the order given, before polling):"},
    {Section::line, "Line (default: the simulated meter):"},
    {Section::simulated, "Simulated meter:"},
    {Section::other, "Other:"},
};

using Apply = void (*)(Options&, const std::string& name, const std::string& value);

struct OptionSpec {
  const char* name;   // without the dashes
  const char* value;  // what the value is called in --help; null for a switch
  Section section;
  const char* help;  // '\n' starts a continuation line
  Apply apply;
};

void set_tcp(Options& o, const std::string& name, const std::string& value) {
  const std::size_t colon = value.rfind(':');
  if (colon == std::string::npos || colon == 0) throw UsageError(name + ": expected HOST:PORT, got '" + value + "'");
  o.host = value.substr(0, colon);
  if (o.host.size() > 2 && o.host.front() == '[' && o.host.back() == ']') o.host = o.host.substr(1, o.host.size() - 2);
  o.port = static_cast<int>(parse_number(name, value.substr(colon + 1), 1, 65535));
  o.tcp = true;
}

void set_parity(Options& o, const std::string& name, const std::string& value) {
  if (value.size() != 1 || std::string("NEOneo").find(value[0]) == std::string::npos)
    throw UsageError(name + ": expected N, E or O, got '" + value + "'");
  o.parity = static_cast<char>(std::toupper(static_cast<unsigned char>(value[0])));
}

void set_sim_fault(Options& o, const std::string& name, const std::string& value) {
  if (value == "timeout")
    o.sim.fault = SimMeter::Fault::timeout;
  else if (value == "exception")
    o.sim.fault = SimMeter::Fault::exception;
  else if (value == "drop")
    o.sim.fault = SimMeter::Fault::drop;
  else
    throw UsageError(name + ": expected timeout, exception or drop, got '" + value + "'");
  o.sim_given = true;
}

int small(const std::string& name, const std::string& value, long long low, long long high) {
  return static_cast<int>(parse_number(name, value, low, high));
}

const OptionSpec table[] = {
    {"rounds", "N", Section::polling,
     "rounds to poll; 0 polls until SIGINT/SIGTERM\n(default 0, or 1 when a write is given)",
     [](Options& o, const std::string& n, const std::string& v) {
       o.rounds = parse_number(n, v, 0, LLONG_MAX);
       o.rounds_given = true;
     }},
    {"interval", "MS", Section::polling, "time from the start of one round to the next (default 1000)",
     [](Options& o, const std::string& n, const std::string& v) {
       o.interval_ms = parse_number(n, v, 0, 24LL * 3600 * 1000);
     }},
    {"json", nullptr, Section::polling,
     "print each round as the driver's JSON snapshot (code 801)\non one line; other probe lines then start with \"# \"",
     [](Options& o, const std::string&, const std::string&) { o.json = true; }},
    {"device-id", "N", Section::polling, "device id handed to the driver (default 1)",
     [](Options& o, const std::string& n, const std::string& v) {
       o.device_id = static_cast<unsigned int>(parse_number(n, v, 0, UINT_MAX));
     }},
    {"settings", "FILE", Section::polling, "settings JSON for InitSetting (default {})",
     [](Options& o, const std::string& n, const std::string& v) {
       if (v.empty()) throw UsageError(n + ": needs a file name");
       o.settings_file = v;
     }},
    {"plugin", "PATH", Section::polling, "the qrm710.so to load (default: the one built with the probe)",
     [](Options& o, const std::string&, const std::string& v) { o.plugin = v; }},

    {"write", "ADDR=VALUE", Section::writes, "write one register (code 206)",
     [](Options& o, const std::string& n, const std::string& v) { o.writes.push_back(parse_write(n, v, false)); }},
    {"write-run", "ADDR=V1,V2,...", Section::writes, "write consecutive registers from ADDR (code 210)",
     [](Options& o, const std::string& n, const std::string& v) { o.writes.push_back(parse_write(n, v, true)); }},

    {"tcp", "HOST:PORT", Section::line, "Modbus TCP", set_tcp},
    {"rtu", "DEVICE", Section::line, "Modbus RTU on a serial device, e.g. /dev/ttyUSB0",
     [](Options& o, const std::string& n, const std::string& v) {
       if (v.empty()) throw UsageError(n + ": expected a serial device");
       o.device = v;
       o.rtu = true;
     }},
    {"baud", "N", Section::line, "RTU speed (default 9600, the driver's)",
     [](Options& o, const std::string& n, const std::string& v) {
       o.baud = small(n, v, 1, 4000000);
       if (!kvxlink::supported_baud(o.baud))
         throw UsageError(n + ": " + v + " baud is not a speed a serial port can be set to (e.g. 9600, 19200, 38400)");
     }},
    {"parity", "N|E|O", Section::line, "RTU parity (default N)", set_parity},
    {"data-bits", "N", Section::line, "RTU data bits, 5 to 8 (default 8)",
     [](Options& o, const std::string& n, const std::string& v) { o.data_bits = small(n, v, 5, 8); }},
    {"stop-bits", "N", Section::line, "RTU stop bits, 1 or 2 (default 1)",
     [](Options& o, const std::string& n, const std::string& v) { o.stop_bits = small(n, v, 1, 2); }},
    {"slave", "N", Section::line, "slave address (RTU, 1 to 247) or unit id (TCP, 0 to 255); default 1",
     [](Options& o, const std::string& n, const std::string& v) { o.slave = small(n, v, 0, 255); }},
    {"timeout", "MS", Section::line, "answer timeout of one request (default 1000)",
     [](Options& o, const std::string& n, const std::string& v) { o.timeout_ms = small(n, v, 1, 600000); }},
    {"debug", nullptr, Section::line, "dump every Modbus frame",
     [](Options& o, const std::string&, const std::string&) { o.debug = true; }},

    {"sim-fault", "KIND", Section::simulated,
     "misbehave: timeout (no answer), exception (slave failure),\ndrop (hang up the connection)", set_sim_fault},
    {"sim-fault-at", "N", Section::simulated, "first round that misbehaves (default 2)",
     [](Options& o, const std::string& n, const std::string& v) {
       o.sim.fault_at = small(n, v, 1, INT_MAX / 2);
       o.sim_given = true;
     }},
    {"sim-fault-rounds", "N", Section::simulated, "how many rounds in a row (default 1)",
     [](Options& o, const std::string& n, const std::string& v) {
       o.sim.fault_rounds = small(n, v, 1, INT_MAX / 2);
       o.sim_given = true;
     }},

    {"help", nullptr, Section::other, "this text",
     [](Options& o, const std::string&, const std::string&) { o.help = true; }},
};

constexpr int first_value = 256;  // getopt's values for the table's rows, past any character

std::vector<option> getopt_table() {
  std::vector<option> rows;
  for (const OptionSpec& spec : table)
    rows.push_back({spec.name, spec.value != nullptr ? required_argument : no_argument, nullptr,
                    first_value + static_cast<int>(&spec - table)});
  rows.push_back({nullptr, 0, nullptr, 0});
  return rows;
}

// Options that make sense alone but not together.
void check_combination(Options& o) {
  if (o.tcp && o.rtu) throw UsageError("--tcp and --rtu exclude each other");
  if (o.sim_given && (o.tcp || o.rtu)) throw UsageError("--sim-fault options apply to the simulated meter only");
  if (o.tcp && (o.baud > 0 || o.parity != 0 || o.data_bits > 0 || o.stop_bits > 0))
    throw UsageError("--baud, --parity, --data-bits and --stop-bits apply to --rtu only");
  if (o.rtu && o.slave == 0) throw UsageError("--slave: 0 is the broadcast address, which a meter never answers");
  if (o.rtu && o.slave > 247) throw UsageError("--slave: RTU addresses are 1..247");
  if (!o.rounds_given && !o.writes.empty()) o.rounds = 1;
}

// The option as the user spelled it, for messages: "--rounds", not "rounds".
std::string spelled(char** argv, int argc, int index) {
  std::string name = index < argc ? argv[index] : "";
  const std::size_t equals = name.find('=');
  return equals == std::string::npos ? name : name.substr(0, equals);
}

}  // namespace

Options parse_options(int argc, char** argv) {
  const std::vector<option> rows = getopt_table();
  Options o;
  opterr = 0;
  optind = 1;
  for (;;) {
    const int previous = optind;
    // '+': stop at the first operand, which is then refused below.
    const int c = getopt_long(argc, argv, "+:h", rows.data(), nullptr);
    if (c == -1) break;
    const std::string name = spelled(argv, argc, previous);
    if (c == 'h') {
      o.help = true;
    } else if (c >= first_value && c < first_value + static_cast<int>(sizeof table / sizeof table[0])) {
      table[c - first_value].apply(o, name, optarg != nullptr ? optarg : "");
    } else if (c == ':') {
      throw UsageError(name + ": needs a value");
    } else {
      throw UsageError("unknown option '" + name + "'");
    }
    if (o.help) return o;
  }
  if (optind < argc) throw UsageError(std::string("unexpected argument '") + argv[optind] + "'");
  check_combination(o);
  return o;
}

namespace {

constexpr std::size_t help_column = 23;

void append_option(std::string& text, const OptionSpec& spec) {
  std::string left = std::string("  --") + spec.name + (spec.value != nullptr ? std::string(" ") + spec.value : "");
  left += std::string(left.size() < help_column ? help_column - left.size() : 1, ' ');
  const std::string help = spec.help;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = help.find('\n', start);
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
      "Polls a three-phase meter through the qrm710 driver, the way the gateway's host\n"
      "does, and prints every round's measurements. Without --tcp or --rtu it starts a\n"
      "simulated meter on a loopback port and polls that.\n";
  for (const SectionHeading& heading : headings) {
    text += std::string("\n") + heading.heading + '\n';
    for (const OptionSpec& spec : table)
      if (spec.section == heading.section) append_option(text, spec);
  }
  return text + '\n' + exit_code_text();
}
