// SPDX-License-Identifier: Apache-2.0
#include "probe/scanner.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <utility>

#include <json/value.h>
#include <json/writer.h>

#include "modbus/protocol.h"
#include "probe/failure.h"
#include "probe/json_stream.h"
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
// A question of who a device is: 7 bytes out at most (read device
// identification), as many back as a frame holds.
constexpr int identify_frame_bytes = 7 + modbus::max_rtu_adu_size;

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
  for (std::size_t i = 0; i < lines_.size() && !done(); ++i) {
    scan_line(lines_[i], i == 0);
    // Meters answer at one setting of a line: the others need not be tried.
    if (found_ > 0 && i + 1 < lines_.size() && !o_.scan_all_lines && !done()) {
      untried_ = lines_.size() - i - 1;
      total_ = tried_;
      break;
    }
  }
  progress(true);
  if (stop_requested() && tried_ < total_) std::cerr << "qrm710-probe: " << interruption() << std::endl;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  std::cout << "# scan: " << tried_ << " of " << total_ << " tried in " << seconds_text(seconds) << ", " << found_
            << " found"
            << (slow_ > 0 ? " (" + std::to_string(slow_) + " answered late: --scan-timeout " +
                                std::to_string(slow_timeout_ms_) + ")"
                          : std::string())
            << (o_.scan_first && found_ > 0 && tried_ < total_ ? " (--scan-first: the first one)" : "")
            << (untried_ > 0 ? "; " + std::to_string(untried_) +
                                   " more line settings not tried, as meters answered at this one (--scan-all-lines "
                                   "tries them)"
                             : std::string())
            << std::endl;
  if (found_ > 0) return {exit_ok, ""};
  std::string why = "no meter answered (" + tried_text();
  if (absent_ > 0) why += "; the gateway reports no device at " + absent_text();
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
  link_ = &link;
  found_here_.assign(256, false);
  for (int unit : units_) {
    if (done()) break;
    try_unit(link, line, unit);
    if (interrupted_) break;  // the try was cut short: not tried
    ++tried_;
    note_slow(link, line);
    progress(false);
  }
  if (!done()) {
    link.hear_out();
    note_slow(link, line);
  }
  settle_held();
  link_ = nullptr;
}

// The finds held while every unit id answered alike, once the line is
// done: one device answering for all of them, or each a meter.
void Scanner::settle_held() {
  if (!every_unit_alike()) {
    release();
    return;
  }
  // One line that polls it (at a unit id a meter could have), and what it is.
  const int unit = held_unit_ < 0 ? 1 : held_unit_;
  Find one = held_.front();
  for (const Find& find : held_)
    if (find.unit == unit) one = find;
  one.what = "answers for every unit id: a gateway in pass-through, or a device that ignores the unit id (" +
             std::to_string(held_.size()) + " unit ids tried, the same answer from each)";
  held_.clear();
  found_ = 1;
  if (progress_on_terminal_) std::cerr << "\r\x1b[K" << std::flush;
  print_find(one);
}

