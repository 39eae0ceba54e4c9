// SPDX-License-Identifier: Apache-2.0
// What a host and its clients exchange with a qrm710 device: the codes of its
// control entry point (DeviceIoControl), the command statuses the status read
// returns, and the messages its value query (Get_Value) throws. The driver
// uses these very names (its exchange states are the command codes), so a host
// that includes this header speaks the same numbers as the driver it loads.
// Nothing here depends on the rest of the driver.
#pragma once

#include <cstdint>

namespace qrm710 {

// DeviceIoControl codes.
enum Control : int {
  write_register = 206,   // in: register address, value (16-bit words)
  write_registers = 210,  // in: first register address, then the values
  check_signal = 310,     // in: JSON text; nothing goes to the meter
  command = 320,          // nothing goes to the meter
  snapshot_text = 801,    // out: the measurements as compact JSON text
  snapshot_value = 803,   // out: the address of the device's Json::Value
  // Every code not above reads the status of the last command (4 bytes out);
  // this is the one to use.
  status_read = 0,
};

// Every code above, in that order.
constexpr Control controls[] = {write_register, write_registers, check_signal, command,
                                snapshot_text,  snapshot_value,  status_read};

// What the status read returns.
enum CommandStatus : std::int32_t {
  pending = -1,       // no judged answer yet, or the command sends nothing
  confirmed = 1,      // the meter's answer matched the write
  not_confirmed = 3,  // it answered with something else
};

// Get_Value serves no values: it throws std::out_of_range with one of these.
constexpr const char* value_not_ready = "数据未就绪";    // no round completed yet
constexpr const char* value_stale = "数据已超时";        // last round over stale_after_seconds ago
constexpr const char* value_unsupported = "不支持变量";  // data fresh; no single values

// Data older than this, in whole seconds since the last completed round, is
// reported as timed out.
constexpr int stale_after_seconds = 60;

}  // namespace qrm710
