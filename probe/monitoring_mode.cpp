// SPDX-License-Identifier: Apache-2.0
#include "probe/monitoring_mode.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "link/tap.h"
#include "probe/exchange_text.h"
#include "probe/failure.h"
#include "probe/line_search.h"
#include "probe/local_time.h"
#include "probe/monitor_screen.h"
#include "probe/stop.h"
#include "probe/unit_table.h"

namespace {

// Carries a listening run from start to exit code: it opens the line, starts the capture and the
// outputs, searches for the line's settings when o.baud is below zero, and then steps the
// listener. The steps end on a stop request, enough completed rounds, evidence that could not be
// written or a broken line. What is heard goes through take, which counts and captures the frames,
// then passes the exchanges to the statistics, the sinks and the meters, in that order. The
// counters and lost_ gathered on the way are what report and outcome work from.
std::unique_ptr<RoundSink> screen(Session& s, const monitor::UnitStats& stats) {
  const bool redraw = Display::terminal() && !s.options.json;
  return std::make_unique<MonitorScreen>(s.display, stats, s.options.view, redraw, !s.options.json);
}

// Zero or less counts as not given, and the line falls back to 9600 baud, no parity, 8 data bits
// and 1 stop bit. Without a given baud, these are what the port is first opened with and what the
// search gets as its base. The frame gap keeps the default of MonitorSettings unless one above
// zero is given.
monitor::MonitorSettings given_settings(const Options& o) {
  monitor::MonitorSettings settings;
  settings.line.baud = o.baud > 0 ? o.baud : 9600;
  settings.line.parity = o.parity != 0 ? o.parity : 'N';
  settings.line.data_bits = o.data_bits > 0 ? o.data_bits : 8;
  settings.line.stop_bits = o.stop_bits > 0 ? o.stop_bits : 1;
  if (o.frame_gap_ms > 0) settings.frame_gap_ms = o.frame_gap_ms;
  settings.timeout_ms = o.timeout_ms;
  return settings;
}

// The kernel's name of the port ("ttyUSB0"), also behind a link such as
// /dev/serial/by-id/..., which is where the adapter's settings are found.
std::string port_name(const std::string& device) {
  // realpath allocates the result, which is freed once it is copied into path. If it fails, the
  // name is used as given, and free accepts the null pointer.
  char* real = realpath(device.c_str(), nullptr);
  const std::string path = real != nullptr ? real : device;
  std::free(real);
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  // Room for a blank, two hex digits and the terminating zero. The blank is left out before the
  // first byte: 0x01 and 0xa0 give "01 a0".
  char byte[4];
  for (std::uint8_t b : bytes) {
    std::snprintf(byte, sizeof byte, "%s%02x", text.empty() ? "" : " ", b);
    text += byte;
  }
  return text;
}

}  // namespace

// The meters are built here, so a plug-in whose device starts with no read ends the run before
// open touches the line.
MonitoringMode::MonitoringMode(Session& session) : s_(session), listener_(session.options.device), meters_(session) {}

Outcome MonitoringMode::run() {
  open();
  listen();
  monitor::Heard rest;
  // The listener may still hold something when listening ends. It is taken before the end is put
  // together, so the counts in the report and the choice of exit code include it.
  listener_.finish(rest);
  // What the end cut short is shown, but no round is failed for it: the
  // line did not fail, the listening ended.
  take(rest, false);
  RunEnd end{stop_requested() ? stop_cause() : "", report(), outcome()};
  sinks_->finished(end);
  return end.outcome;
}

// The line is opened first (a device that is no serial port ends the run
// before any file is made), then the capture and the outputs, before the settings are
// looked for: a capture that is refused ends the run before it listens.
void MonitoringMode::open() {
  const Options& o = s_.options;
  const monitor::MonitorSettings base = given_settings(o);
  if (!listener_.open(base)) throw Failure(exit_unreachable, listener_.error());
  s_.evidence.start_capture();
  sinks_.emplace(screen(s_, stats_), o, OutputPlace{RoundKind::driver, s_.evidence, true});
  if (o.baud < 0) find_line(base);
  // The settings are read back from the listener and not from base, because a search may have
  // ended on others.
  s_.display.note("listening on " + o.device + " at " + monitor::line_text(listener_.settings().line) +
                  ", read-only: nothing is ever sent; RTS and DTR as opening the port left them");
}

// Returns only when settings were chosen. A broken line, a stop and a search without a choice all
// throw, so listen is not entered and the sinks are not told of an end.
void MonitoringMode::find_line(const monitor::MonitorSettings& base) {
  // std::to_string writes six decimals, and the first three characters keep one of them for times
  // below 10 s: 2500 ms becomes "2.500000" and then "2.5".
  s_.display.note("finding the line's settings on " + s_.options.device + " from its traffic (about " +
                  std::to_string(listen_ms_per_setting / 1000.0).substr(0, 3) + " s a setting, up to " +
                  std::to_string(candidate_lines().size()) + " settings)");
  const LineSearch search = search_line(listener_, base, s_.display);
  if (search.broken) throw Failure(exit_unreachable, listener_.error());
  if (search.stopped) throw Failure(exit_no_traffic, stop_cause() + " while finding the line's settings");
  if (search.choice.verdict != monitor::LineChoice::Verdict::chosen)
    throw Failure(exit_no_traffic, s_.options.device + ": " + search.choice.evidence);
  s_.display.note("line settings: " + monitor::line_text(listener_.settings().line) + " (" + search.choice.evidence +
                  ")");
}

