// The probe as a host: settings, plug-in, device, link, writes, rounds and the
// exit code, each a step of its own.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include <json/value.h>

#include "link/kvxlink.h"
#include "probe/exit_codes.h"
#include "probe/options.h"
#include "probe/plugin_loader.h"
#include "probe/sim_meter.h"

// A step that cannot go on: the exit code and the one line that says why.
struct Failure : std::runtime_error {
  Failure(Exit code, const std::string& message) : std::runtime_error(message), code(code) {}
  Exit code;
};

// How a run ended: the exit code, and for a failure the line that says why.
struct Outcome {
  Exit code;
  std::string message;
};

class Probe {
 public:
  explicit Probe(Options options) : o_(std::move(options)) {}
  // Throws Failure when a step cannot go on.
  Outcome run();

 private:
  Json::Value read_settings() const;
  kvxlink::Settings start_line();
  void load_plugin();
  SPModbus& create_device(const Json::Value& settings);
  void open_link(kvxlink::Settings line_settings);
  bool do_write(const Write& write);
  bool poll(long long round);
  void wait_until(std::chrono::steady_clock::time_point when) const;
  void print_stats(long long completed, long long failed) const;

  std::string note() const { return o_.json ? "# " : ""; }
  void line(const std::string& text) const;

  Options o_;
  // Torn down in reverse: the devices before the plug-in that made them, the
  // simulated meter last.
  std::unique_ptr<SimMeter> sim_;
  std::string plugin_path_;
  std::unique_ptr<Plugin> plugin_;
  DevicePtr device_;
  SPModbus* modbus_ = nullptr;
  std::unique_ptr<kvxlink::Link> link_;
  std::string last_failure_;
};

// Set by SIGINT and SIGTERM: the rounds end, the report is printed.
bool stop_requested();
void install_stop_handlers();
