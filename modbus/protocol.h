// SPDX-License-Identifier: Apache-2.0
// The Modbus protocol's own facts, once for the whole tree: function and
// exception codes with their names, the sizes of headers and frames, the
// big-endian words on the wire, RTU's CRC, the lengths an RTU frame's function
// implies, and the words the probe names a request by. The lowest layer: the
// standard library only, so the link, the capture library, the simulated and
// replaying meters and the scanner can all use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace modbus {

// How frames are delimited: Modbus TCP's MBAP header, or RTU's unit, function
// and CRC on a serial line.
enum class Framing { tcp, rtu };

// Function codes.
constexpr std::uint8_t fc_read_coils = 1;
constexpr std::uint8_t fc_read_discrete_inputs = 2;
constexpr std::uint8_t fc_read_holding_registers = 3;
constexpr std::uint8_t fc_read_input_registers = 4;
constexpr std::uint8_t fc_write_single_coil = 5;
constexpr std::uint8_t fc_write_single_register = 6;
constexpr std::uint8_t fc_diagnostics = 8;
constexpr std::uint8_t fc_write_multiple_coils = 15;
constexpr std::uint8_t fc_write_multiple_registers = 16;
constexpr std::uint8_t fc_report_server_id = 17;
constexpr std::uint8_t fc_encapsulated_interface = 43;  // read device identification and the like
// Set in an answer's function code: the answer is an exception.
constexpr std::uint8_t exception_bit = 0x80;

// The protocol's name of a function ("read holding registers"); null for one
// it does not name.
const char* function_name(int function);

// The four reads: their answers carry a byte count, then bits or registers.
constexpr bool is_bit_read(int function) { return function == fc_read_coils || function == fc_read_discrete_inputs; }
constexpr bool is_register_read(int function) {
  return function == fc_read_holding_registers || function == fc_read_input_registers;
}
constexpr bool is_read(int function) { return is_bit_read(function) || is_register_read(function); }
// The four writes: a single value, or a run with its own byte count.
constexpr bool is_single_write(int function) {
  return function == fc_write_single_coil || function == fc_write_single_register;
}
constexpr bool is_multiple_write(int function) {
  return function == fc_write_multiple_coils || function == fc_write_multiple_registers;
}
constexpr bool is_write(int function) { return is_single_write(function) || is_multiple_write(function); }

// The byte count a read of `count` bits or registers is answered with.
constexpr int read_byte_count(int function, int count) { return is_bit_read(function) ? (count + 7) / 8 : 2 * count; }

// How much one request may carry.
constexpr int max_read_bits = 2000;
constexpr int max_read_registers = 125;
constexpr int max_write_bits = 1968;
constexpr int max_write_registers = 123;

// Exception codes.
constexpr int illegal_function = 1;
constexpr int illegal_data_address = 2;
constexpr int illegal_data_value = 3;
constexpr int server_device_failure = 4;
constexpr int acknowledge = 5;
constexpr int server_device_busy = 6;
constexpr int memory_parity_error = 8;
constexpr int gateway_path_unavailable = 10;
constexpr int gateway_target_failed = 11;

// An exception's name in the protocol's words ("illegal data address"); null
// for a code the protocol does not define (7, 9, anything past 11).
const char* exception_name(int code);
// What an exception says of the request or the server, in a sentence.
const char* exception_meaning(int code);
// "exception 2, illegal data address"; "exception 9" for a code without a name.
std::string exception_text(int code);
// Exceptions 10 and 11: a gateway saying there is no device at that unit.
constexpr bool gateway_reports_no_device(int code) {
  return code == gateway_path_unavailable || code == gateway_target_failed;
}

// Sizes, in bytes.
constexpr int function_size = 1;
constexpr int max_pdu_size = 253;  // function code and its data
// Modbus TCP: transaction, protocol id, length, unit; then the PDU.
constexpr int mbap_size = 7;
constexpr int mbap_transaction_at = 0;
constexpr int mbap_protocol_at = 2;
constexpr int mbap_length_at = 4;
constexpr int mbap_unit_at = 6;
// The MBAP length counts the unit and the PDU: a function code at least, a
// whole PDU at most.
constexpr int min_mbap_length = 1 + function_size;
constexpr int max_mbap_length = 1 + max_pdu_size;
constexpr int max_tcp_adu_size = mbap_size + max_pdu_size;  // 260
// The size of a Modbus TCP frame whose header gives `mbap_length`.
constexpr int tcp_frame_size(int mbap_length) { return mbap_unit_at + mbap_length; }
// RTU: unit address and function, the data, the CRC (low byte first).
constexpr int rtu_address_size = 1;
constexpr int rtu_header_size = rtu_address_size + function_size;
constexpr int crc_size = 2;
constexpr int max_rtu_adu_size = rtu_address_size + max_pdu_size + crc_size;  // 256