// Units whose answer came after their try gave up: there, but slower than
// the scan's timeout; the timeout that would have waited for them is said.
void Scanner::note_slow(kvxlink::Link& link, const kvxlink::Settings& line) {
  const int on_the_line = try_timeout_ms(line) - o_.scan_timeout_ms;
  for (const kvxlink::LateAnswer& late : link.take_late_answers()) {
    // A question of who a found unit is, answered late, finds nothing new.
    if (found_here_[static_cast<std::size_t>(late.unit & 0xFF)]) continue;
    found_here_[static_cast<std::size_t>(late.unit & 0xFF)] = true;
    const int wanted = kvxlink::suggested_timeout_ms(late.after_ms - on_the_line);
    slow_timeout_ms_ = std::max(slow_timeout_ms_, wanted);
    ++found_;
    ++slow_;
    char after[32];
    std::snprintf(after, sizeof after, "%.0f", late.after_ms);
    if (progress_on_terminal_) std::cerr << "\r\x1b[K" << std::flush;
    print_find({late.unit, poll_options(line, late.unit),
                std::string("answered late, ") + after + " ms after the request: a slow meter; --scan-timeout " +
                    std::to_string(wanted) + " waits for it",
                identify_timeout_ms(line, wanted)});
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

// Where a gateway said no device is: "unit 5", "3 units", "any of them".
std::string Scanner::absent_text() const {
  if (absent_ == tried_ && tried_ > 1) return "any of them";
  if (absent_ == 1) return "unit " + std::to_string(absent_unit_);
  return std::to_string(absent_) + " units";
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
  std::uint16_t word = 0;
  bool answered = false;
  switch (link.probe_unit(unit, address_, try_timeout_ms(line), &word)) {
    case kvxlink::Presence::answered:
      what = "answered";
      answered = true;
      break;
    case kvxlink::Presence::exception:
      what = "answered " + modbus::exception_text(link.last_exception()) + ": a device is there";
      break;
    case kvxlink::Presence::no_device:
      if (absent_++ == 0) absent_unit_ = unit;
      release();  // not every unit id answers: the finds held are meters
      return;
    case kvxlink::Presence::silent:
      release();
      return;
    case kvxlink::Presence::interrupted:
      interrupted_ = true;
      return;
    case kvxlink::Presence::line_error:
      ++line_errors_;
      last_line_error_ = link.last_error();
      release();
      return;
  }
  ++found_;
  found_here_[static_cast<std::size_t>(unit & 0xFF)] = true;
  found(line, {unit, poll_options(line, unit), what, identify_timeout_ms(line, o_.scan_timeout_ms)}, answered, word);
}

// On TCP a find waits while every unit id so far answered alike; the first
// that does not lets them all out.
void Scanner::found(const kvxlink::Settings& line, Find find, bool answered, std::uint16_t word) {
  const bool same = held_.empty() || word == held_word_;
  if (line.transport == kvxlink::Settings::Transport::tcp && alike_ && answered && same && held_.size() == tried_) {
    const int unit = find.unit;
    held_word_ = word;
    held_beyond_ = held_beyond_ || unit < 1 || unit > 247;
    if (held_unit_ < 0 && unit >= 1 && unit <= 247) held_unit_ = unit;
    held_.push_back(std::move(find));
    return;
  }
  release();
  if (progress_on_terminal_) std::cerr << "\r\x1b[K" << std::flush;
  print_find(find);
}

// A find's line, then, where the device says who it is, a line of that
// under it; with --json also one object on the JSON stream (the lines
// themselves then go to standard error, where standard output points).
void Scanner::print_find(const Find& find) {
  const DeviceIdentity identity = link_ != nullptr ? identify(*link_, find.unit, find.timeout_ms) : DeviceIdentity{};
  std::cout << find.options << "  # " << find.what << std::endl;
  if (!identity.empty()) std::cout << "#   unit " << find.unit << ": " << identity_text(identity) << std::endl;
  if (!o_.json) return;
  Json::Value object(Json::objectValue);
  object["unit"] = find.unit;
  object["options"] = find.options;
  object["found"] = find.what;
  add_identity(object, identity);
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  if (!JsonStream::object(Json::writeString(builder, object))) stop_for_closed_output();
}

void Scanner::release() {
  alike_ = false;
  if (!held_.empty() && progress_on_terminal_) std::cerr << "\r\x1b[K" << std::flush;
  std::vector<Find> held;
  held.swap(held_);
  for (const Find& find : held) print_find(find);
}

// Every unit id tried, the same answer from each, and among them one that no
// device behind a gateway's serial line has (0, 248 to 255) or sixteen and
// more: one device answering for all of them, not that many meters (a few
// like meters on one line may well read the same).
bool Scanner::every_unit_alike() const {
  return alike_ && held_.size() >= 3 && held_.size() == tried_ && (held_beyond_ || held_.size() >= 16);
}

// The answer must come within the scan's timeout once the frames are through:
// at 2400 baud a request and its answer take 69 ms on the line alone.
int Scanner::try_timeout_ms(const kvxlink::Settings& line) const {
  if (line.transport == kvxlink::Settings::Transport::tcp) return o_.scan_timeout_ms;
  const double char_ms = kvxlink::line::char_ms(line.baud, line.data_bits, line.parity, line.stop_bits);
  return o_.scan_timeout_ms + static_cast<int>(std::ceil(try_frame_bytes * char_ms));
}

// A question of who a device is may be answered with a whole frame.
int Scanner::identify_timeout_ms(const kvxlink::Settings& line, int scan_timeout_ms) const {
  if (line.transport == kvxlink::Settings::Transport::tcp) return scan_timeout_ms;
  const double char_ms = kvxlink::line::char_ms(line.baud, line.data_bits, line.parity, line.stop_bits);
  return scan_timeout_ms + static_cast<int>(std::ceil(identify_frame_bytes * char_ms));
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
