// Modbus requests as the link puts them on the line, and the checks an answer
// must pass before anything of it reaches a device. libmodbus frames what it
// receives (MBAP header or CRC, the length a function code implies); what it
// leaves unchecked is checked here against the request itself: unit id,
// transaction id, protocol id, the MBAP length, function, byte count and echoed
// address. Pure functions of bytes, so the fuzzer and the unit tests reach them
// without a line.
#pragma once

#include <cstdint>
#include <string>

#include "host/kvx_device.h"
#include "runtime/requests.h"

namespace kvxlink::frames {

enum class Framing { tcp, rtu };

constexpr int mbap_size = 7;       // transaction, protocol, length, unit
constexpr int max_pdu_size = 253;  // function code and its data
constexpr int max_adu_size = 260;  // the longest Modbus TCP frame
constexpr int crc_size = 2;

constexpr std::uint8_t fc_read_holding_registers = 0x03;
constexpr std::uint8_t fc_write_single_register = 0x06;
constexpr std::uint8_t fc_write_multiple_registers = SPModbus::write_registers_function;
constexpr std::uint8_t exception_bit = 0x80;

// A request's protocol data unit: the function code and its fields.
struct Pdu {
  std::uint8_t bytes[max_pdu_size] = {};
  int length = 0;

  std::uint8_t function() const { return bytes[0]; }
};

Pdu read_registers(int address, int count);
// The request a device queued. The caller has checked it against Modbus limits.
Pdu from_request(const runtime::Request& request);

// The Modbus TCP frame of a request: MBAP header, then the PDU. Returns its size.
int tcp_frame(std::uint16_t transaction, std::uint8_t unit, const Pdu& pdu, std::uint8_t* out);

// What was wrong with an answer, if anything.
enum class Fault {
  none,
  exception,    // a well-formed exception answer: the meter refused the request
  too_short,    // not even a function code
  transaction,  // TCP: answer to another transaction
  protocol,     // TCP: protocol id is not 0 (Modbus)
  length,       // TCP: the MBAP length disagrees with the frame; or a frame of the wrong size
  unit,         // answered under another unit id
  function,     // answer to another function
  byte_count,   // a read answered with another number of registers
  address,      // a write's echo names another address
};

struct Verdict {
  Fault fault = Fault::none;
  int got = 0;     // the answer's value of the field at fault (exception: its code)
  int wanted = 0;  // what the request calls for
};

// What an answer must match: the request's transaction (TCP), unit and PDU.
struct Expect {
  Framing framing = Framing::tcp;
  std::uint16_t transaction = 0;
  std::uint8_t unit = 1;
  const Pdu* request = nullptr;
};

// Checks a whole answer frame as libmodbus received it: MBAP header and PDU
// (TCP), or unit, PDU and a CRC that libmodbus has verified (RTU).
Verdict check_answer(const Expect& expect, const std::uint8_t* frame, int length);

// "answer from unit 3, not 1" and the like.
std::string describe(const Verdict& verdict);

// Offset of the PDU in a received frame.
constexpr int pdu_offset(Framing framing) { return framing == Framing::tcp ? mbap_size : 1; }

// The words a checked answer hands to the device: a read's registers; a
// single write's echoed value; a multiple write's function code and echoed
// count (the driver judges echoes). Returns how many.
unsigned answer_words(const Pdu& request, const std::uint8_t* answer_pdu, std::uint16_t* words);

}  // namespace kvxlink::frames
