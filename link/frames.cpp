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

// The PDU of an answer against the PDU of its request.
Verdict check_pdu(const Pdu& request, const std::uint8_t* pdu, int length) {
  const std::uint8_t function = request.function();
  if (pdu[0] == (function | exception_bit)) {
    if (length != 2) return fault(Fault::length, length, 2);
    return fault(Fault::exception, pdu[1], 0);
  }
  if (pdu[0] != function) return fault(Fault::function, pdu[0], function);
  if (function == fc_read_holding_registers) {
    const int bytes = 2 * be16(request.bytes + 3);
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

Pdu read_registers(int address, int count) {
  Pdu pdu = header(fc_read_holding_registers, address);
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
    case fc_read_holding_registers: {
      const unsigned count = pdu[1] / 2u;
      for (unsigned i = 0; i < count; ++i) words[i] = be16(pdu + 2 + 2 * i);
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
