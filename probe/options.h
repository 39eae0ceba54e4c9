// SPDX-License-Identifier: Apache-2.0
// The probe's command line: what a run is asked to do.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "link/kvxlink.h"
#include "probe/sim_meter.h"

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Write {
  int address = 0;
  std::vector<std::uint16_t> values;
  bool run = false;  // 210 rather than 206
  std::string text;  // as given, for the report
};

struct ValueType;
struct WordOrder;
class RoundSink;
struct OutputPlace;
struct Options;

// An output its option asks for (--csv, --json), made by the mode that has
// rounds to give it; null when it keeps none of that mode's.
struct Output {
  // Files first, streams after: a reader of a stream finds each round it sees
  // on disk already.
  enum class Order { file, stream } order;
  std::unique_ptr<RoundSink> (*make)(const Options& options, OutputPlace& place);
};

enum class View {
  table,   // every measurement, one a line, with its meaning
  phases,  // one compact screen a meter: phases in columns
};

struct Options {
  // Whether the line carries RTU frames (a serial device, or a device server).
  bool rtu_framed() const { return rtu || rtu_tcp; }

  bool help = false;
  bool version = false;

  std::string plugin;
  unsigned int device_id = 1;
  std::string settings_file;
  long long rounds = 0;
  bool rounds_given = false;
  long long interval_ms = 1000;
  bool no_poll = false;  // the writes, then stop
  bool json = false;
  View view = View::table;
  std::vector<Write> writes;
  // --write and --write-run as given, read into `writes` once --base is
  // known, wherever it stands on the line.
  struct WriteArg {
    std::string option;  // as spelled, for messages
    std::string text;
    bool run;
  };
  std::vector<WriteArg> write_args;
  // --base: what the user calls the register at protocol address 0 (1, as
  // meters' manuals number them).
  int base = 0;

  bool tcp = false;
  bool rtu = false;
  bool rtu_tcp = false;  // RTU frames over TCP: host and port as --tcp's
  std::string host;
  int port = 0;
  std::string device;
  int baud = -1;
  char parity = 0;
  int data_bits = -1;
  int stop_bits = -1;
  std::vector<int> slaves;  // one meter each, in this order; empty: the driver's default
  int timeout_ms = 1000;
  int extra_gap_ms = 0;
  kvxlink::Rts rts = kvxlink::Rts::none;
  int retries = 0;
  bool debug = false;

  bool scan = false;
  bool scan_lines = false;
  bool scan_first = false;      // stop at the first meter found
  bool scan_all_lines = false;  // --scan-lines: go on past the setting where meters answered
  int scan_timeout_ms = 100;

  SimMeter::Options sim;
  bool sim_given = false;
  bool sim_unit_given = false;
  bool sim_fault_given = false;
  std::string replay_file;  // --sim-replay: the simulated meter answers from this capture
  bool replay_timing = false;

  bool monitor = false;      // --monitor: listen to the line `device`, never send
  double frame_gap_ms = -1;  // --frame-gap: the silence that ends a frame; -1: t3.5

  const ValueType* read_type = nullptr;  // --type: values of that type, not each register
  const WordOrder* order = nullptr;      // --order: of a value's bytes across its registers (ABCD once parsed)
  int read_address = -1;                 // --read: registers without the driver (the protocol's address)
  int read_count = 1;
  std::string read_text;  // --read as given
  bool read_input = false;
  bool read_coils = false;     // --coils: function 1
  bool read_discrete = false;  // --discrete: function 2

  std::string csv_file;         // --csv: one row a round
  std::string log_file;         // --log: everything printed
  std::vector<Output> outputs;  // in the order they are made

  std::string capture_file;
  bool capture_overwrite = false;  // a capture at FILE may be replaced
  long long capture_max_mb = 64;
  bool capture_max_given = false;
};

// Adds an output once: an option given again makes no second one.
void add_output(Options& options, Output output);

// Throws UsageError on anything it cannot take.
Options parse_options(int argc, char** argv);

// --help: made from the same table the parser reads.
std::string usage_text();

// --version: "qrm710-probe 1.0.0".
std::string version_text();
