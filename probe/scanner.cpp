// SPDX-License-Identifier: Apache-2.0
#include "probe/scanner.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>

#include "modbus/protocol.h"
#include "probe/failure.h"
#include "probe/stop.h"

namespace {

constexpr int common_speeds[] = {9600, 19200, 38400, 4800, 2400, 115200};

// How each character is sent (with 8 data bits): parity and stop bits.
struct CharacterFormat {
  char parity;
  int stop_bits;
};
constexpr CharacterFormat common_formats[] = {{'N', 1}, {'E', 1}, {'O', 1}, {'N', 2}};

// A read of one register: 8 bytes out, 7 back.
constexpr int try_frame_bytes = modbus::rtu_request_size(modbus::fc_read_holding_registers, 0) +
                                modbus::rtu_answer_size(modbus::fc_read_holding_registers,
                                                        modbus::read_byte_count(modbus::fc_read_holding_registers, 1));

std::vector<int> all_units(bool rtu) {
  std::vector<int> units;
  for (int unit = rtu ? 1 : 0; unit <= (rtu ? 247 : 255); ++unit) units.push_back(unit);
  return units;
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// "9600 8N1".
std::string line_text(const kvxlink::Settings& line) {
  return std::to_string(line.baud) + " " + std::to_string(line.data_bits) + line.parity +
         std::to_string(line.stop_bits);
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, seconds < 10 ? "%.1f s" : "%.0f s", seconds);
  return text;
}

}  // namespace

Scanner::Scanner(const Options& options, kvxlink::Settings line, int address, bool simulated, kvxlink::Tap* tap)
    : o_(options),
      simulated_(simulated),
      tap_(tap),
      address_(address),
      units_(options.slaves.empty() ? all_units(options.rtu_framed()) : options.slaves),
      progress_on_terminal_(isatty(STDERR_FILENO) == 1) {
  lines_ = o_.scan_lines ? common_lines(line) : std::vector<kvxlink::Settings>{line};
  total_ = lines_.size() * units_.size();
}

std::vector<kvxlink::Settings> Scanner::common_lines(const kvxlink::Settings& line) {
  std::vector<kvxlink::Settings> lines;
  for (int speed : common_speeds)
    for (const CharacterFormat& format : common_formats) {
      kvxlink::Settings each = line;
      each.baud = speed;
      each.data_bits = 8;
      each.parity = format.parity;
      each.stop_bits = format.stop_bits;
      lines.push_back(each);
    }
  return lines;
}

Outcome Scanner::run() {
  start_ = std::chrono::steady_clock::now();
  shown_ = start_;
  for (std::size_t i = 0; i < lines_.size() && !done(); ++i) scan_line(lines_[i], i == 0);
  progress(true);
  if (stop_requested() && tried_ < total_) std::cerr << "qrm710-probe: " << interruption() << std::endl;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  std::cout << "# scan: " << tried_ << " of " << total_ << " tried in " << seconds_text(seconds) << ", " << found_
            << " found"
            << (slow_ > 0 ? " (" + std::to_string(slow_) + " answered late: --scan-timeout " +
                                std::to_string(slow_timeout_ms_) + ")"
                          : std::string())
            << (o_.scan_first && found_ > 0 && tried_ < total_ ? " (--scan-first: the first one)" : "") << std::endl;
  if (found_ > 0) return {exit_ok, ""};
  std::string why = "no meter answered (" + tried_text();
  if (absent_ > 0) why += "; the gateway reports no device at " + std::to_string(absent_);
  if (line_errors_ > 0) why += "; " + std::to_string(line_errors_) + " line errors, the last: " + last_line_error_;
  return {exit_no_rounds, why + ")"};
}

// A stop, or with --scan-first a meter found, ends the scan.
bool Scanner::done() const { return stop_requested() || interrupted_ || (o_.scan_first && found_ > 0); }

// The line settings the port cannot take are skipped, the first one apart:
// a port that takes not even that is no port to scan.
void Scanner::scan_line(const kvxlink::Settings& line, bool first) {
  kvxlink::Link link(line);
  link.set_tap(tap_);
  if (!link.open()) {
    if (first) throw Failure(exit_unreachable, link.last_error());
    skipped_.push_back(line_text(line));
    total_ -= units_.size();
    if (progress_on_terminal_) std::cerr << "\r\x1b[K";
    std::cerr << "scan: " << line_text(line) << " skipped: the port does not open at this setting ("
              << link.last_error() << ")" << std::endl;
    return;
  }
  current_ = &line;
  for (int unit : units_) {
    if (done()) return;
    try_unit(link, line, unit);
    if (interrupted_) return;  // the try was cut short: not tried
    ++tried_;
    note_slow(link, line);
    progress(false);
  }
  if (done()) return;
  link.hear_out();
  note_slow(link, line);
}

// Units whose answer came after their try gave up: there, but slower than
// the scan's timeout; the timeout that would have waited for them is said.
void Scanner::note_slow(kvxlink::Link& link, const kvxlink::Settings& line) {
  const int on_the_line = try_timeout_ms(line) - o_.scan_timeout_ms;
  for (const kvxlink::LateAnswer& late : link.take_late_answers()) {
    const int wanted = kvxlink::suggested_timeout_ms(late.after_ms - on_the_line);
    slow_timeout_ms_ = std::max(slow_timeout_ms_, wanted);
    ++found_;
    ++slow_;
    char after[32];
    std::snprintf(after, sizeof after, "%.0f", late.after_ms);
    if (progress_on_terminal_) std::cerr << "\r\x1b[K" << std::flush;
    std::cout << poll_options(line, late.unit) << "  # answered late, " << after
              << " ms after the request: a slow meter; --scan-timeout " << wanted << " waits for it" << std::endl;
  }
}

