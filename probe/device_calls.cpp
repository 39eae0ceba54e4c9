// SPDX-License-Identifier: Apache-2.0
#include "probe/device_calls.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "meter/qrm710_codes.h"

// Wraps the device's virtual calls in plain functions, so that callers need not handle codes,
// buffers and output sizes. Value queries come back as the text of the exception they raise, which
// freshness_meaning sorts into a word; the other calls go through DeviceIoControl, where a result
// of 0 is success. Only std::out_of_range is caught, so another exception reaches the caller.
std::string freshness(const KVXSPDevice& device) {
  try {
    device.Get_Value(0, std::string());
    return "Get_Value returned a value";
  } catch (const std::out_of_range& e) {
    return e.what();
  }
}

const char* freshness_meaning(const std::string& message) {
  if (message == qrm710::value_not_ready) return "not ready";
  if (message == qrm710::value_stale) return "stale";
  // This refusal counts as fresh because it is neither of the two messages about the snapshot's
  // state.
  if (message == qrm710::value_unsupported) return "fresh";
  return "?";
}

// Into a buffer on the stack first, left uncleared: only the `size` bytes the
// driver wrote are read. A text that does not fit is asked for again at the
// size the driver says it needs.
std::string snapshot_text(KVXSPDevice& device) {
  char first[4096];
  int size = 0;
  if (device.DeviceIoControl(qrm710::snapshot_text, nullptr, 0, first, static_cast<int>(sizeof first), size) == 0)
    return std::string(first, static_cast<std::size_t>(size));
  // The refused first call leaves the needed size in `size`: for 5000 bytes the second call gets a
  // 5000-byte buffer. A negative size becomes 0, as the cast would otherwise turn it into a huge
  // length.
  std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 0));
  if (device.DeviceIoControl(qrm710::snapshot_text, nullptr, 0, buffer.data(), static_cast<int>(buffer.size()), size) !=
      0)
    return "null\n";
  return std::string(buffer.data(), static_cast<std::size_t>(size));
}

const Json::Value* snapshot_value(KVXSPDevice& device) {
  unsigned char out[sizeof(const Json::Value*)] = {};
  int size = 0;
  if (device.DeviceIoControl(qrm710::snapshot_value, nullptr, 0, out, sizeof out, size) != 0) return nullptr;
  const Json::Value* value = nullptr;
  // The driver hands over a pointer as raw bytes; memcpy reads it whatever the alignment of the
  // byte array.
  std::memcpy(&value, out, sizeof value);
  return value;
}

std::int32_t command_status(KVXSPDevice& device) {
  std::int32_t status = 0;
  int size = 0;
  // The call's result is not looked at; the zeroed buffer makes the status 0 when nothing is
  // written to it.
  unsigned char out[4] = {};
  device.DeviceIoControl(qrm710::status_read, nullptr, 0, out, sizeof out, size);
  std::memcpy(&status, out, sizeof status);
  return status;
}

int write_code(const Write& write) { return write.run ? qrm710::write_registers : qrm710::write_register; }

int issue_write(KVXSPDevice& device, const Write& write) {
  std::vector<std::uint16_t> words;
  // The address goes first and the values follow, as 16-bit words in the host's byte order:
  // address 16 with values 1 and 2 makes three words, 6 bytes.
  words.push_back(static_cast<std::uint16_t>(write.address));
  words.insert(words.end(), write.values.begin(), write.values.end());
  std::vector<unsigned char> in(words.size() * 2);
  std::memcpy(in.data(), words.data(), in.size());
  int out_size = 0;
  return device.DeviceIoControl(write_code(write), in.data(), static_cast<int>(in.size()), nullptr, 0, out_size);
}
