// SPDX-License-Identifier: Apache-2.0
#include "link/frames.h"

#include <string>

namespace kvxlink::frames {
namespace {

std::uint16_t be16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>((static_cast<unsigned>(bytes[0]) << 8) | bytes[1]);
}

void put_be16(std::uint8_t* bytes, unsigned value) {
  bytes[0] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
  bytes[1] = static_cast<std::uint8_t>(value & 0xFF);
}

Pdu header(std::uint8_t function, int address) {
  Pdu pdu;
  pdu.bytes[0] = function;
  put_be16(pdu.bytes + 1, static_cast<unsigned>(address));
  pdu.length = 3;
  return pdu;
}

void append16(Pdu& pdu, unsigned value) {
  put_be16(pdu.bytes + pdu.length, value);
  pdu.length += 2;
}

Verdict fault(Fault what, int got, int wanted) { return Verdict{what, got, wanted}; }

struct ExceptionName {
  int code;
  const char* meaning;
};

// The protocol's exception codes.
constexpr ExceptionName exception_names[] = {
    {1, "illegal function"},
    {2, "illegal data address"},
    {3, "illegal data value"},
    {4, "server device failure"},
    {5, "acknowledge"},
    {6, "server device busy"},
    {8, "memory parity error"},
    {10, "gateway path unavailable"},
    {11, "gateway target device failed to respond"},
};

// The PDU of an answer against the PDU of its request.
Verdict check_pdu(const Pdu& request, const std::uint8_t* pdu, int length) {
  const std::uint8_t function = request.function();
  if (pdu[0] == (function | exception_bit)) {
    if (length != 2) return fault(Fault::length, length, 2);
    return fault(Fault::exception, pdu[1], 0);
  }
  if (pdu[0] != function) return fault(Fault::function, pdu[0], function);
  if (is_read(function)) {
    const int bytes = read_bytes(request);
    if (length < 2 || pdu[1] != bytes) return fault(Fault::byte_count, length < 2 ? 0 : pdu[1], bytes);
    if (length != 2 + bytes) return fault(Fault::length, length, 2 + bytes);
    return {};
  }
  // Writes: address and value (single) or count (multiple) echoed.
  if (length != 5) return fault(Fault::length, length, 5);
  if (be16(pdu + 1) != be16(request.bytes + 1)) return fault(Fault::address, be16(pdu + 1), be16(request.bytes + 1));
  return {};
}

}  // namespace

int read_bytes(const Pdu& request) {
  const int count = static_cast<int>(be16(request.bytes + 3));
  return is_bit_read(request.function()) ? (count + 7) / 8 : 2 * count;
}

Pdu read_registers(int address, int count, std::uint8_t function) {
  Pdu pdu = header(function, address);
  append16(pdu, static_cast<unsigned>(count));
  return pdu;
}

Pdu from_request(const runtime::Request& request) {
  switch (request.kind) {
    case runtime::Request::Kind::read:
      return read_registers(request.address, request.count);
    case runtime::Request::Kind::write_one: {
      Pdu pdu = header(fc_write_single_register, request.address);
      append16(pdu, request.values.empty() ? 0u : request.values[0]);
      return pdu;
    }
    case runtime::Request::Kind::write_many: {
      Pdu pdu = header(fc_write_multiple_registers, request.address);
      append16(pdu, static_cast<unsigned>(request.count));
      pdu.bytes[pdu.length++] = static_cast<std::uint8_t>(request.count * 2);
      for (std::uint16_t value : request.values) append16(pdu, value);
      return pdu;
    }
  }
  return {};
}

int tcp_frame(std::uint16_t transaction, std::uint8_t unit, const Pdu& pdu, std::uint8_t* out) {
  put_be16(out, transaction);
  put_be16(out + 2, 0);
  put_be16(out + 4, static_cast<unsigned>(pdu.length + 1));
  out[6] = unit;
  for (int i = 0; i < pdu.length; ++i) out[mbap_size + i] = pdu.bytes[i];
  return mbap_size + pdu.length;
}

std::uint16_t crc16(const std::uint8_t* bytes, int length) {
  std::uint16_t crc = 0xFFFF;
  for (int i = 0; i < length; ++i) {
    crc = static_cast<std::uint16_t>(crc ^ bytes[i]);
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 1u) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001u) : static_cast<std::uint16_t>(crc >> 1);
  }
  return crc;
}

int rtu_frame(std::uint8_t unit, const Pdu& pdu, std::uint8_t* out) {
  out[0] = unit;
  for (int i = 0; i < pdu.length; ++i) out[1 + i] = pdu.bytes[i];
  const int length = 1 + pdu.length;
  const std::uint16_t crc = crc16(out, length);
  out[length] = static_cast<std::uint8_t>(crc & 0xFF);
  out[length + 1] = static_cast<std::uint8_t>(crc >> 8);
  return length + crc_size;
}

