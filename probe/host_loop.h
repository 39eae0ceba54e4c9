// SPDX-License-Identifier: Apache-2.0
// The probe as a host: settings, plug-in, one device a meter, one link for
// the line, writes, rounds and the exit code, each a step of its own.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/value.h>

#include "link/capture_writer.h"
#include "link/kvxlink.h"
#include "probe/csv_log.h"
#include "probe/display.h"
#include "probe/exit_codes.h"
#include "probe/meters.h"
#include "probe/options.h"
#include "probe/plugin_loader.h"
#include "probe/replay_meter.h"
#include "probe/sim_meter.h"

// A step that cannot go on: the exit code and the one line that says why.
struct Failure : std::runtime_error {
  Failure(Exit code, const std::string& message) : std::runtime_error(message), code(code) {}
  Exit code;
};

class Probe {
 public:
  explicit Probe(Options options);
  // Throws Failure when a step cannot go on.
  Outcome run();

 private:
  // Setting up (host_setup.cpp).
  Json::Value read_settings() const;
  kvxlink::Settings start_line();
  kvxlink::Settings start_replay();
  void start_capture();
  void start_csv();
  void load_plugin();
  DevicePtr create_device(const Json::Value& settings, int slave, unsigned int device_id) const;
  void create_meters(const Json::Value& settings);
  void open_link(kvxlink::Settings line_settings);
  int first_polled_register(KVXSPDevice& device) const;
  Outcome scan(const kvxlink::Settings& line_settings, const Json::Value& settings);
  Outcome read_meters(const Json::Value& settings, const kvxlink::Settings& line_settings);

  // Running (host_loop.cpp).
  std::size_t do_writes();
  bool do_write(Meter& meter, const Write& write);
  void poll_rounds();
  bool poll(std::size_t index, long long round);
  bool may_go_on();
  bool replay_answered();
  bool evidence_written();
  void published(std::size_t index, long long round, double ms, const std::string& when, const std::string& heading);
  void record(const Meter& meter, const std::string& when, long long round, bool completed, const std::string& text);
  std::string value_gloss(const Meter& meter, bool completed) const;
  std::string interruption() const;
  void report();
  std::string prefix(const Meter& meter) const;

  Options o_;
  Display display_;
  // Where the run is, for the line that says what a stop interrupted.
  struct Progress {
    std::size_t writes_sent = 0;
    bool polling = false;
    long long round = 0;  // under way or just done
    long long rounds_done = 0;
    std::string at;  // the meter whose round a stop cut short, or the next one
    bool cut_short = false;
  } progress_;
  bool interrupted_ = false;  // a stop ended the writes or the rounds early
  // Torn down in reverse: the devices before the plug-in that made them, the
  // simulated meter last.
  std::unique_ptr<SimMeter> sim_;
  std::unique_ptr<ReplayMeter> replay_;
  std::string replay_failure_;  // the replay met a request its capture does not answer
  std::string plugin_path_;
  std::unique_ptr<Plugin> plugin_;
  std::vector<Meter> meters_;
  std::unique_ptr<kvxlink::CaptureWriter> capture_;
  std::unique_ptr<CsvLog> csv_;
  std::string evidence_failure_;  // the capture or the CSV log could not be written
  std::unique_ptr<kvxlink::Link> link_;
};
