// The probe's command line: what a run is asked to do.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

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

struct Options {
  bool help = false;

  std::string plugin;
  unsigned int device_id = 1;
  std::string settings_file;
  long long rounds = 0;
  bool rounds_given = false;
  long long interval_ms = 1000;
  bool json = false;
  std::vector<Write> writes;

  bool tcp = false;
  bool rtu = false;
  std::string host;
  int port = 0;
  std::string device;
  int baud = -1;
  char parity = 0;
  int data_bits = -1;
  int stop_bits = -1;
  int slave = -1;
  int timeout_ms = 1000;
  bool debug = false;

  SimMeter::Options sim;
  bool sim_given = false;
};

// Throws UsageError on anything it cannot take.
Options parse_options(int argc, char** argv);

// --help: made from the same table the parser reads.
std::string usage_text();
