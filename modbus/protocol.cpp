// SPDX-License-Identifier: Apache-2.0
#include "modbus/protocol.h"

namespace modbus {
namespace {

// Turns Modbus codes into fixed words and checks the bytes of frames. Function and exception codes
// are looked up in two constant tables by linear search, and a code without an entry comes back as
// null, which the text builders turn into a message with the bare number. The frame helpers work
// only on the caller's bytes: one computes the CRC that another compares, and one measures a
// device identification answer from its own fields. Nothing here keeps state between calls.
struct FunctionName {
  int code;
  const char* name;
  const char* words;  // how a request of it is named in messages; null: by its number
};

constexpr FunctionName function_names[] = {
    {fc_read_coils, "read coils", "read coils"},
    {fc_read_discrete_inputs, "read discrete inputs", "read inputs"},
    {fc_read_holding_registers, "read holding registers", "read"},
    {fc_read_input_registers, "read input registers", "read input registers"},
    {fc_write_single_coil, "write single coil", "write coil"},
    {fc_write_single_register, "write single register", "write"},
    {fc_diagnostics, "diagnostics", nullptr},
    {fc_write_multiple_coils, "write multiple coils", "write coils"},
    {fc_write_multiple_registers, "write multiple registers", "write-run"},
    {fc_report_server_id, "report server id", nullptr},
    {fc_encapsulated_interface, "encapsulated interface transport", nullptr},
};

struct ExceptionName {
  int code;
  const char* name;
  const char* meaning;
};

// The codes the protocol defines; 7 and 9 are not among them.
constexpr ExceptionName exception_names[] = {
    {illegal_function, "illegal function", "the server does not offer this function"},
    {illegal_data_address, "illegal data address", "the server has no such address, or not all of the run"},
    {illegal_data_value, "illegal data value", "a value in the request is not one the server accepts"},
    {server_device_failure, "server device failure", "the server failed while carrying out the request"},
    {acknowledge, "acknowledge", "the server took the request and needs long to carry it out"},
    {server_device_busy, "server device busy", "the server is busy with a long request: try again later"},
    {memory_parity_error, "memory parity error", "the server found its memory inconsistent"},
    {gateway_path_unavailable, "gateway path unavailable", "the gateway has no path to the unit"},
    {gateway_target_failed, "gateway target device failed to respond", "nothing answered the gateway at that unit"},
};

const FunctionName* find_function(int function) {
  for (const FunctionName& f : function_names)
    if (f.code == function) return &f;
  return nullptr;
}

const ExceptionName* find_exception(int code) {
  for (const ExceptionName& e : exception_names)
    if (e.code == code) return &e;
  return nullptr;
}

}  // namespace

const char* function_name(int function) {
  const FunctionName* f = find_function(function);
  return f != nullptr ? f->name : nullptr;
}

const char* exception_name(int code) {
  const ExceptionName* e = find_exception(code);
  return e != nullptr ? e->name : nullptr;
}

const char* exception_meaning(int code) {
  const ExceptionName* e = find_exception(code);
  return e != nullptr ? e->meaning : nullptr;
}

// Code 2 gives "exception 2, illegal data address"; code 9 has no entry, so the comma and name are
// left out.
std::string exception_text(int code) {
  const char* name = exception_name(code);
  return "exception " + std::to_string(code) + (name != nullptr ? std::string(", ") + name : std::string());
}

const char* device_id_object_name(int id) {
  static constexpr const char* names[] = {"VendorName",  "ProductCode", "MajorMinorRevision", "VendorUrl",
                                          "ProductName", "ModelName",   "UserApplicationName"};
  // The lower bound is tested before the index is used, so a negative id gives null, as does 7 or
  // more.
  return id >= 0 && id < static_cast<int>(sizeof names / sizeof names[0]) ? names[id] : nullptr;
}

// Walks the objects by their length bytes. With a count of 1 and a text of 5 bytes, the size goes
// from 7 to 7 + 2 + 5 = 14. The result can exceed `length`: the last object's text need not have
// arrived for its end to be known.
int device_id_answer_size(const std::uint8_t* pdu, int length) {
  if (length < device_id_objects_at) return 0;
  if (pdu[1] != mei_read_device_identification) return -1;
  int size = device_id_objects_at;
  for (int object = 0; object < pdu[device_id_count_at]; ++object) {
    // Tested before the shortage below, so an answer that can never fit a PDU gives -1 instead of
    // 0, which would ask for more bytes.
    if (size + 2 > max_pdu_size) return -1;
    // The object's id and length must both be present before pdu[size + 1] is read.
    if (length < size + 2) return 0;
    size += 2 + pdu[size + 1];
    if (size > max_pdu_size) return -1;
  }
  return size;
}

std::uint16_t crc16(const std::uint8_t* bytes, std::size_t length) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < length; ++i) {
    crc = static_cast<std::uint16_t>(crc ^ bytes[i]);
    // Bits leave at the low end, which is why the polynomial is the reflected one and the shift
    // goes right.
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 1u) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001u) : static_cast<std::uint16_t>(crc >> 1);
  }
  return crc;
}

bool crc_holds(const std::uint8_t* frame, std::size_t length) {
  // At least one byte must precede the CRC; this also keeps the unsigned subtraction below from
  // wrapping.
  if (length < crc_size + 1) return false;
  const std::uint16_t crc = crc16(frame, length - crc_size);
  return frame[length - 2] == (crc & 0xFFu) && frame[length - 1] == (crc >> 8);
}

std::string request_words(int function, int address, int count) {
  const FunctionName* f = find_function(function);
  // Without words the count is dropped too: function 8 at address 0 reads "function 8 at 0".
  if (f == nullptr || f->words == nullptr)
    return "function " + std::to_string(function) + " at " + std::to_string(address);
  return std::string(f->words) + " " + std::to_string(count) + " at " + std::to_string(address);
}

}  // namespace modbus
