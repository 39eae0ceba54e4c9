// SPDX-License-Identifier: Apache-2.0
// Modbus requests as the link puts them on the line, how the bytes that come
// back are cut into frames, and the checks an answer must pass before anything
// of it reaches a device. A frame is cut by what its own header says (the MBAP
// length; on RTU the length the function code implies, 5 bytes for an
// exception) and, on RTU, its CRC is checked before anything of it is believed:
// noise must not be blamed on a unit. A whole frame is then checked against
// the request itself: unit id, transaction id, protocol id, the MBAP length,
// function, byte count and echoed address. Pure functions of bytes, so the
// fuzzer and the unit tests reach them without a line.
#pragma once

#include <cstdint>
#include <string>

#include "modbus/protocol.h"

namespace kvxlink::frames {

using Framing = modbus::Framing;

// A request's protocol data unit: the function code and its fields.
struct Pdu {
  std::uint8_t bytes[modbus::max_pdu_size] = {};
  int length = 0;

  std::uint8_t function() const { return bytes[0]; }
};

// A read of `count` registers from `address`: holding registers, or input
// registers with fc_read_input_registers.
// Coils and discrete inputs (modbus::fc_read_coils, fc_read_discrete_inputs)
// too, `count` then bits.
Pdu read_registers(int address, int count, std::uint8_t function = modbus::fc_read_holding_registers);
// The byte count a read's answer must carry: two a register, a bit each.
int read_bytes(const Pdu& request);
// A single write of `value` to `address`.
Pdu write_register(int address, std::uint16_t value);
// A write of `count` values from `address`.
Pdu write_registers(int address, const std::uint16_t* values, int count);

// Report server id (function 17): no fields.
Pdu report_server_id();
// Read device identification (function 43, MEI type 14): the objects of
// `category` (modbus::device_id_basic, ...) from object `first`.
Pdu read_device_identification(int category, int first);

// The Modbus TCP frame of a request: MBAP header, then the PDU. Returns its size.
int tcp_frame(std::uint16_t transaction, std::uint8_t unit, const Pdu& pdu, std::uint8_t* out);

// The RTU frame of a request: unit, PDU, CRC. Returns its size.
int rtu_frame(std::uint8_t unit, const Pdu& pdu, std::uint8_t* out);

// How far the bytes at the front of what came make an answer frame.
struct Cut {
  enum class State {
    more,        // not yet a whole frame: `size` bytes are needed at least
    whole,       // the first `size` bytes are one frame (RTU: its CRC holds)
    not_frame,   // RTU: no frame starts here (a function that is no answer's,
                 // a byte count past any frame, or a CRC that fails)
    not_modbus,  // TCP: a header no Modbus TCP peer sends (protocol id not 0, a
                 // length no frame has)
  };
  State state = State::more;
  int size = 0;
  int field = 0;  // not_modbus: the protocol id or length at fault
};
Cut cut_answer(Framing framing, const std::uint8_t* bytes, int length);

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
  byte_count,   // a read answered with another number of registers; an id report whose byte count is not its length
  address,      // a write's echo names another address
  category,     // an identification answered with another MEI type or category of objects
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

// Checks a whole answer frame as cut_answer cut it: MBAP header and PDU (TCP),
// or unit and PDU before a CRC already verified (RTU).
Verdict check_answer(const Expect& expect, const std::uint8_t* frame, int length);

// "answer from unit 3, not 1" and the like.
std::string describe(const Verdict& verdict);

// Whether the answers to two requests look alike: the same function and, for
// a read, the same count; for a write, the same address.
bool same_answer_shape(const Pdu& a, const Pdu& b);

// Whether the start of an answer (shorter than a frame) is what the request's
// own answer would start with: its unit, function (or exception), byte count
// and, on TCP, transaction.
bool starts_like_answer(const Expect& expect, const std::uint8_t* bytes, int length);

// The words a checked answer hands to the device: a read's registers (a bit
// read's bits, a word each, 0 or 1); a
// single write's echoed value; a multiple write's function code and echoed
// count (the driver judges echoes). Returns how many. Not for functions 17
// and 43, whose answers are bytes, not words.
unsigned answer_words(const Pdu& request, const std::uint8_t* answer_pdu, std::uint16_t* words);

}  // namespace kvxlink::frames