Cut cut_answer(Framing framing, const std::uint8_t* bytes, int length) {
  Cut cut;
  if (framing == Framing::tcp) {
    cut.size = mbap_size;
    if (length < mbap_size) return cut;
    const int protocol = be16(bytes + 2);
    const int mbap_length = be16(bytes + 4);
    // The length counts the unit and the PDU: a function code at least, at
    // most a whole PDU.
    if (protocol != 0 || mbap_length < 2 || mbap_length > 1 + max_pdu_size) {
      cut.state = Cut::State::not_modbus;
      cut.field = protocol != 0 ? protocol : mbap_length;
      return cut;
    }
    cut.size = 6 + mbap_length;
  } else {
    cut.size = 2;
    if (length < 2) return cut;
    const std::uint8_t function = bytes[1];
    if ((function & exception_bit) != 0) {
      cut.size = 5;  // unit, function, code, CRC
    } else if (is_read(function)) {
      cut.size = 3;
      if (length < 3) return cut;
      cut.size = 3 + bytes[2] + crc_size;
    } else if (function == fc_write_single_register || function == fc_write_multiple_registers) {
      cut.size = 8;  // unit, function, address, value or count, CRC
    } else {
      cut.state = Cut::State::not_frame;
      return cut;
    }
    if (cut.size > max_rtu_size) {
      cut.state = Cut::State::not_frame;
      return cut;
    }
  }
  if (length < cut.size) return cut;
  if (framing == Framing::rtu) {
    const std::uint16_t crc = crc16(bytes, cut.size - crc_size);
    const unsigned sent = bytes[cut.size - 2] | (static_cast<unsigned>(bytes[cut.size - 1]) << 8);
    if (crc != sent) {
      cut.state = Cut::State::not_frame;
      return cut;
    }
  }
  cut.state = Cut::State::whole;
  return cut;
}

bool same_answer_shape(const Pdu& a, const Pdu& b) {
  if (a.function() != b.function()) return false;
  const int field = is_read(a.function()) ? 3 : 1;  // the count read, or the address written
  return be16(a.bytes + field) == be16(b.bytes + field);
}

bool starts_like_answer(const Expect& expect, const std::uint8_t* bytes, int length) {
  const bool tcp = expect.framing == Framing::tcp;
  const int at = pdu_offset(expect.framing);
  if (tcp && length >= 2 && be16(bytes) != expect.transaction) return false;
  if (tcp && length >= 4 && be16(bytes + 2) != 0) return false;
  if (length >= at && bytes[at - 1] != expect.unit) return false;
  if (length <= at) return true;
  const std::uint8_t function = expect.request->function();
  if (bytes[at] == (function | exception_bit)) return true;
  if (bytes[at] != function) return false;
  if (!is_read(function) || length <= at + 1) return true;
  return bytes[at + 1] == read_bytes(*expect.request);
}

const char* exception_meaning(int code) {
  for (const ExceptionName& e : exception_names)
    if (e.code == code) return e.meaning;
  return nullptr;
}

Verdict check_answer(const Expect& expect, const std::uint8_t* frame, int length) {
  const bool tcp = expect.framing == Framing::tcp;
  const int at = pdu_offset(expect.framing);
  const int pdu_length = length - at - (tcp ? 0 : crc_size);
  if (pdu_length < 1) return fault(Fault::too_short, length, at + 1);
  if (tcp) {
    if (be16(frame) != expect.transaction) return fault(Fault::transaction, be16(frame), expect.transaction);
    if (be16(frame + 2) != 0) return fault(Fault::protocol, be16(frame + 2), 0);
    if (be16(frame + 4) != length - 6) return fault(Fault::length, be16(frame + 4), length - 6);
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
  }
  return "answer does not match its request";
}

unsigned answer_words(const Pdu& request, const std::uint8_t* pdu, std::uint16_t* words) {
  switch (request.function()) {
    case fc_read_holding_registers:
    case fc_read_input_registers: {
      const unsigned count = pdu[1] / 2u;
      for (unsigned i = 0; i < count; ++i) words[i] = be16(pdu + 2 + 2 * i);
      return count;
    }
    case fc_read_coils:
    case fc_read_discrete_inputs: {
      // Bit i of the count asked for is bit i % 8 of byte i / 8.
      const unsigned count = be16(request.bytes + 3);
      for (unsigned i = 0; i < count; ++i) words[i] = (pdu[2 + i / 8] >> (i % 8)) & 1u;
      return count;
    }
    case fc_write_single_register:
      words[0] = be16(pdu + 3);
      return 1;
    default:
      words[0] = pdu[0];
      words[1] = be16(pdu + 3);
      return 2;
  }
}

}  // namespace kvxlink::frames