// Where a frame's PDU starts.
constexpr int pdu_offset(Framing framing) { return framing == Framing::tcp ? mbap_size : rtu_address_size; }

// RTU frame lengths, CRC included, as a function implies them: what a line
// monitor cuts frames by. 0 where the function gives no length.
//
// A request: 8 bytes for functions 1 to 6 (address, count or value); 9 and the
// byte count for 15 and 16 (address, count, byte count, values).
constexpr int rtu_request_size(int function, int byte_count) {
  return is_read(function) || is_single_write(function) ? 8 : is_multiple_write(function) ? 9 + byte_count : 0;
}
// Where a multiple write's byte count is in its RTU request.
constexpr int rtu_request_byte_count_at = 6;
// An answer: a read's is 5 and its byte count; a write's echo 8; an
// exception's (the function with exception_bit) 5.
constexpr int rtu_exception_size = 5;
constexpr int rtu_answer_size(int function, int byte_count) {
  return (function & exception_bit) != 0 ? rtu_exception_size
         : is_read(function)             ? 5 + byte_count
         : is_write(function)            ? 8
                                         : 0;
}
// Where a read answer's byte count is in its RTU frame.
constexpr int rtu_answer_byte_count_at = 2;

// Report server id (function 17): the answer carries a byte count, then the
// server's id, its run indicator and what more the device adds, all of it
// the device's own: an RTU answer is 5 bytes and the byte count.
constexpr int rtu_server_id_answer_size(int byte_count) { return 5 + byte_count; }

// Read device identification: function 43 with MEI type 14. The request names
// a category of objects and the first object wanted; the answer carries the
// category again, the device's conformity level, whether more follows (0xFF)
// and the object to ask from next, then a count of objects, each an id, a
// length and that many bytes of text.
constexpr int mei_read_device_identification = 14;
// The categories (read device id codes): basic objects 0 to 2, regular 3 to
// 0x7F, extended 0x80 to 0xFF, or one object alone.
constexpr int device_id_basic = 1;
constexpr int device_id_regular = 2;
constexpr int device_id_extended = 3;
constexpr int device_id_one = 4;
// Where the fields are in an answer's PDU, and where its objects begin.
constexpr int device_id_category_at = 2;
constexpr int device_id_conformity_at = 3;
constexpr int device_id_more_at = 4;
constexpr int device_id_next_at = 5;
constexpr int device_id_count_at = 6;
constexpr int device_id_objects_at = 7;
constexpr std::uint8_t device_id_more_follows = 0xFF;
// The protocol's name of an object ("VendorName", "ProductCode",
// "MajorMinorRevision", "VendorUrl", "ProductName", "ModelName",
// "UserApplicationName"); null for the others, which are the device's own.
const char* device_id_object_name(int id);
// The length a read device identification answer's PDU (`length` bytes at
// `pdu`, function code first) has by its own fields: 0 while `length` bytes
// are too few to tell, -1 when it is no such answer (another MEI type, or
// objects that reach past any PDU).
int device_id_answer_size(const std::uint8_t* pdu, int length);

// Big-endian 16-bit words, as every Modbus field is sent.
inline std::uint16_t be16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>((static_cast<unsigned>(bytes[0]) << 8) | bytes[1]);
}
inline void put_be16(std::uint8_t* bytes, unsigned value) {
  bytes[0] = static_cast<std::uint8_t>((value >> 8) & 0xFFu);
  bytes[1] = static_cast<std::uint8_t>(value & 0xFFu);
}

// RTU's CRC-16 (polynomial 0xA001 reflected, from 0xFFFF) over `length` bytes.
std::uint16_t crc16(const std::uint8_t* bytes, std::size_t length);
// The CRC into the two bytes at `at`, low byte first, as the frame carries it.
inline void put_crc(std::uint8_t* at, std::uint16_t crc) {
  at[0] = static_cast<std::uint8_t>(crc & 0xFFu);
  at[1] = static_cast<std::uint8_t>(crc >> 8);
}
// True when the frame's last two bytes are the CRC of those before them.
bool crc_holds(const std::uint8_t* frame, std::size_t length);

// The words a request is named by in messages: "read 64 at 5505", "write 1 at
// 4000", "write-run 3 at 5520"; "function 8 at 0" for one without a word.
std::string request_words(int function, int address, int count);

}  // namespace modbus
