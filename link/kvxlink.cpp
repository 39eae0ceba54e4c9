// SPDX-License-Identifier: Apache-2.0
#include "link/kvxlink.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "link/real_port.h"
#include "link/request_pdu.h"
#include "link/trace.h"

namespace kvxlink {
namespace {

// Runs the register requests a device has queued over one serial or TCP line and hands each
// outcome back to the device. A request is range-checked first, then built into a PDU and tried by
// perform_once, and it ends either as answered or as one counted failure. Scans and single reads
// take the same path without a device. The request methods set what_ before anything can fail,
// because say() builds the error text from it. They share the statistics and the quiet times that
// hold back the next request, which opening the line resets.
struct CauseName {
  Cause cause;
  const char* name;
};

constexpr CauseName cause_names[] = {
    {Cause::none, "answered"},
    {Cause::silent, "silent"},
    {Cause::late, "late"},
    {Cause::garbled, "garbled"},
    {Cause::mismatched, "mismatched"},
    {Cause::not_modbus, "not Modbus TCP"},
    {Cause::exception, "exception"},
    {Cause::no_device, "no device"},
    {Cause::line_down, "line down"},
    {Cause::busy, "line busy"},
    {Cause::over_limits, "over Modbus limits"},
    {Cause::interrupted, "interrupted"},
};

// Modbus addresses are 16 bits and a request must not run past the last one.
bool within_limits(const runtime::Request& request) {
  const int max_count = request.kind == runtime::Request::Kind::read        ? modbus::max_read_registers
                        : request.kind == runtime::Request::Kind::write_one ? 1
                                                                            : modbus::max_write_registers;
  // A write must carry exactly as many values as its count says, so a single write passes only
  // with one value and a count of 1. A read brings no values, so they are not looked at.
  const bool values_ok =
      request.kind == runtime::Request::Kind::read || request.values.size() == static_cast<std::size_t>(request.count);
  // Compared without adding to the address, which a device may pass up to
  // INT_MAX: the sum would overflow and let the request through.
  return values_ok && request.count >= 1 && request.count <= max_count && request.address >= 0 &&
         request.address <= 0x10000 - request.count;
}

std::uint8_t function_of(const runtime::Request& request) {
  switch (request.kind) {
    case runtime::Request::Kind::read:
      return modbus::fc_read_holding_registers;
    case runtime::Request::Kind::write_one:
      return modbus::fc_write_single_register;
    case runtime::Request::Kind::write_many:
      return modbus::fc_write_multiple_registers;
  }
  // Reached only by a kind outside the enum. The switch has no default, so a compiler can warn
  // when a new kind is left out.
  return 0;
}

// Worth another try: the line or the timing failed, not the meter's verdict.
bool retryable(Cause cause) {
  switch (cause) {
    case Cause::silent:
    case Cause::late:
    case Cause::garbled:
    case Cause::mismatched:
    case Cause::line_down:
    case Cause::busy:
      return true;
    // An exception would most likely come back the same, and an interrupted request must end at
    // once, so neither is tried again.
    default:
      return false;
  }
}

// Folds the causes into what a scan needs to know. A late answer counts as silent, since nothing
// complete came in time; whatever says nothing about the unit itself falls to line_error, with the
// details left in last_error().
Presence presence_of(Cause cause) {
  switch (cause) {
    case Cause::none:
      return Presence::answered;
    case Cause::exception:
      return Presence::exception;
    case Cause::no_device:
      return Presence::no_device;
    case Cause::silent:
    case Cause::late:
      return Presence::silent;
    case Cause::interrupted:
      return Presence::interrupted;
    default:
      return Presence::line_error;
  }
}

}  // namespace

// Looks the cause up by value, so the rows of the table may stand in any order. A cause without a
// row gives "?", never null.
const char* cause_name(Cause cause) {
  for (const CauseName& c : cause_names)
    if (c.cause == cause) return c.name;
  return "?";
}

bool supported_baud(int baud) { return line::baud_constant(baud) != 0; }

int suggested_timeout_ms(double seen_ms) {
  constexpr double margin = 1.2;
  constexpr int step = 100;
  // Zero, a negative value and NaN all fail the comparison and count as 0, which ends as the
  // smallest timeout, 100 ms. For 400 ms seen, 480 is wanted, which makes 5 steps and 500 ms.
  const double wanted = seen_ms > 0.0 ? seen_ms * margin : 0.0;
  const double steps = std::ceil(wanted / step);
  // Capped at a million steps while still a double, because converting a larger value to int could
  // overflow.
  return steps >= 1e6 ? 100000000 : std::max(step, static_cast<int>(steps) * step);
}

std::string Settings::describe() const {
  if (transport == Transport::tcp) return "tcp " + host + ":" + std::to_string(port) + " unit " + std::to_string(slave);
  if (transport == Transport::rtu_tcp)
    return "rtu-tcp " + host + ":" + std::to_string(port) + " slave " + std::to_string(slave);
  // The parity letter is appended to a string. Added straight to the int before it, it would turn
  // into a number.
  return "rtu " + device + " " + std::to_string(baud) + " " + std::to_string(data_bits) + parity +
         std::to_string(stop_bits) + " slave " + std::to_string(slave);
}

Settings with_device_line(Settings settings, const SPModbus& device) {
  settings.baud = device.baud_rate;
  settings.data_bits = device.data_bits;
  settings.stop_bits = device.stop_bits;
  // Anything but even or odd parity becomes 'N'.
  settings.parity = device.parity == PARITY_EVEN ? 'E' : device.parity == PARITY_ODD ? 'O' : 'N';
  settings.slave = device.slave_id;
  // A device without a port name keeps the serial device already in the settings.
  if (!device.port_name.empty()) settings.device = device.port_name;
  return settings;
}

Link::Link(Settings settings) : Link(std::move(settings), nullptr) {}

// The limits are applied before the port is made, because RealPort is built from settings_, and
// the clock is read only once there is a port to ask. A null port means the real line. Nothing is
// opened here.
Link::Link(Settings settings, std::unique_ptr<Port> port) : settings_(std::move(settings)), port_(std::move(port)) {
  if (settings_.timeout_ms < 1) settings_.timeout_ms = 1;
  if (settings_.retries < 0) settings_.retries = 0;
  if (!port_) port_ = std::make_unique<RealPort>(settings_);
  if (settings_.debug) trace_ = std::make_unique<Trace>(stderr);
  heard_ = port_->now();
  quiet_ms_ = quiet_after_bytes_ms_ = frame_gap_ms();
}

// The tap may be gone by now: the line closes without a word.
Link::~Link() { port_->close(); }

double Link::frame_gap_ms() const {
  // RTU over TCP does not return here: it keeps the gap worked out from the serial settings, so
  // these must match the line behind the device server.
  if (tcp()) return 0.0;
  const int extra = settings_.extra_gap_ms > 0 ? settings_.extra_gap_ms : 0;
  return line::frame_gap_ms(settings_.baud, settings_.data_bits, settings_.parity, settings_.stop_bits) + extra;
}

bool Link::open() {
  close();
  std::string error;
  if (!port_->open(error)) {
    last_error_ = error;
    return false;
  }
  // The first successful open is no reconnect, and a failed one has returned above without being
  // counted.
  if (ever_connected_) ++stats_.reconnects;
  ever_connected_ = true;
  // A fresh line: nothing of an earlier exchange can come on it (TCP), and
  // a serial device opened again is quiet for all the link can tell.
  heard_ = port_->now();
  quiet_ms_ = quiet_after_bytes_ms_ = frame_gap_ms();
  // Only the awaited answers are dropped. silent_streak_ keeps its counts, so a unit's run of
  // silent tries outlasts a reopened line.
  silent_.clear();
  stale_ = false;
  // RTU: another master may be talking; the first request listens first.
  listen_first_ = !tcp();
  other_master_.clear();
  const std::string address = settings_.host + ":" + std::to_string(settings_.port);
  const std::string where = tcp()       ? "tcp " + address
                            : rtu_tcp() ? "rtu-tcp " + address
                                        : "rtu " + settings_.device + " " + std::to_string(settings_.baud) + " " +
                                              std::to_string(settings_.data_bits) + settings_.parity +
                                              std::to_string(settings_.stop_bits);
  tell(TapEvent::Kind::opened, nullptr, 0, -1, where);
  return true;
}

void Link::close() {
  // A second close does nothing, so the tap is not told twice of one closing.
  if (!port_ || !port_->is_open()) return;
  port_->close();
  tell(TapEvent::Kind::closed, nullptr, 0, -1, last_cause_ == Cause::none ? std::string() : last_error_);
}

bool Link::adopt(Connector connect) {
  close();
  // Changed after close(), so that the closing event still carries the old framing, and before
  // RealPort is built from these settings.
  settings_.transport = Settings::Transport::tcp;
  port_ = std::make_unique<RealPort>(settings_, std::move(connect));
  return open();
}

// open() would drop a working connection, so it is called only when the port is closed.
bool Link::ensure_open() { return port_->is_open() || open(); }

bool Link::unit_allowed(int unit) {
  // RTU's 0 is the broadcast address, which no meter answers.
  const int low = tcp() ? 0 : 1;
  const int high = tcp() ? 255 : 247;
  if (unit >= low && unit <= high) return true;
  // Leaves the bare reason in last_error_. The callers pass it on to say(), which puts the
  // request's words in front.
  last_error_ = "unit id " + std::to_string(unit) + " outside " + std::to_string(low) + ".." + std::to_string(high);
  return false;
}

std::size_t Link::service(SPModbus& device, std::size_t limit) {
  std::size_t done = 0;
  while (done < limit) {
    // Taken one at a time, because an answer handed over by perform() may queue further requests,
    // which then run in this same loop. Failed requests count towards the limit too.
    std::optional<runtime::Request> request = runtime::requests(device).take();
    if (!request) break;
    perform(device, *request);
    ++done;
    // Stopping: what the device queues after hearing of it waits.
    if (last_cause_ == Cause::interrupted) break;
  }
  return done;
}

// Records the outcome in all three forms and returns the cause, so that a caller can return it in
// the same statement.
Cause Link::say(Cause cause, const std::string& why) {
  last_cause_ = cause;
  last_reason_ = why;
  last_error_ = what_ + ": " + why;
  return cause;
}

// Called once for a failed request, after its last try, not once for each try. That keeps requests
// equal to answered plus errors plus interrupted.
void Link::count_failure(Cause cause) {
  if (cause == Cause::interrupted) {
    ++stats_.interrupted;
    return;
  }
  ++stats_.errors;
  ++stats_.failed[static_cast<int>(cause)];
}

Cause Link::perform_once(int unit, const frames::Pdu& pdu, Kind kind, int timeout_ms, int late_ms, Answer& answer) {
  for (int attempt = 0;; ++attempt) {
    const Cause cause = exchange(unit, pdu, kind, timeout_ms, late_ms, answer);
    // With retries at 2, attempts 0, 1 and 2 may run, three tries in all. The cause of the last
    // one is returned.
    if (cause == Cause::none || !retryable(cause) || attempt >= settings_.retries) return cause;
    ++stats_.retries;
    // The same request again at once: its answer could not be told from the
    // silent try's late one. The retry waits a timeout of quiet instead.
    if (cause == Cause::silent) {
      // The larger of the two, so that a timeout shorter than the frame gap cannot undercut the
      // gap: 1 ms against a gap of 4 ms waits 4 ms.
      quiet_ms_ = quiet_after_bytes_ms_ = std::max(static_cast<double>(timeout_ms), frame_gap_ms());
      silent_.clear();
    }
  }
}

bool Link::perform(SPModbus& device, const runtime::Request& request) {
  ++stats_.requests;
  what_ = modbus::request_words(function_of(request), request.address, request.count);
  // Never reaches the line: the meter would refuse it, or worse, misread it.
  const bool fits = within_limits(request);
  if (!fits || !unit_allowed(device.slave_id)) {
    // unit_allowed() runs only when the limits fit, so in that case last_error_ holds its fresh
    // reason.
    say(Cause::over_limits, fits ? last_error_
                                 : "outside Modbus limits (address " + std::to_string(request.address) + ", count " +
                                       std::to_string(request.count) + "), never sent");
    count_failure(Cause::over_limits);
    // Each way out of perform() calls either fail_request or complete_request, once, so the device
    // learns how its request ended.
    device.fail_request();
    return false;
  }
  const frames::Pdu pdu = from_request(request);
  const Kind kind = request.kind == runtime::Request::Kind::read ? Kind::read : Kind::write;
  Answer answer;
  // The second timeout is how long to listen on for a late answer. Scans pass 0 there.
  const Cause cause = perform_once(device.slave_id, pdu, kind, settings_.timeout_ms, settings_.timeout_ms, answer);
  if (cause != Cause::none) {
    count_failure(cause);
    device.fail_request();
    return false;
  }
  ++stats_.answered;
  std::uint16_t words[modbus::max_read_registers] = {};
  const unsigned count = frames::answer_words(pdu, answer.frame + modbus::pdu_offset(framing()), words);
  device.complete_request(SPModbus::tab_holding_registers, words, count);
  return true;
}

Presence Link::probe_unit(int unit, int address, int timeout_ms, std::uint16_t* word) {
  ++stats_.requests;
  what_ = modbus::request_words(modbus::fc_read_holding_registers, address, 1) + " from unit " + std::to_string(unit);
  // This timeout comes from the caller and has not passed through the constructor's lower limit,
  // so it is checked here.
  const bool fits = address >= 0 && address <= 0xFFFF && timeout_ms >= 1;
  if (!fits || !unit_allowed(unit)) {
    say(Cause::over_limits, fits ? last_error_ : std::string("address or timeout out of range"));
    count_failure(Cause::over_limits);
    return Presence::line_error;
  }
  Answer answer;
  // Scanning listens on for no late answer: the tries after hear it.
  keep_on_silence_ = true;
  const frames::Pdu pdu = frames::read_registers(address, 1);
  const Cause cause = perform_once(unit, pdu, Kind::read, timeout_ms, 0, answer);
  // Put back before any other request runs, or a device's silent try would keep its TCP connection
  // as a scan's does.
  keep_on_silence_ = false;
  if (cause == Cause::none) {
    ++stats_.answered;
    std::uint16_t read[1] = {};
    // The caller's word is written only when the answer holds exactly one register; otherwise it
    // keeps its old value.
    if (word != nullptr && frames::answer_words(pdu, answer.frame + modbus::pdu_offset(framing()), read) == 1)
      *word = read[0];
  } else {
    count_failure(cause);
  }
  return presence_of(cause);
}

Cause Link::read_registers(int unit, int function, int address, int count, std::vector<std::uint16_t>& words) {
  // Emptied first, so that no failure leaves the words of an earlier read behind.
  words.clear();
  ++stats_.requests;
  what_ = modbus::request_words(function, address, count);
  const int most = modbus::is_bit_read(function) ? modbus::max_read_bits : modbus::max_read_registers;
  // The count is bounded before it is subtracted, so the subtraction cannot overflow. A count of 2
  // allows addresses up to 65534.
  const bool fits =
      modbus::is_read(function) && count >= 1 && count <= most && address >= 0 && address <= 0x10000 - count;
  if (!fits || !unit_allowed(unit)) {
    say(Cause::over_limits, fits ? last_error_
                                 : "outside Modbus limits (function " + std::to_string(function) + ", address " +
                                       std::to_string(address) + ", count " + std::to_string(count) + "), never sent");
    count_failure(Cause::over_limits);
    return Cause::over_limits;
  }
  const frames::Pdu pdu = frames::read_registers(address, count, static_cast<std::uint8_t>(function));
  Answer answer;
  const Cause cause = perform_once(unit, pdu, Kind::read, settings_.timeout_ms, settings_.timeout_ms, answer);
  if (cause != Cause::none) {
    count_failure(cause);
    return cause;
  }
  ++stats_.answered;
  // Sized for the largest bit read, one word for each bit, which leaves room for the largest
  // register read as well.
  std::uint16_t read[modbus::max_read_bits] = {};
  const unsigned got = frames::answer_words(pdu, answer.frame + modbus::pdu_offset(framing()), read);
  words.assign(read, read + got);
  return cause;
}

Cause Link::ask(int unit, const frames::Pdu& request, int timeout_ms, std::vector<std::uint8_t>& pdu) {
  pdu.clear();
  ++stats_.requests;
  const int function = request.function();
  // The four bytes are the function code, the MEI type, the read code and the object id. Report
  // server id is the function code alone.
  const bool identification = function == modbus::fc_encapsulated_interface && request.length == 4 &&
                              request.bytes[1] == modbus::mei_read_device_identification;
  what_ = std::string(function == modbus::fc_report_server_id ? "report server id" : "read device identification") +
          " from unit " + std::to_string(unit);
  const bool fits =
      ((function == modbus::fc_report_server_id && request.length == 1) || identification) && timeout_ms >= 1;
  if (!fits || !unit_allowed(unit)) {
    say(Cause::over_limits, fits ? last_error_ : "function " + std::to_string(function) + " is not asked, never sent");
    count_failure(Cause::over_limits);
    return Cause::over_limits;
  }
  Answer answer;
  keep_on_silence_ = true;
  const Cause cause = perform_once(unit, request, Kind::read, timeout_ms, 0, answer);
  keep_on_silence_ = false;
  if (cause != Cause::none) {
    count_failure(cause);
    return cause;
  }
  ++stats_.answered;
  const int at = modbus::pdu_offset(framing());
  // An RTU frame ends in its CRC, which is no part of the PDU. Of a 10-byte RTU frame, bytes 1 to
  // 7 are kept.
  const int end = answer.length - (tcp() ? 0 : modbus::crc_size);
  pdu.assign(answer.frame + at, answer.frame + end);
  return cause;
}

void Link::latency(double value) {
  // The minimum starts at 0.0, which no real latency would beat, so the first sample replaces it
  // whatever its value.
  if (stats_.latency_samples == 0 || value < stats_.latency_min_ms) stats_.latency_min_ms = value;
  if (value > stats_.latency_max_ms) stats_.latency_max_ms = value;
  stats_.latency_total_ms += value;
  ++stats_.latency_samples;
}

void Link::tell(TapEvent::Kind kind, const std::uint8_t* bytes, std::size_t length, int unit, const std::string& text) {
  // With nobody listening, neither the clock nor the endpoints are asked for.
  if (tap_ == nullptr && trace_ == nullptr) return;
  TapEvent event;
  event.kind = kind;
  event.when = port_->wall_now();
  event.bytes = bytes;
  event.length = length;
  event.unit = unit;
  event.text = text;
  event.rtu = !tcp();
  // Endpoints are read only at opening, while the port is connected. The closing event is sent
  // after the port has shut.
  if (kind == TapEvent::Kind::opened) {
    const Endpoints ends = port_->endpoints();
    event.local_address = ends.local_address;
    event.local_port = ends.local_port;
    event.remote_address = ends.remote_address;
    event.remote_port = ends.remote_port;
  }
  if (trace_) trace_->event(event);
  if (tap_ != nullptr) tap_->event(event);
}

bool poll_round(SPModbus& device, Link& link) {
  // Cleared first, or the mark of an earlier round would make this one look complete.
  device.completion_mark = 0;
  device.RefreshStatus();
  // Uses the default limit of 64 requests, so a device that keeps queueing cannot hold the round
  // forever.
  link.service(device);
  return device.completion_mark == 1;
}

}  // namespace kvxlink