// "247 tried at 9600 8N1; other speeds and framings: --scan-lines".
std::string Scanner::tried_text() const {
  std::string text = std::to_string(tried_) + (tried_ < total_ ? " of " + std::to_string(total_) : "") + " tried";
  // Behind a device server the line's settings are the server's.
  if (lines_.front().transport != kvxlink::Settings::Transport::rtu) return text;
  if (lines_.size() == 1)
    return text + " at " + line_text(lines_.front()) + "; other speeds and framings: --scan-lines";
  std::vector<std::string> speeds, framings;
  for (int speed : common_speeds) speeds.push_back(std::to_string(speed));
  for (const CharacterFormat& format : common_formats)
    framings.push_back(std::string("8") + format.parity + std::to_string(format.stop_bits));
  text += " at " + std::to_string(lines_.size() - skipped_.size()) + " line settings (" + joined(speeds) +
          " baud, each " + joined(framings) + ")";
  if (!skipped_.empty()) text += "; skipped: " + joined(skipped_);
  return text;
}

std::string Scanner::interruption() const {
  std::string text =
      stop_cause() + ": the scan stopped after " + std::to_string(tried_) + " of " + std::to_string(total_) + " tries";
  if (current_ != nullptr && current_->transport == kvxlink::Settings::Transport::rtu)
    text += " (at " + line_text(*current_) + ")";
  return text + ", " + std::to_string(found_) + " found";
}

// An exception answer is a device there (maybe another kind), but for a
// gateway's exceptions 10 and 11, which say there is none; a timeout is
// nothing.
void Scanner::try_unit(kvxlink::Link& link, const kvxlink::Settings& line, int unit) {
  std::string what;
  switch (link.probe_unit(unit, address_, try_timeout_ms(line))) {
    case kvxlink::Presence::answered:
      what = "answered";
      break;
    case kvxlink::Presence::exception:
      what = "answered " + modbus::exception_text(link.last_exception()) + ": a device is there";
      break;
    case kvxlink::Presence::no_device:
      ++absent_;
      return;
    case kvxlink::Presence::silent:
      return;
    case kvxlink::Presence::interrupted:
      interrupted_ = true;
      return;
    case kvxlink::Presence::line_error:
      ++line_errors_;
      last_line_error_ = link.last_error();
      return;
  }
  ++found_;
  if (progress_on_terminal_) std::cerr << "\r\x1b[K" << std::flush;
  std::cout << poll_options(line, unit) << "  # " << what << std::endl;
}

// The answer must come within the scan's timeout once the frames are through:
// at 2400 baud a request and its answer take 69 ms on the line alone.
int Scanner::try_timeout_ms(const kvxlink::Settings& line) const {
  if (line.transport == kvxlink::Settings::Transport::tcp) return o_.scan_timeout_ms;
  const double char_ms = kvxlink::line::char_ms(line.baud, line.data_bits, line.parity, line.stop_bits);
  return o_.scan_timeout_ms + static_cast<int>(std::ceil(try_frame_bytes * char_ms));
}

std::string Scanner::poll_options(const kvxlink::Settings& line, int unit) const {
  const std::string slave = "--slave " + std::to_string(unit);
  if (simulated_) return "--sim-unit " + std::to_string(unit) + " " + slave;
  if (line.transport == kvxlink::Settings::Transport::tcp)
    return "--tcp " + line.host + ":" + std::to_string(line.port) + " " + slave;
  if (line.transport == kvxlink::Settings::Transport::rtu_tcp)
    return "--rtu-tcp " + line.host + ":" + std::to_string(line.port) + " " + slave;
  std::string text = "--rtu " + line.device + " --baud " + std::to_string(line.baud);
  if (line.parity != 'N') text += std::string(" --parity ") + line.parity;
  if (line.data_bits != 8) text += " --data-bits " + std::to_string(line.data_bits);
  if (line.stop_bits != 1) text += " --stop-bits " + std::to_string(line.stop_bits);
  return text + " " + slave;
}

// On a terminal one line redrawn in place; otherwise a line every few seconds.
void Scanner::progress(bool last) {
  const auto now = std::chrono::steady_clock::now();
  const auto every = progress_on_terminal_ ? std::chrono::milliseconds(100) : std::chrono::milliseconds(2000);
  if (last) {
    if (progress_on_terminal_) std::cerr << "\r\x1b[K" << std::flush;
    return;
  }
  if (now - shown_ < every) return;
  shown_ = now;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const double left = tried_ == 0 ? 0.0 : elapsed / tried_ * (total_ - tried_);
  const bool rtu = current_ != nullptr && current_->transport == kvxlink::Settings::Transport::rtu;
  const std::string text = "scan: " + std::to_string(tried_) + " of " + std::to_string(total_) + " tried" +
                           (rtu ? " at " + line_text(*current_) : "") + ", " + std::to_string(found_) +
                           " found, about " + seconds_text(left) + " left";
  if (progress_on_terminal_)
    std::cerr << "\r" << text << "\x1b[K" << std::flush;
  else
    std::cerr << text << std::endl;
}
