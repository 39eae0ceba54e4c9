#include "link/kvxlink.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include <modbus/modbus.h>

namespace kvxlink {
namespace {

constexpr int fc_write_single_register = 0x06;
constexpr int fc_write_multiple_registers = 0x10;

bool is_exception(int error) {
  return error > MODBUS_ENOBASE && error <= MODBUS_ENOBASE + MODBUS_EXCEPTION_GATEWAY_TARGET;
}

std::uint16_t be16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>((static_cast<unsigned>(bytes[0]) << 8) | bytes[1]);
}

void put_be16(std::uint8_t* bytes, unsigned value) {
  bytes[0] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
  bytes[1] = static_cast<std::uint8_t>(value & 0xFF);
}

// Modbus addresses are 16 bits and a request must not run past the last one.
bool within_limits(const standin::Request& request, int max_count) {
  return request.count >= 1 && request.count <= max_count && request.address >= 0 &&
         request.address + request.count <= 0x10000;
}

}  // namespace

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

Link::Link(Settings settings) : settings_(std::move(settings)) {}

Link::~Link() { close(); }

bool Link::open() {
  close();
  if (settings_.transport == Settings::Transport::tcp) {
    const std::string service = std::to_string(settings_.port);
    ctx_ = modbus_new_tcp_pi(settings_.host.c_str(), service.c_str());
  } else {
    ctx_ = modbus_new_rtu(settings_.device.c_str(), settings_.baud, settings_.parity, settings_.data_bits,
                          settings_.stop_bits);
  }
  if (ctx_ == nullptr) {
    last_error_ = std::string("bad line settings: ") + modbus_strerror(errno);
    return false;
  }
  modbus_set_debug(ctx_, settings_.debug ? 1 : 0);
  // No error recovery in libmodbus: it would retry a lost link forever inside
  // one request. A failed request is the device's to hear about; the link
  // reopens the line at the next one.
  modbus_set_error_recovery(ctx_, MODBUS_ERROR_RECOVERY_NONE);
  const int timeout_ms = settings_.timeout_ms > 0 ? settings_.timeout_ms : 1;
  modbus_set_response_timeout(ctx_, static_cast<std::uint32_t>(timeout_ms / 1000),
                              static_cast<std::uint32_t>((timeout_ms % 1000) * 1000));
  if (modbus_set_slave(ctx_, settings_.slave) != 0) {
    last_error_ = "bad slave id " + std::to_string(settings_.slave);
    modbus_free(ctx_);
    ctx_ = nullptr;
    return false;
  }
  if (modbus_connect(ctx_) != 0) {
    const int error = errno;
    last_error_ = settings_.transport == Settings::Transport::tcp ? "cannot connect to " : "cannot open ";
    last_error_ += settings_.transport == Settings::Transport::tcp
                       ? settings_.host + ":" + std::to_string(settings_.port)
                       : settings_.device;
    last_error_ += std::string(": ") + modbus_strerror(error);
    modbus_free(ctx_);
    ctx_ = nullptr;
    return false;
  }
  if (ever_connected_) ++stats_.reconnects;
  ever_connected_ = true;
  connected_ = true;
  return true;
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

std::size_t Link::service(SPModbus& device, std::size_t limit) {
  std::size_t done = 0;
  while (done < limit) {
    std::optional<standin::Request> request = standin::take_request(device);
    if (!request) break;
    perform(device, *request);
    ++done;
  }
  return done;
}

bool Link::perform(SPModbus& device, const standin::Request& request) {
  ++stats_.requests;
  std::uint16_t words[MODBUS_MAX_READ_REGISTERS] = {};
  const bool read_request = request.kind == standin::Request::Kind::read;
  const int max_count = read_request                                        ? MODBUS_MAX_READ_REGISTERS
                        : request.kind == standin::Request::Kind::write_one ? 1
                                                                            : MODBUS_MAX_WRITE_REGISTERS;
  const bool values_ok = read_request || request.values.size() == static_cast<std::size_t>(request.count);
  if (!within_limits(request, max_count) || !values_ok) {
    // Never reaches the line: the meter would refuse it, or worse, misread it.
    ++stats_.refused;
    ++stats_.errors;
    last_error_ = "request outside Modbus limits (address " + std::to_string(request.address) + ", count " +
                  std::to_string(request.count) + ")";
    device.fail_request();
    return false;
  }
  if (!ensure_open()) {
    ++stats_.errors;
    device.fail_request();
    return false;
  }
  const bool ok = read_request ? read(request, words) : write(request, words);
  if (!ok) {
    ++stats_.errors;
    device.fail_request();
    return false;
  }
  ++stats_.answered;
  const unsigned int count = read_request ? static_cast<unsigned int>(request.count)
                             : request.kind == standin::Request::Kind::write_one ? 1u
                                                                                 : 2u;
  device.complete_request(SPModbus::tab_holding_registers, words, count);
  return true;
}

bool Link::read(const standin::Request& request, std::uint16_t* words) {
  const auto start = std::chrono::steady_clock::now();
  const int rc = modbus_read_registers(ctx_, request.address, request.count, words);
  const int error = errno;
  const auto end = std::chrono::steady_clock::now();
  if (rc == request.count) {
    answered(std::chrono::duration<double, std::milli>(end - start).count());
    return true;
  }
  if (rc >= 0 || is_exception(error)) answered(std::chrono::duration<double, std::milli>(end - start).count());
  failed("read " + std::to_string(request.count) + " at " + std::to_string(request.address),
         rc >= 0 ? EMBBADDATA : error);
  return false;
}

// Writes go out as raw frames so that what the meter echoes reaches the device
// unchanged: the driver judges the echo, and libmodbus would only check the
// count of a multiple write.
bool Link::write(const standin::Request& request, std::uint16_t* words) {
  std::uint8_t frame[MODBUS_MAX_PDU_LENGTH + 1];
  int length = 0;
  const bool single = request.kind == standin::Request::Kind::write_one;
  frame[length++] = static_cast<std::uint8_t>(settings_.slave);
  frame[length++] = static_cast<std::uint8_t>(single ? fc_write_single_register : fc_write_multiple_registers);
  put_be16(frame + length, static_cast<unsigned>(request.address));
  length += 2;
  if (single) {
    put_be16(frame + length, request.values[0]);
    length += 2;
  } else {
    put_be16(frame + length, static_cast<unsigned>(request.count));
    length += 2;
    frame[length++] = static_cast<std::uint8_t>(request.count * 2);
    for (std::uint16_t value : request.values) {
      put_be16(frame + length, value);
      length += 2;
    }
  }

  const std::string what = std::string(single ? "write " : "write-run ") + std::to_string(request.count) + " at " +
                           std::to_string(request.address);
  const auto start = std::chrono::steady_clock::now();
  if (modbus_send_raw_request(ctx_, frame, length) < 0) {
    failed(what, errno);
    return false;
  }
  std::uint8_t answer[MODBUS_MAX_ADU_LENGTH];
  const int rc = modbus_receive_confirmation(ctx_, answer);
  const int error = errno;
  const auto end = std::chrono::steady_clock::now();
  if (rc < 0) {
    failed(what, error);
    return false;
  }
  const double ms = std::chrono::duration<double, std::milli>(end - start).count();
  const int header = modbus_get_header_length(ctx_);
  const int unit_at = header - 1;
  // unit, function, then the exception code or address and value/count
  if (rc < header + 2 || answer[unit_at] != frame[0]) {
    failed(what, EMBBADSLAVE);
    return false;
  }
  const std::uint8_t function = answer[header];
  if (function == (frame[1] | 0x80)) {
    answered(ms);
    failed(what, MODBUS_ENOBASE + answer[header + 1]);
    return false;
  }
  if (function != frame[1] || rc < header + 5 || be16(answer + header + 1) != request.address) {
    failed(what, EMBBADDATA);
    return false;
  }
  answered(ms);
  if (single) {
    words[0] = be16(answer + header + 3);
  } else {
    words[0] = function;
    words[1] = be16(answer + header + 3);
  }
  return true;
}

void Link::answered(double ms) {
  if (stats_.latency_samples == 0 || ms < stats_.latency_min_ms) stats_.latency_min_ms = ms;
  if (ms > stats_.latency_max_ms) stats_.latency_max_ms = ms;
  stats_.latency_total_ms += ms;
  ++stats_.latency_samples;
}

void Link::failed(const std::string& what, int error) {
  last_error_ = what + ": ";
  if (error == ETIMEDOUT) {
    ++stats_.timeouts;
    last_error_ += "no answer within " + std::to_string(settings_.timeout_ms) + " ms";
  } else if (is_exception(error)) {
    ++stats_.exceptions;
    last_error_ += "exception " + std::to_string(error - MODBUS_ENOBASE) + " (" + modbus_strerror(error) + ")";
  } else {
    last_error_ += modbus_strerror(error);
  }
  if (is_exception(error)) return;  // the line itself is fine
  if (settings_.transport == Settings::Transport::tcp) {
    // A late answer would be taken for the next request's; a fresh connection
    // leaves it behind, and a lost one is found again at the next request.
    close();
  } else if (ctx_ != nullptr) {
    modbus_flush(ctx_);
  }
}

bool poll_round(SPModbus& device, Link& link) {
  device.completion_mark = 0;
  device.RefreshStatus();
  link.service(device);
  return device.completion_mark == 1;
}

}  // namespace kvxlink