void MonitoringMode::listen() {
  const Options& o = s_.options;
  monitor::Heard heard;
  // The limit counts completed rounds of all units together, not failed ones. It is tested between
  // steps, and take works through everything a step brought, so a few more rounds than asked for
  // may complete.
  while (!stop_requested() && may_go_on() && (!o.rounds_given || meters_.completed() < o.rounds)) {
    const LineListener::Step step = listener_.step(10, heard);
    // Taken before the step's result is looked at, so that what arrived along with a break still
    // counts.
    take(heard);
    heard.clear();
    if (step == LineListener::Step::broken) {
      // No Failure is thrown here: by returning, run still tells the sinks the summary, and
      // outcome finds the reason in lost_.
      lost_ = listener_.error();
      return;
    }
    if (!bursts_said_ && listener_.monitor().bursts().count > 0) {
      bursts_said_ = true;
      s_.display.note(monitor::burst_note(port_name(o.device), listener_.monitor().bursts()));
    }
  }
}

void MonitoringMode::take(const monitor::Heard& heard, bool to_driver) {
  for (const monitor::Frame& frame : heard.frames) {
    ++frames_;
    if (frame.ok()) ++good_frames_;
    capture(frame);
    if (!frame.ok() && s_.options.debug) debug(frame);
  }
  for (const monitor::Exchange& e : heard.exchanges) {
    ++exchanges_;
    // The screen reads stats_ by reference, so the exchange is added before the sinks hear of it.
    // The meters come last, which puts an exchange's line ahead of the line of the round it ends.
    stats_.add(e);
    const std::string time = iso_time(listener_.wall(e.time_us));
    // The event points at e, which lives in `heard`, and listen clears that after take. A sink
    // that needs the exchange later has to copy it.
    sinks_->exchange({time, exchange_line(time, e), &e});
    if (to_driver) meters_.heard(e, time, *sinks_);
  }
}

// A frame that failed its CRC is kept as it was heard: the capture's
// readers check the CRC themselves and mark it.
void MonitoringMode::capture(const monitor::Frame& frame) {
  kvxlink::Tap* tap = s_.evidence.tap();
  if (tap == nullptr) return;
  kvxlink::TapEvent event;
  event.kind = frame.ok() ? kvxlink::TapEvent::Kind::received : kvxlink::TapEvent::Kind::discarded;
  event.when = listener_.wall(frame.end_us);
  event.bytes = frame.bytes.data();
  event.length = frame.bytes.size();
  event.rtu = true;
  // In RTU the address is the first byte; calling front() on an empty frame would be undefined.
  if (!frame.bytes.empty()) event.unit = frame.bytes.front();
  if (!frame.ok()) event.text = monitor::fault_name(frame.fault);
  tap->event(event);
}

void MonitoringMode::debug(const monitor::Frame& frame) const {
  std::cerr << iso_time(listener_.wall(frame.end_us)) << " bad frame (" << monitor::fault_name(frame.fault) << ", "
            << frame.bytes.size() << " bytes): " << hex(frame.bytes) << std::endl;
}

// False ends the loop in listen without a reason of its own; outcome gets it from the evidence's
// failure text.
bool MonitoringMode::may_go_on() { return s_.evidence.written(); }

std::vector<std::string> MonitoringMode::report() const {
  std::vector<std::string> lines = {iso_time(std::chrono::system_clock::now()) + " heard on " + s_.options.device +
                                    " at " + monitor::line_text(listener_.settings().line) + ": " +
                                    std::to_string(listener_.bytes()) + " bytes, " + std::to_string(frames_) +
                                    " frames (" + std::to_string(good_frames_) + " CRCs good), " +
                                    std::to_string(exchanges_) + " exchanges"};
  for (const std::string& line : unit_table(stats_)) lines.push_back(line);
  for (const std::string& line : meters_.report()) lines.push_back(line);
  return lines;
}

// The first case that fits wins. Failed evidence outranks everything, and a run without one good
// frame reports that, with a lost line put in front of the text. Too few rounds comes last: with 5
// asked for and 3 completed on a sound line, the result is exit_no_rounds. A run stopped by the
// user after good frames, with no round count given, is exit_ok.
Outcome MonitoringMode::outcome() const {
  if (!s_.evidence.failure().empty()) return {exit_evidence, s_.evidence.failure()};
  const std::string lost = lost_.empty() ? "" : "the line was lost: " + lost_ + "; ";
  if (good_frames_ == 0) {
    const std::string what =
        listener_.bytes() == 0
            ? "no byte heard: check that the master polls, the wiring (A and B, and only them), and the device"
            : std::to_string(listener_.bytes()) +
                  " bytes heard, none in a frame that passed its CRC: check the line settings (leave out --baud to "
                  "have them found), A and B swapped, termination and bias";
    return {exit_no_traffic,
            lost + s_.options.device + " at " + monitor::line_text(listener_.settings().line) + ": " + what};
  }
  if (!lost_.empty()) return {exit_unreachable, "the line was lost: " + lost_};
  if (s_.options.rounds_given && meters_.completed() < s_.options.rounds)
    return {exit_no_rounds, "of the " + std::to_string(s_.options.rounds) + " driver rounds asked for, " +
                                std::to_string(meters_.completed()) + " completed"};
  return {exit_ok, ""};
}
