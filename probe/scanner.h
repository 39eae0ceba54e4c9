// SPDX-License-Identifier: Apache-2.0
// Finding meters on a line: one cheap read at every unit id (and, on RTU, at
// every common line setting), each meter found printed as it is found as the
// options that poll it, progress on standard error.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "link/kvxlink.h"
#include "probe/device_identity.h"
#include "probe/exit_codes.h"
#include "probe/options.h"

class Scanner {
 public:
  // `line`: the line as the driver's device sets it up; `address`: the
  // register to read; `simulated`: the line is the probe's simulated meter;
  // `tap`: what sees every try (--capture; not owned, null: none).
  Scanner(const Options& options, kvxlink::Settings line, int address, bool simulated, kvxlink::Tap* tap);
  // Throws Failure when a line cannot be opened.
  Outcome run();

  // RTU: the common line settings --scan-lines tries, in this order.
  static std::vector<kvxlink::Settings> common_lines(const kvxlink::Settings& line);

 private:
  // A meter found: the options that poll it, what its try found, and how
  // long a question of who it is may wait.
  struct Find {
    int unit = 0;
    std::string options;
    std::string what;
    int timeout_ms = 0;
  };

  void scan_line(const kvxlink::Settings& line, bool first);
  void settle_held();
  bool done() const;
  std::string tried_text() const;
  std::string absent_text() const;
  std::string interruption() const;
  void try_unit(kvxlink::Link& link, const kvxlink::Settings& line, int unit);
  void note_slow(kvxlink::Link& link, const kvxlink::Settings& line);
  int try_timeout_ms(const kvxlink::Settings& line) const;
  int identify_timeout_ms(const kvxlink::Settings& line, int scan_timeout_ms) const;
  std::string poll_options(const kvxlink::Settings& line, int unit) const;
  void found(const kvxlink::Settings& line, Find find, bool answered, std::uint16_t word);
  void release();
  void print_find(const Find& find);
  bool every_unit_alike() const;
  void progress(bool last);

  const Options& o_;
  bool simulated_;
  kvxlink::Tap* tap_;
  int address_;
  std::vector<kvxlink::Settings> lines_;
  std::vector<int> units_;

  std::size_t total_ = 0;
  std::size_t tried_ = 0;
  std::size_t found_ = 0;
  std::size_t untried_ = 0;  // line settings left once meters answered at one
  std::size_t line_errors_ = 0;
  std::size_t absent_ = 0;   // units a gateway answered for: no device there
  int absent_unit_ = 0;      // the first of them
  std::size_t slow_ = 0;     // found, but answered only after their try gave up
  int slow_timeout_ms_ = 0;  // the --scan-timeout that would wait for the slowest
  // TCP: the finds held back while every unit id tried answered with the
  // same register, which a device that ignores the unit id does.
  std::vector<Find> held_;
  int held_unit_ = -1;  // the first of them a serial device may have
  std::uint16_t held_word_ = 0;
  bool held_beyond_ = false;  // among them a unit id no serial device has (0, 248 to 255)
  bool alike_ = true;
  bool interrupted_ = false;
  std::string last_line_error_;
  // Line settings the port could not take, skipped, and the one being tried.
  std::vector<std::string> skipped_;
  const kvxlink::Settings* current_ = nullptr;
  // The line being scanned, which finds are asked who they are on (null
  // between lines), and the units found on it.
  kvxlink::Link* link_ = nullptr;
  std::vector<bool> found_here_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point shown_;
  bool progress_on_terminal_;
};
