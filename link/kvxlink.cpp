#include "link/kvxlink.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <modbus/modbus.h>

namespace kvxlink {
namespace {

using frames::Framing;

// Modbus addresses are 16 bits and a request must not run past the last one.
bool within_limits(const runtime::Request& request) {
  const int max_count = request.kind == runtime::Request::Kind::read        ? MODBUS_MAX_READ_REGISTERS
                        : request.kind == runtime::Request::Kind::write_one ? 1
                                                                            : MODBUS_MAX_WRITE_REGISTERS;
  const bool values_ok =
      request.kind == runtime::Request::Kind::read || request.values.size() == static_cast<std::size_t>(request.count);
  // Compared without adding to the address, which a device may pass up to
  // INT_MAX: the sum would overflow and let the request through.
  return values_ok && request.count >= 1 && request.count <= max_count && request.address >= 0 &&
         request.address <= 0x10000 - request.count;
}

std::string request_text(const runtime::Request& request) {
  const char* kind = request.kind == runtime::Request::Kind::read        ? "read "
                     : request.kind == runtime::Request::Kind::write_one ? "write "
                                                                         : "write-run ";
  return kind + std::to_string(request.count) + " at " + std::to_string(request.address);
}

}  // namespace

bool supported_baud(int baud) { return line::baud_constant(baud) != 0; }

std::string Settings::describe() const {
  if (transport == Transport::tcp) return "tcp " + host + ":" + std::to_string(port) + " unit " + std::to_string(slave);
  return "rtu " + device + " " + std::to_string(baud) + " " + std::to_string(data_bits) + parity +
         std::to_string(stop_bits) + " slave " + std::to_string(slave);
}

Settings with_device_line(Settings settings, const SPModbus& device) {
  settings.baud = device.baud_rate;
  settings.data_bits = device.data_bits;
  settings.stop_bits = device.stop_bits;
  settings.parity = device.parity == PARITY_EVEN ? 'E' : device.parity == PARITY_ODD ? 'O' : 'N';
  settings.slave = device.slave_id;
  if (!device.port_name.empty()) settings.device = device.port_name;
  return settings;
}

Link::Link(Settings settings) : settings_(std::move(settings)) {
  if (settings_.timeout_ms < 1) settings_.timeout_ms = 1;
  heard_ = line::Clock::now();
  quiet_ms_ = frame_gap_ms();
}

Link::~Link() { close(); }

double Link::frame_gap_ms() const {
  if (settings_.transport == Settings::Transport::tcp) return 0.0;
  const int extra = settings_.extra_gap_ms > 0 ? settings_.extra_gap_ms : 0;
  return line::frame_gap_ms(settings_.baud, settings_.data_bits, settings_.parity, settings_.stop_bits) + extra;
}

bool Link::open() {
  close();
  const bool tcp = settings_.transport == Settings::Transport::tcp;
  if (!tcp && !supported_baud(settings_.baud)) {
    last_error_ = "unsupported line speed " + std::to_string(settings_.baud) + " baud";
    return false;
  }
  const std::string service = std::to_string(settings_.port);
  ctx_ = connector_ ? modbus_new_tcp("127.0.0.1", settings_.port)
         : tcp      ? modbus_new_tcp_pi(settings_.host.c_str(), service.c_str())
                    : modbus_new_rtu(settings_.device.c_str(), settings_.baud, settings_.parity, settings_.data_bits,
                                     settings_.stop_bits);
  if (ctx_ == nullptr) {
    last_error_ = std::string("bad line settings: ") + modbus_strerror(errno);
    return false;
  }
  if (!connect_line()) {
    modbus_free(ctx_);
    ctx_ = nullptr;
    return false;
  }
  if (ever_connected_) ++stats_.reconnects;
  ever_connected_ = true;
  connected_ = true;
  return true;
}

// Timeouts as the link needs them, then the connection or the serial device.
bool Link::connect_line() {
  modbus_set_debug(ctx_, settings_.debug ? 1 : 0);
  // No error recovery in libmodbus: it would retry a lost link forever inside
  // one request, or sleep and flush on its own. A failed request is the
  // device's to hear about; the link keeps the line in step itself.
  modbus_set_error_recovery(ctx_, MODBUS_ERROR_RECOVERY_NONE);
  // No byte timeout: the response timeout then bounds the whole answer, not
  // just its first byte (a meter dripping bytes cannot hold a request).
  modbus_set_byte_timeout(ctx_, 0, 0);
  modbus_set_response_timeout(ctx_, static_cast<std::uint32_t>(settings_.timeout_ms / 1000),
                              static_cast<std::uint32_t>((settings_.timeout_ms % 1000) * 1000));
  const bool tcp = settings_.transport == Settings::Transport::tcp;
  const std::string where = tcp ? settings_.host + ":" + std::to_string(settings_.port) : settings_.device;
  if (connector_) {
    const int fd = connector_();
    if (fd < 0) {
      last_error_ = "cannot connect to " + where + ": nothing to connect to";
      return false;
    }
    modbus_set_socket(ctx_, fd);
    return true;
  }
  if (modbus_connect(ctx_) != 0) {
    const int error = errno;
    const bool timed_out = tcp && (error == EINPROGRESS || error == ETIMEDOUT);
    last_error_ = (tcp ? "cannot connect to " : "cannot open ") + where + ": " +
                  (timed_out ? std::string("connection timed out") : std::string(modbus_strerror(error)));
    return false;
  }
  // libmodbus knows only some speeds and sets 9600 for the others without a
  // word; the link sets the speed itself and reads it back.
  if (!tcp && !line::set_speed(modbus_get_socket(ctx_), settings_.baud)) {
    last_error_ =
        "unsupported line speed " + std::to_string(settings_.baud) + " baud on " + where + ": " + std::strerror(errno);
    modbus_close(ctx_);
    return false;
  }
  return true;
}

bool Link::adopt(Connector connect) {
  close();
  settings_.transport = Settings::Transport::tcp;
  connector_ = std::move(connect);
  return open();
}

void Link::close() {
  if (ctx_ != nullptr) {
    modbus_close(ctx_);
    modbus_free(ctx_);
    ctx_ = nullptr;
  }
  connected_ = false;
}

bool Link::ensure_open() { return connected_ || open(); }

bool Link::unit_allowed(int unit) {
  // RTU's 0 is the broadcast address, which no meter answers.
  const bool tcp = settings_.transport == Settings::Transport::tcp;
  const int low = tcp ? 0 : 1;
  const int high = tcp ? 255 : 247;
  if (unit >= low && unit <= high) return true;
  last_error_ = "unit id " + std::to_string(unit) + " outside " + std::to_string(low) + ".." + std::to_string(high);
  return false;
}

std::size_t Link::service(SPModbus& device, std::size_t limit) {
  std::size_t done = 0;
  while (done < limit) {
    std::optional<runtime::Request> request = runtime::requests(device).take();
    if (!request) break;
    perform(device, *request);
    ++done;
  }
  return done;
}

bool Link::perform(SPModbus& device, const runtime::Request& request) {
  ++stats_.requests;
  // Never reaches the line: the meter would refuse it, or worse, misread it.
  const bool fits = within_limits(request);
  if (!fits || !unit_allowed(device.slave_id)) {
    last_error_ = fits ? request_text(request) + ": " + last_error_
                       : "request outside Modbus limits (address " + std::to_string(request.address) + ", count " +
                             std::to_string(request.count) + ")";
    ++stats_.refused;
    ++stats_.errors;
    device.fail_request();
    return false;
  }
  const frames::Pdu pdu = frames::from_request(request);
  Answer answer;
  if (exchange(request_text(request), device.slave_id, pdu, settings_.timeout_ms, answer) != Outcome::answered) {
    ++stats_.errors;
    device.fail_request();
    return false;
  }
  ++stats_.answered;
  std::uint16_t words[MODBUS_MAX_READ_REGISTERS] = {};
  const Framing framing = settings_.transport == Settings::Transport::tcp ? Framing::tcp : Framing::rtu;
  const unsigned count = frames::answer_words(pdu, answer.frame + frames::pdu_offset(framing), words);
  device.complete_request(SPModbus::tab_holding_registers, words, count);
  return true;
}

Presence Link::probe_unit(int unit, int address, int timeout_ms) {
  ++stats_.requests;
  const std::string what = "read 1 at " + std::to_string(address) + " from unit " + std::to_string(unit);
  const bool fits = address >= 0 && address <= 0xFFFF && timeout_ms >= 1;
  if (!fits || !unit_allowed(unit)) {
    last_error_ = what + ": " + (fits ? last_error_ : std::string("address or timeout out of range"));
    ++stats_.refused;
    ++stats_.errors;
    return Presence::line_error;
  }
  Answer answer;
  const Outcome outcome = exchange(what, unit, frames::read_registers(address, 1), timeout_ms, answer);
  if (outcome == Outcome::answered) {
    ++stats_.answered;
    return Presence::answered;
  }
  ++stats_.errors;
  switch (outcome) {
    case Outcome::exception:
      return Presence::exception;
    case Outcome::timeout:
      return Presence::silent;
    default:
      return Presence::line_error;
  }
}

void Link::latency(double value) {
  if (stats_.latency_samples == 0 || value < stats_.latency_min_ms) stats_.latency_min_ms = value;
  if (value > stats_.latency_max_ms) stats_.latency_max_ms = value;
  stats_.latency_total_ms += value;
  ++stats_.latency_samples;
}

bool poll_round(SPModbus& device, Link& link) {
  device.completion_mark = 0;
  device.RefreshStatus();
  link.service(device);
  return device.completion_mark == 1;
}

}  // namespace kvxlink
