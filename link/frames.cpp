// SPDX-License-Identifier: Apache-2.0
#include "link/frames.h"

#include <string>

namespace kvxlink::frames {
namespace {

using modbus::be16;
using modbus::exception_bit;
using modbus::put_be16;

Pdu header(std::uint8_t function, int address) {
  Pdu pdu;
  pdu.bytes[0] = function;
  put_be16(pdu.bytes + 1, static_cast<unsigned>(address));
  pdu.length = 3;
  return pdu;
}

// Grows the PDU at its own length, so fields land in the order of the calls. There is no bounds
// check: callers must leave room for two more bytes in max_pdu_size.
void append16(Pdu& pdu, unsigned value) {
  put_be16(pdu.bytes + pdu.length, value);
  pdu.length += 2;
}

Verdict fault(Fault what, int got, int wanted) { return Verdict{what, got, wanted}; }

// The PDU of an answer against the PDU of its request.
Verdict check_pdu(const Pdu& request, const std::uint8_t* pdu, int length) {
  // The caller must pass at least one byte, since pdu[0] is read before length is looked at;
  // check_answer sees to that.
  const std::uint8_t function = request.function();
  // Tested before the plain function comparison, which would otherwise report a refusal of
  // function 3 (answered as 0x83) as an answer to another function. The exception code travels in
  // `got`.
  if (pdu[0] == (function | exception_bit)) {
    if (length != 2) return fault(Fault::length, length, 2);
    return fault(Fault::exception, pdu[1], 0);
  }
  if (pdu[0] != function) return fault(Fault::function, pdu[0], function);
  if (modbus::is_read(function)) {
    const int bytes = read_bytes(request);
    // The length test comes first so that pdu[1] is not read from a one-byte answer. A read of 10
    // registers calls for a byte count of 20 and so a PDU of 22 bytes.
    if (length < 2 || pdu[1] != bytes) return fault(Fault::byte_count, length < 2 ? 0 : pdu[1], bytes);
    if (length != 2 + bytes) return fault(Fault::length, length, 2 + bytes);
    return {};
  }
  if (function == modbus::fc_report_server_id) {
    // The request does not say how long the id is, so the answer can only be held against itself:
    // its byte count must equal what follows the first two bytes.
    if (length < 2 || pdu[1] != length - 2) return fault(Fault::byte_count, length < 2 ? 0 : pdu[1], length - 2);
    return {};
  }
  if (function == modbus::fc_encapsulated_interface) {
    const int category = request.bytes[modbus::device_id_category_at];
    if (length < modbus::device_id_objects_at) return fault(Fault::length, length, modbus::device_id_objects_at);
    if (pdu[1] != request.bytes[1]) return fault(Fault::category, pdu[1], request.bytes[1]);
    if (pdu[modbus::device_id_category_at] != category)
      return fault(Fault::category, pdu[modbus::device_id_category_at], category);
    // The size worked out from the answer's contents must be exactly the bytes at hand. A result
    // of zero or less, which cut_answer takes as unfinished or malformed, differs from length too
    // and ends as a fault.
    const int size = modbus::device_id_answer_size(pdu, length);
    if (size != length) return fault(Fault::length, length, size);
    return {};
  }
  // Writes: address and value (single) or count (multiple) echoed.
  if (length != 5) return fault(Fault::length, length, 5);
  // Only the address is compared. The echoed value or count is not judged here; answer_words hands
  // it on.
  if (be16(pdu + 1) != be16(request.bytes + 1)) return fault(Fault::address, be16(pdu + 1), be16(request.bytes + 1));
  return {};
}

}  // namespace

// The count sits at byte 3, after function and address, so this holds only for requests laid out
// as read_registers builds them. Ten registers give 20 bytes, ten coils give 2.
int read_bytes(const Pdu& request) {
  return modbus::read_byte_count(request.function(), static_cast<int>(be16(request.bytes + 3)));
}

Pdu read_registers(int address, int count, std::uint8_t function) {
  Pdu pdu = header(function, address);
  append16(pdu, static_cast<unsigned>(count));
  return pdu;
}

Pdu write_register(int address, std::uint16_t value) {
  Pdu pdu = header(modbus::fc_write_single_register, address);
  append16(pdu, value);
  return pdu;
}

// The PDU ends up 6 + 2 * count bytes long: 3 registers give a byte count of 6 and a length of 12.
// The count is not checked, so the caller must keep that sum within max_pdu_size and count * 2
// within one byte.
Pdu write_registers(int address, const std::uint16_t* values, int count) {
  Pdu pdu = header(modbus::fc_write_multiple_registers, address);
  append16(pdu, static_cast<unsigned>(count));
  pdu.bytes[pdu.length++] = static_cast<std::uint8_t>(count * 2);
  for (int i = 0; i < count; ++i) append16(pdu, values[i]);
  return pdu;
}

Pdu report_server_id() {
  Pdu pdu;
  pdu.bytes[0] = modbus::fc_report_server_id;
  pdu.length = 1;
  return pdu;
}

Pdu read_device_identification(int category, int first) {
  Pdu pdu;
  pdu.bytes[0] = modbus::fc_encapsulated_interface;
  pdu.bytes[1] = modbus::mei_read_device_identification;
  pdu.bytes[2] = static_cast<std::uint8_t>(category);
  pdu.bytes[3] = static_cast<std::uint8_t>(first);
  pdu.length = 4;
  return pdu;
}

// The MBAP length counts the unit byte as well as the PDU, hence the + 1: a 5-byte read request is
// announced as 6 and makes a 12-byte frame. `out` must have room for the header and the whole PDU.
int tcp_frame(std::uint16_t transaction, std::uint8_t unit, const Pdu& pdu, std::uint8_t* out) {
  put_be16(out + modbus::mbap_transaction_at, transaction);
  put_be16(out + modbus::mbap_protocol_at, 0);
  put_be16(out + modbus::mbap_length_at, static_cast<unsigned>(pdu.length + 1));
  out[modbus::mbap_unit_at] = unit;
  for (int i = 0; i < pdu.length; ++i) out[modbus::mbap_size + i] = pdu.bytes[i];
  return modbus::mbap_size + pdu.length;
}

// The CRC covers the unit and the PDU, so it is computed once both are in `out`. A 5-byte PDU
// gives a frame of 8 bytes, and `out` must have room for it.
int rtu_frame(std::uint8_t unit, const Pdu& pdu, std::uint8_t* out) {
  out[0] = unit;
  for (int i = 0; i < pdu.length; ++i) out[1 + i] = pdu.bytes[i];
  const int length = 1 + pdu.length;
  modbus::put_crc(out + length, modbus::crc16(out, static_cast<std::size_t>(length)));
  return length + modbus::crc_size;
}

// The state starts as `more`, so each early return that leaves it alone asks for at least `size`
// bytes. That size rises as more of the header can be read; it is a frame's length only when the
// state is `whole`.
Cut cut_answer(Framing framing, const std::uint8_t* bytes, int length) {
  Cut cut;
  if (framing == Framing::tcp) {
    cut.size = modbus::mbap_size;
    if (length < modbus::mbap_size) return cut;
    const int protocol = be16(bytes + modbus::mbap_protocol_at);
    const int mbap_length = be16(bytes + modbus::mbap_length_at);
    // Checked before the size is derived, so a bad length field never decides how many bytes to
    // wait for.
    if (protocol != 0 || mbap_length < modbus::min_mbap_length || mbap_length > modbus::max_mbap_length) {
      cut.state = Cut::State::not_modbus;
      cut.field = protocol != 0 ? protocol : mbap_length;
      return cut;
    }
    cut.size = modbus::tcp_frame_size(mbap_length);
  } else {
    cut.size = modbus::rtu_header_size;
    if (length < modbus::rtu_header_size) return cut;
    // The answers the link can get: to its reads of registers or bits, its
    // writes of registers, its questions of who a device is, or an exception.
    const std::uint8_t function = bytes[1];
    const bool read = modbus::is_read(function);
    const bool server_id = function == modbus::fc_report_server_id;
    if (function == modbus::fc_encapsulated_interface) {
      // The size comes from the objects inside the answer, so it may stay unknown until more has
      // arrived: zero means keep reading, a negative result means no such answer.
      const int pdu_size =
          modbus::device_id_answer_size(bytes + modbus::rtu_address_size, length - modbus::rtu_address_size);
      if (pdu_size <= 0) {
        // Too few bytes yet: at least one more.
        if (pdu_size < 0) cut.state = Cut::State::not_frame;
        cut.size = length + 1;
        return cut;
      }
      cut.size = modbus::rtu_address_size + pdu_size + modbus::crc_size;
    } else if ((function & exception_bit) == 0 && !read && !server_id && function != modbus::fc_write_single_register &&
               function != modbus::fc_write_multiple_registers) {
      cut.state = Cut::State::not_frame;
      return cut;
    } else {
      if (read || server_id) {
        // These answers carry their own byte count, which must have arrived before it can be read.
        cut.size = modbus::rtu_answer_byte_count_at + 1;
        if (length < cut.size) return cut;
      }
      const int byte_count = read || server_id ? bytes[modbus::rtu_answer_byte_count_at] : 0;
      cut.size =
          server_id ? modbus::rtu_server_id_answer_size(byte_count) : modbus::rtu_answer_size(function, byte_count);
    }
    // Rejected before waiting for the bytes; otherwise a byte count made by noise would hold up
    // the line for a frame that cannot exist.
    if (cut.size > modbus::max_rtu_adu_size) {
      cut.state = Cut::State::not_frame;
      return cut;
    }
  }
  if (length < cut.size) return cut;
  if (framing == Framing::rtu && !modbus::crc_holds(bytes, static_cast<std::size_t>(cut.size))) {
    cut.state = Cut::State::not_frame;
    return cut;
  }
  cut.state = Cut::State::whole;
  return cut;
}

bool same_answer_shape(const Pdu& a, const Pdu& b) {
  if (a.function() != b.function()) return false;
  // Function 17 has no fields, so its zeroed bytes compare equal. For function 43 the two bytes
  // are the MEI type and the category; the first object is not compared.
  const int field = modbus::is_read(a.function()) ? 3 : 1;  // the count read, or the address written
  return be16(a.bytes + field) == be16(b.bytes + field);
}

// Each test runs only once its bytes have arrived, so a start too short to disagree, even an empty
// one, counts as a match.
bool starts_like_answer(const Expect& expect, const std::uint8_t* bytes, int length) {
  const bool tcp = expect.framing == Framing::tcp;
  const int at = modbus::pdu_offset(expect.framing);
  if (tcp && length >= 2 && be16(bytes) != expect.transaction) return false;
  if (tcp && length >= 4 && be16(bytes + 2) != 0) return false;
  if (length >= at && bytes[at - 1] != expect.unit) return false;
  if (length <= at) return true;
  const std::uint8_t function = expect.request->function();
  if (bytes[at] == (function | exception_bit)) return true;
  if (bytes[at] != function) return false;
  if (!modbus::is_read(function) || length <= at + 1) return true;
  return bytes[at + 1] == read_bytes(*expect.request);
}

Verdict check_answer(const Expect& expect, const std::uint8_t* frame, int length) {
  const bool tcp = expect.framing == Framing::tcp;
  const int at = modbus::pdu_offset(expect.framing);
  // What is left after the unit or MBAP header and, on RTU, the CRC: a 5-byte RTU exception leaves
  // 2. Refusing less than 1 also keeps the header reads below inside the frame.
  const int pdu_length = length - at - (tcp ? 0 : modbus::crc_size);
  if (pdu_length < 1) return fault(Fault::too_short, length, at + 1);
  if (tcp) {
    const int transaction = be16(frame + modbus::mbap_transaction_at);
    const int protocol = be16(frame + modbus::mbap_protocol_at);
    const int counted = be16(frame + modbus::mbap_length_at);  // the unit and the PDU
    if (transaction != expect.transaction) return fault(Fault::transaction, transaction, expect.transaction);
    if (protocol != 0) return fault(Fault::protocol, protocol, 0);
    if (counted != length - modbus::mbap_unit_at) return fault(Fault::length, counted, length - modbus::mbap_unit_at);
  }
  if (frame[at - 1] != expect.unit) return fault(Fault::unit, frame[at - 1], expect.unit);
  return check_pdu(*expect.request, frame + at, pdu_length);
}

std::string describe(const Verdict& v) {
  const std::string got = std::to_string(v.got);
  const std::string wanted = std::to_string(v.wanted);
  switch (v.fault) {
    case Fault::none:
      return "answer matches its request";
    case Fault::exception:
      return "exception " + got;
    case Fault::too_short:
      return "answer of " + got + " bytes is too short";
    case Fault::transaction:
      return "answer to transaction " + got + ", not " + wanted;
    case Fault::protocol:
      return "answer with protocol id " + got + ", not 0";
    case Fault::length:
      return "answer with length " + got + ", not " + wanted;
    case Fault::unit:
      return "answer from unit " + got + ", not " + wanted;
    case Fault::function:
      return "answer with function " + got + ", not " + wanted;
    case Fault::byte_count:
      return "answer with " + got + " bytes of registers, not " + wanted;
    case Fault::address:
      return "echo of address " + got + ", not " + wanted;
    case Fault::category:
      return "identification answer of kind " + got + ", not " + wanted;
  }
  // Reached only by a value outside the enum. Without a default case, compilers can warn when a
  // new Fault is not handled above.
  return "answer does not match its request";
}

// Sizes are not checked again: the answer must have passed check_answer for this same request, and
// `words` must hold the count returned.
unsigned answer_words(const Pdu& request, const std::uint8_t* pdu, std::uint16_t* words) {
  switch (request.function()) {
    case modbus::fc_read_holding_registers:
    case modbus::fc_read_input_registers: {
      const unsigned count = pdu[1] / 2u;
      for (unsigned i = 0; i < count; ++i) words[i] = be16(pdu + 2 + 2 * i);
      return count;
    }
    case modbus::fc_read_coils:
    case modbus::fc_read_discrete_inputs: {
      // Bit i of the count asked for is bit i % 8 of byte i / 8.
      const unsigned count = be16(request.bytes + 3);
      for (unsigned i = 0; i < count; ++i) words[i] = (pdu[2 + i / 8] >> (i % 8)) & 1u;
      return count;
    }
    case modbus::fc_write_single_register:
      words[0] = be16(pdu + 3);
      return 1;
    default:
      words[0] = pdu[0];
      words[1] = be16(pdu + 3);
      return 2;
  }
}

}  // namespace kvxlink::frames
