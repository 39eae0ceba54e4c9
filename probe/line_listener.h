// SPDX-License-Identifier: Apache-2.0
// The monitor's ear on a real line: the serial device opened read-only
// (link/listen_port.h), each read handed to the line monitor with the time
// it returned, and the monitor's times told back as wall-clock times.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "link/listen_port.h"
#include "monitor/line_monitor.h"

class LineListener {
 public:
  enum class Step { heard, stopped, broken };

  explicit LineListener(std::string device);

  // Opens the device at `settings`' line. False, with error(), when it
  // cannot.
  bool open(const monitor::MonitorSettings& settings);
  // Listens at another setting from now on, with a fresh monitor.
  bool retune(const monitor::MonitorSettings& settings);

  // Waits at most `most_ms` for bytes (or a stop), and appends to `out` what
  // the monitor made of them, or of the silence.
  Step step(int most_ms, monitor::Heard& out);
  // Listening ends: what is pending is settled.
  void finish(monitor::Heard& out);

  std::chrono::system_clock::time_point wall(monitor::Micros us) const;
  const monitor::LineMonitor& monitor() const { return *monitor_; }
  const monitor::MonitorSettings& settings() const { return settings_; }
  const std::string& device() const { return device_; }
  std::size_t bytes() const { return bytes_; }  // since open or retune
  const std::string& error() const { return error_; }

 private:
  monitor::Micros now_us() const;

  std::string device_;
  kvxlink::ListenPort port_;
  monitor::MonitorSettings settings_;
  std::unique_ptr<monitor::LineMonitor> monitor_;
  std::chrono::steady_clock::time_point origin_;
  std::chrono::system_clock::time_point wall_origin_;
  std::size_t bytes_ = 0;
  int empty_reads_ = 0;  // readable, yet nothing came: a line that hung up
  std::string error_;
};
