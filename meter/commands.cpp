// SPDX-License-Identifier: Apache-2.0
// Control commands. Writes are asynchronous: the request goes to the Modbus
// master and the answer is judged later in process_payload; the client reads
// the outcome back with the status read.
#include <cstring>
#include <string>
#include <vector>

#include <json/reader.h>

#include "meter/qrm710.h"

namespace {

std::uint16_t client_word(const void* in, int index) {
  std::uint16_t word;
  std::memcpy(&word, static_cast<const unsigned char*>(in) + 2 * index, sizeof word);
  return word;
}

}  // namespace

int QRM710::DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len, int& out_size) {
  switch (code) {
    case qrm710::write_register:
      return write_register(in, in_len);
    case qrm710::write_registers:
      return write_registers(in, in_len);
    case qrm710::check_signal:
      return check_signal(in, in_len);
    case qrm710::command:
      begin_command(code);
      return 0;
    case qrm710::snapshot_text:
      return snapshot_text(out, out_len, out_size);
    case qrm710::snapshot_value:
      return snapshot_value(out, out_len, out_size);
    default:
      return read_status(out, out_len, out_size);
  }
}

// No lock: which threads issue commands and deliver answers is the host's
// matter, and each field is a word of its own, set in the command's order.
void QRM710::begin_command(int code) {
  exchange().store(code);
  command_result = qrm710::pending;
  KVXSPDevice::OpenPort();
}

// in: register address, value. Input too short to hold both is refused
// before anything changes.
int QRM710::write_register(const void* in, int in_len) {
  if (in == nullptr || in_len < 4) return -1;
  const std::uint16_t address = client_word(in, 0);
  const std::uint16_t value = client_word(in, 1);
  begin_command(exchange_write_register);
  expected_value = value;
  modbus_write_register(address, value);
  return 0;
}

// in: first register address, then the values; an odd last byte is ignored.
// A run of zero registers still goes to the master, which judges it.
int QRM710::write_registers(const void* in, int in_len) {
  if (in == nullptr || in_len < 2) return -1;
  const int count = in_len / 2 - 1;
  const std::uint16_t address = client_word(in, 0);
  // The client's buffer may be unaligned; the master gets an aligned copy.
  unsigned short local[128];
  std::vector<unsigned short> large;
  unsigned short* values = local;
  if (count > static_cast<int>(sizeof local / sizeof local[0])) {
    large.resize(static_cast<std::size_t>(count));
    values = large.data();
  }
  std::memcpy(values, static_cast<const unsigned char*>(in) + 2, static_cast<std::size_t>(count) * 2);
  begin_command(exchange_write_registers);
  expected_value = count;
  modbus_write_registers(address, count, values);
  return 0;
}

// in: JSON text naming a signal; only its syntax is checked. A negative
// length, or no text at all (a null `in`, whatever the length), is refused
// before anything changes, like the other unusable inputs.
int QRM710::check_signal(const void* in, int in_len) {
  if (in == nullptr || in_len < 0) return -1;
  begin_command(exchange_signal);
  const std::string text(static_cast<const char*>(in), static_cast<std::size_t>(in_len));
  Json::Value parsed;
  Json::Reader reader;
  try {
    return reader.parse(text, parsed, true) ? 0 : -1;
  } catch (const Json::Exception&) {
    // Nesting deeper than the reader's limit (1000): the client's text, not
    // usable JSON, and no reason to throw into the host.
    return -1;
  }
}

int QRM710::read_status(void* out, int out_len, int& out_size) const {
  if (out_len < 4) {
    out_size = 0;
    return 0;
  }
  const std::int32_t status = command_result;
  std::memcpy(out, &status, sizeof status);
  out_size = sizeof status;
  return 0;
}
