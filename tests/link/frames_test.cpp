// SPDX-License-Identifier: Apache-2.0
// The checks an answer frame must pass against its request, field by field,
// on both framings, and what a passing answer hands to the device.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link/frames.h"
#include "link/request_pdu.h"

namespace {

using kvxlink::frames::Fault;
using kvxlink::frames::Framing;
using Bytes = std::vector<std::uint8_t>;

// An answer frame as libmodbus hands it over: MBAP header and PDU, or unit,
// PDU and two CRC bytes (already verified, so any two do here).
Bytes frame(Framing framing, std::uint16_t transaction, std::uint8_t unit, const Bytes& pdu) {
  // Both framings share the unit and PDU in the middle and differ in what surrounds them. For
  // read_pdu(4, 8), a PDU of 10 bytes, TCP gives 6 + 1 + 10 = 17 bytes and RTU gives 1 + 10 + 2 =
  // 13.
  Bytes out;
  if (framing == Framing::tcp) {
    // The MBAP length counts what follows it, the unit byte and the PDU, so a PDU of 10 bytes is
    // announced as 11. A row that needs a wrong length overwrites these bytes afterwards.
    const int length = static_cast<int>(pdu.size()) + 1;
    out = {static_cast<std::uint8_t>(transaction >> 8), static_cast<std::uint8_t>(transaction), 0, 0,
           static_cast<std::uint8_t>(length >> 8),      static_cast<std::uint8_t>(length)};
  }
  // The unit is the seventh byte of the MBAP header and the first of an RTU frame, so one push
  // serves both.
  out.push_back(unit);
  out.insert(out.end(), pdu.begin(), pdu.end());
  if (framing == Framing::rtu) out.insert(out.end(), {0xAA, 0x55});
  return out;
}

runtime::Request read(int address, int count) { return {runtime::Request::Kind::read, address, count, {}}; }
runtime::Request write_one(int address, std::uint16_t value) {
  return {runtime::Request::Kind::write_one, address, 1, {value}};
}
runtime::Request write_many(int address, std::vector<std::uint16_t> values) {
  // Taken before the vector is moved into the request, so that the count and the values agree.
  const int count = static_cast<int>(values.size());
  return {runtime::Request::Kind::write_many, address, count, std::move(values)};
}

// Register bytes of a read answer: 0x0100, 0x0302, ...
Bytes registers(int count) {
  Bytes out;
  // Register i holds 2i + 1 in its high byte and 2i in its low one, so no two bytes are alike and
  // a swapped byte order or a shifted start shows up in the words.
  for (int i = 0; i < count; ++i) {
    out.push_back(static_cast<std::uint8_t>(2 * i + 1));
    out.push_back(static_cast<std::uint8_t>(2 * i));
  }
  return out;
}

// The byte count is given apart from the registers so that the two can disagree: read_pdu(3, 8)
// announces 8 bytes and carries 6.
Bytes read_pdu(int count, int byte_count) {
  Bytes pdu{0x03, static_cast<std::uint8_t>(byte_count)};
  const Bytes words = registers(count);
  pdu.insert(pdu.end(), words.begin(), words.end());
  return pdu;
}

// One answer and the verdict it must get. The answer is a function of the framing because the same
// PDU is wrapped anew for each, and any damage is done to the finished frame.
struct Case {
  const char* what;
  runtime::Request request;
  std::function<Bytes(Framing)> answer;  // under transaction 7, unit 1 unless it says otherwise
  Fault fault;
  // The value the verdict must report as found, such as the wrong unit, the exception code or the
  // PDU's length. It is compared only for faults other than none and too_short; in those rows the
  // 0 is a filler.
  int got;
  // Set where the wrong field is in the MBAP header (transaction, protocol id, length), which an
  // RTU frame does not have.
  bool tcp_only;
};

const Case cases[] = {
    {"read", read(5505, 4), [](Framing f) { return frame(f, 7, 1, read_pdu(4, 8)); }, Fault::none, 0, false},
    {"another unit", read(5505, 4), [](Framing f) { return frame(f, 7, 2, read_pdu(4, 8)); }, Fault::unit, 2, false},
    {"another transaction", read(5505, 4), [](Framing f) { return frame(f, 8, 1, read_pdu(4, 8)); }, Fault::transaction,
     8, true},
    {"protocol id 1", read(5505, 4),
     [](Framing f) {
       Bytes b = frame(f, 7, 1, read_pdu(4, 8));
       // Byte 3 is the low byte of the protocol id, which is 0 in Modbus TCP.
       b[3] = 1;
       return b;
     },
     Fault::protocol, 1, true},
    {"MBAP length 0xFFFF", read(5505, 4),
     [](Framing f) {
       Bytes b = frame(f, 7, 1, read_pdu(4, 8));
       // The true length here is 11; both bytes are overwritten, and the verdict must carry the
       // whole 16-bit value.
       b[4] = b[5] = 0xFF;
       return b;
     },
     Fault::length, 0xFFFF, true},
    {"another function", read(5505, 4),
     [](Framing f) {
       // The PDU also lacks the 8 bytes it announces, yet the expected fault is the function: it
       // has to be judged before the byte count and the data.
       return frame(f, 7, 1, Bytes{0x04, 8});
     },
     Fault::function, 4, false},
    {"fewer registers", read(5505, 4), [](Framing f) { return frame(f, 7, 1, read_pdu(3, 6)); }, Fault::byte_count, 6,
     false},
    {"more registers", read(5505, 4), [](Framing f) { return frame(f, 7, 1, read_pdu(5, 10)); }, Fault::byte_count, 10,
     false},
    {"byte count short of its data", read(5505, 4), [](Framing f) { return frame(f, 7, 1, read_pdu(3, 8)); },
     Fault::length, 8, false},
    {"nothing after the unit", read(5505, 4), [](Framing f) { return frame(f, 7, 1, Bytes{}); }, Fault::too_short, 0,
     false},
    {"exception", read(5505, 4),
     [](Framing f) {
       // An exception repeats the request's function with the top bit set, 0x03 | 0x80 = 0x83, and
       // what is reported is the code after it, 2.
       return frame(f, 7, 1, Bytes{0x83, 0x02});
     },
     Fault::exception, 2, false},
    {"exception to another function", read(5505, 4),
     [](Framing f) {
       // 0x86 is the exception to function 0x06, which was not asked, so it must not pass for a
       // refusal of this read.
       return frame(f, 7, 1, Bytes{0x86, 0x02});
     },
     Fault::function, 0x86, false},
    {"exception with more bytes", read(5505, 4),
     [](Framing f) {
       // An exception is exactly two bytes. The 3 expected in this row is the length of the PDU,
       // not the exception code.
       return frame(f, 7, 1, Bytes{0x83, 0x02, 0});
     },
     Fault::length, 3, false},
    {"exception from another unit", read(5505, 4),
     [](Framing f) {
       // Well formed as an exception, but from unit 9: the unit must be judged first, or another
       // meter's refusal would be taken for this one's.
       return frame(f, 7, 9, Bytes{0x83, 0x02});
     },
     Fault::unit, 9, false},
    {"write echo", write_one(5505, 0x1234),
     [](Framing f) {
       // 0x1581 is 5505, the address written. A write is answered with its own address and value.
       return frame(f, 7, 1, Bytes{0x06, 0x15, 0x81, 0x12, 0x34});
     },
     Fault::none, 0, false},
    {"write echo of another value (the driver judges)", write_one(5505, 0x1234),
     [](Framing f) {
       return frame(f, 7, 1, Bytes{0x06, 0x15, 0x81, 0x12, 0x35});
     },
     Fault::none, 0, false},
    {"write echo of another address", write_one(5505, 0x1234),
     [](Framing f) {
       // 0x1582 is 5506, one register past the one written.
       return frame(f, 7, 1, Bytes{0x06, 0x15, 0x82, 0x12, 0x34});
     },
     Fault::address, 5506, false},
    {"write echo under another transaction", write_one(5505, 0x1234),
     [](Framing f) {
       // 7 + 256 = 263 has the same low byte as 7, so a comparison of the low byte alone would let
       // this answer through.
       return frame(f, 7 + 256, 1, Bytes{0x06, 0x15, 0x81, 0x12, 0x34});
     },
     Fault::transaction, 263, true},
    {"write echo from another unit", write_one(5505, 1),
     [](Framing f) {
       return frame(f, 7, 3, Bytes{0x06, 0x15, 0x81, 0, 1});
     },
     Fault::unit, 3, false},
    {"write-run echo", write_many(5520, {1, 2, 3}),
     [](Framing f) {
       // The answer to a run holds the start address and the number of registers, not the values:
       // 0x1590 is 5520, and 3 were written.
       return frame(f, 7, 1, Bytes{0x10, 0x15, 0x90, 0, 3});
     },
     Fault::none, 0, false},
    {"write-run echo of another address", write_many(5520, {1, 2, 3}),
     [](Framing f) {
       return frame(f, 7, 1, Bytes{0x10, 0x15, 0x91, 0, 3});
     },
     Fault::address, 5521, false},
    {"write-run answered as a single write", write_many(5520, {1, 2, 3}),
     [](Framing f) {
       return frame(f, 7, 1, Bytes{0x06, 0x15, 0x90, 0, 1});
     },
     Fault::function, 6, false},
};

TEST(Frames, AnswersAreCheckedAgainstTheirRequest) {
  for (Framing framing : {Framing::tcp, Framing::rtu}) {
    for (const Case& c : cases) {
      if (c.tcp_only && framing == Framing::rtu) continue;
      SCOPED_TRACE(std::string(c.what) + (framing == Framing::tcp ? " (tcp)" : " (rtu)"));
      // Kept in a variable because the expectation passed to check_answer holds a pointer to it.
      const kvxlink::frames::Pdu pdu = kvxlink::from_request(c.request);
      const Bytes answer = c.answer(framing);
      const kvxlink::frames::Verdict verdict =
          kvxlink::frames::check_answer({framing, 7, 1, &pdu}, answer.data(), static_cast<int>(answer.size()));
      EXPECT_EQ(verdict.fault, c.fault) << kvxlink::frames::describe(verdict);
      // Neither a passing answer nor one that is too short has a field value to compare.
      if (c.fault != Fault::none && c.fault != Fault::too_short) {
        EXPECT_EQ(verdict.got, c.got);
      }
    }
  }
}

// How much of what came is one answer frame: by the MBAP length, or by the
// function and byte count of an RTU frame whose CRC holds.
TEST(Frames, AnAnswerIsCutByItsOwnHeader) {
  using State = kvxlink::frames::Cut::State;
  // Only the seven header bytes, never the PDU. An acceptable length therefore gives State::more,
  // with a size of 6 + length: 2 gives 8 and 254 gives 260.
  const auto tcp = [](int protocol, int mbap_length) {
    return Bytes{0,
                 7,
                 static_cast<std::uint8_t>(protocol >> 8),
                 static_cast<std::uint8_t>(protocol),
                 static_cast<std::uint8_t>(mbap_length >> 8),
                 static_cast<std::uint8_t>(mbap_length),
                 1};
  };
  const auto rtu = [](Bytes frame) {
    const std::uint16_t crc = modbus::crc16(frame.data(), frame.size());
    // Modbus RTU sends the CRC's low byte first, unlike the registers, whose high byte comes
    // first.
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
  };
  Bytes bad_crc = rtu({1, 0x03, 2, 0x12, 0x34});
  // One flipped bit in an otherwise complete 7-byte frame, so the CRC is the only thing that can
  // rule it out.
  bad_crc.back() ^= 1;
  struct Case {
    const char* what;
    Framing framing;
    Bytes bytes;
    State state;
    int size;  // more: needed at least; whole: the frame's
    // The header value that ruled a TCP frame out, either the length or the protocol id; 0 in the
    // other rows.
    int field;
  };
  // The RTU sizes follow from the bytes received so far. A read or a server id report takes 5 +
  // byte count: unit, function, count and two CRC bytes around the data, so 251 gives 256, the
  // longest frame, and 252 gives 257, one too many. An identification has 8 bytes before its
  // objects, each object 2 + its length, then the CRC: with 'A' and "PM" that is 8 + 3 + 4 + 2 =
  // 17. Its size is known only by walking the objects.
  const Case cases[] = {
      {"tcp: not yet a header", Framing::tcp, {0, 7, 0, 0, 0}, State::more, 7, 0},
      {"tcp: the shortest frame", Framing::tcp, tcp(0, 2), State::more, 8, 0},
      {"tcp: the longest frame", Framing::tcp, tcp(0, 254), State::more, 260, 0},
      {"tcp: one past the longest", Framing::tcp, tcp(0, 255), State::not_modbus, 7, 255},
      {"tcp: the largest length", Framing::tcp, tcp(0, 65535), State::not_modbus, 7, 65535},
      {"tcp: no function code", Framing::tcp, tcp(0, 1), State::not_modbus, 7, 1},
      {"tcp: nothing counted", Framing::tcp, tcp(0, 0), State::not_modbus, 7, 0},
      {"tcp: another protocol", Framing::tcp, tcp(1, 6), State::not_modbus, 7, 1},
      {"rtu: not yet a function", Framing::rtu, {1}, State::more, 2, 0},
      {"rtu: a read without its byte count", Framing::rtu, {1, 0x03}, State::more, 3, 0},
      {"rtu: a read of one register", Framing::rtu, rtu({1, 0x03, 2, 0x12, 0x34}), State::whole, 7, 0},
      {"rtu: an input read's start", Framing::rtu, {1, 0x04, 4}, State::more, 9, 0},
      {"rtu: an exception", Framing::rtu, rtu({1, 0x83, 2}), State::whole, 5, 0},
      {"rtu: a write's echo", Framing::rtu, rtu({1, 0x06, 0x15, 0x81, 0, 1}), State::whole, 8, 0},
      {"rtu: a run's echo", Framing::rtu, rtu({1, 0x10, 0x15, 0x81, 0, 2}), State::whole, 8, 0},
      {"rtu: the longest read answer", Framing::rtu, {1, 0x03, 251}, State::more, 256, 0},
      {"rtu: a byte count past any frame", Framing::rtu, {1, 0x03, 252}, State::not_frame, 257, 0},
      {"rtu: a function the link never asks", Framing::rtu, {1, 0x05, 1, 0}, State::not_frame, 2, 0},
      {"rtu: a read of coils", Framing::rtu, rtu({1, 0x01, 1, 0x05}), State::whole, 6, 0},
      {"rtu: a CRC that fails", Framing::rtu, bad_crc, State::not_frame, 7, 0},
      {"rtu: a server id report", Framing::rtu, rtu({1, 0x11, 2, 0x2A, 0xFF}), State::whole, 7, 0},
      {"rtu: a server id report's start", Framing::rtu, {1, 0x11, 9, 'P'}, State::more, 14, 0},
      {"rtu: an identification, its objects walked", Framing::rtu,
       rtu({1, 0x2B, 0x0E, 1, 0x81, 0, 0, 2, 0, 1, 'A', 1, 2, 'P', 'M'}), State::whole, 17, 0},
      {"rtu: an identification without objects", Framing::rtu, rtu({1, 0x2B, 0x0E, 1, 1, 0, 0, 0}), State::whole, 10,
       0},
      {"rtu: an identification's header cut short", Framing::rtu, {1, 0x2B, 0x0E, 1, 1}, State::more, 6, 0},
      {"rtu: an identification's object cut short",
       Framing::rtu,
       {1, 0x2B, 0x0E, 1, 1, 0, 0, 1, 0, 4, 'A'},
       State::more,
       16,
       0},
      {"rtu: an identification's objects past any frame",
       Framing::rtu,
       {1, 0x2B, 0x0E, 1, 1, 0, 0, 2, 0, 0xFF, 'A'},
       State::not_frame,
       12,
       0},
      {"rtu: another MEI type", Framing::rtu, {1, 0x2B, 0x0D, 1, 1, 0, 0, 0}, State::not_frame, 9, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // No request is passed: where a frame ends is decided from its own bytes, and whether it
    // answers the question is left to check_answer.
    const kvxlink::frames::Cut cut =
        kvxlink::frames::cut_answer(c.framing, c.bytes.data(), static_cast<int>(c.bytes.size()));
    EXPECT_EQ(cut.state, c.state);
    EXPECT_EQ(cut.size, c.size);
    EXPECT_EQ(cut.field, c.field);
  }
}

// Whatever a header says, a frame it is cut to fits the link's buffers.
TEST(Frames, NoHeaderMakesAFrameLongerThanTheProtocolsLongest) {
  // Every value the 16-bit length can take is tried. Those refused as not_modbus are passed over,
  // since no frame is cut to their size; the largest accepted, 254, gives exactly 260 bytes.
  for (int mbap_length = 0; mbap_length <= 0xFFFF; ++mbap_length) {
    const std::uint8_t header[] = {
        0, 1, 0, 0, static_cast<std::uint8_t>(mbap_length >> 8), static_cast<std::uint8_t>(mbap_length), 1};
    const kvxlink::frames::Cut cut = kvxlink::frames::cut_answer(Framing::tcp, header, sizeof header);
    if (cut.state != kvxlink::frames::Cut::State::not_modbus) {
      // An assertion that ends the test, so that a lost bound is reported once and not for tens of
      // thousands of lengths.
      ASSERT_LE(cut.size, modbus::max_tcp_adu_size) << "MBAP length " << mbap_length;
    }
  }
  // The same for each byte count of an RTU read, where 251 is the last that fits.
  for (int byte_count = 0; byte_count <= 0xFF; ++byte_count) {
    const std::uint8_t start[] = {1, 0x03, static_cast<std::uint8_t>(byte_count)};
    const kvxlink::frames::Cut cut = kvxlink::frames::cut_answer(Framing::rtu, start, sizeof start);
    if (cut.state != kvxlink::frames::Cut::State::not_frame) {
      ASSERT_LE(cut.size, modbus::max_rtu_adu_size) << "byte count " << byte_count;
    }
  }
}

TEST(Frames, RequestsAsTheyGoOnTheLine) {
  const auto bytes = [](const kvxlink::frames::Pdu& pdu) { return Bytes(pdu.bytes, pdu.bytes + pdu.length); };
  EXPECT_EQ(bytes(kvxlink::from_request(read(5505, 64))), (Bytes{0x03, 0x15, 0x81, 0x00, 0x40}));
  EXPECT_EQ(bytes(kvxlink::from_request(write_one(5505, 0xBEEF))), (Bytes{0x06, 0x15, 0x81, 0xBE, 0xEF}));
  // The run ends at register 65535, the last address there is. The byte count 4 is two registers
  // of two bytes each.
  EXPECT_EQ(bytes(kvxlink::from_request(write_many(65534, {1, 0xFFFF}))),
            (Bytes{0x10, 0xFF, 0xFE, 0x00, 0x02, 0x04, 0x00, 0x01, 0xFF, 0xFF}));
  std::uint8_t tcp[modbus::max_tcp_adu_size];
  // The length 6 covers the unit and the five bytes of the read PDU, for 12 bytes in all. The
  // transaction has two different bytes, so a swapped order would show.
  const int length = kvxlink::frames::tcp_frame(0xA1B2, 247, kvxlink::frames::read_registers(0, 125), tcp);
  EXPECT_EQ(Bytes(tcp, tcp + length), (Bytes{0xA1, 0xB2, 0, 0, 0, 6, 247, 0x03, 0, 0, 0, 125}));
}

TEST(Frames, WhatAPassingAnswerHandsToTheDevice) {
  // Room for 125 registers, the most that one Modbus read can return.
  std::uint16_t words[125] = {};
  const Bytes read_answer = read_pdu(3, 6);
  // answer_words is given the PDU, from the function code on, and not the whole frame; it returns
  // how many words it wrote.
  EXPECT_EQ(kvxlink::frames::answer_words(kvxlink::from_request(read(1, 3)), read_answer.data(), words), 3u);
  EXPECT_EQ(std::vector<std::uint16_t>(words, words + 3), (std::vector<std::uint16_t>{0x0100, 0x0302, 0x0504}));
  const Bytes echo{0x06, 0x15, 0x81, 0x12, 0x35};
  EXPECT_EQ(kvxlink::frames::answer_words(kvxlink::from_request(write_one(5505, 0x1234)), echo.data(), words), 1u);
  EXPECT_EQ(words[0], 0x1235);  // the echoed value, for the driver to judge
  const Bytes run_echo{0x10, 0x15, 0x90, 0, 2};
  // For a run the device gets two words, the function code and the count the meter acknowledged.
  // Three registers were asked and 2 are acknowledged here, and the 2 is handed on as it came.
  EXPECT_EQ(kvxlink::frames::answer_words(kvxlink::from_request(write_many(5520, {1, 2, 3})), run_echo.data(), words),
            2u);
  EXPECT_EQ(std::vector<std::uint16_t>(words, words + 2), (std::vector<std::uint16_t>{0x10, 2}));
}

// Bits come eight to a byte, the first in the lowest bit; the byte count is
// the bits' bytes, not twice the count.
TEST(Frames, ABitReadIsCheckedAndUnpackedBitByBit) {
  namespace frames = kvxlink::frames;
  const frames::Pdu coils = frames::read_registers(100, 10, modbus::fc_read_coils);
  EXPECT_EQ(Bytes(coils.bytes, coils.bytes + coils.length), (Bytes{0x01, 0x00, 0x64, 0x00, 0x0A}));
  // Ten bits need two bytes, the second only partly used.
  EXPECT_EQ(frames::read_bytes(coils), 2);
  // The first byte has bits 0, 3 and 6 set. The second has bit 1 set, which is coil 8 + 1 = 9 of
  // the ten.
  const Bytes answer{0x01, 0x02, 0b01001001, 0b00000010};
  std::uint16_t bits[modbus::max_read_bits] = {};
  ASSERT_EQ(frames::answer_words(coils, answer.data(), bits), 10u);
  EXPECT_EQ(std::vector<std::uint16_t>(bits, bits + 10), (std::vector<std::uint16_t>{1, 0, 0, 1, 0, 0, 1, 0, 0, 1}));
  const frames::Expect expect{modbus::Framing::tcp, 7, 1, &coils};
  // The MBAP length 5 is the unit and the four PDU bytes copied in behind the header on the next
  // line.
  std::uint8_t frame[modbus::max_tcp_adu_size] = {0, 7, 0, 0, 0, 5, 1};
  std::copy(answer.begin(), answer.end(), frame + modbus::mbap_size);
  EXPECT_EQ(frames::check_answer(expect, frame, modbus::mbap_size + 4).fault, frames::Fault::none);
  // Only the byte count changes, the frame still ends after four PDU bytes, and the fault must
  // name the count rather than the length.
  frame[modbus::mbap_size + 1] = 20;  // twice the count: a register read's byte count
  EXPECT_EQ(frames::check_answer(expect, frame, modbus::mbap_size + 4).fault, frames::Fault::byte_count);
  // 2000 bits fill 250 bytes exactly, so rounding up must not add one.
  const frames::Pdu inputs = frames::read_registers(0, 2000, modbus::fc_read_discrete_inputs);
  EXPECT_EQ(frames::read_bytes(inputs), 250);
}

// A question of who a device is gets the answer it asked for: the same MEI
// type and category of objects, objects that fill the answer exactly, a byte
// count that is the report's length.
TEST(Frames, IdentificationAnswersAreCheckedAgainstTheirQuestion) {
  namespace frames = kvxlink::frames;
  const frames::Pdu basic = frames::read_device_identification(modbus::device_id_basic, 0);
  const frames::Pdu server_id = frames::report_server_id();
  EXPECT_EQ(Bytes(basic.bytes, basic.bytes + basic.length), (Bytes{0x2B, 0x0E, 0x01, 0x00}));
  EXPECT_EQ(Bytes(server_id.bytes, server_id.bytes + server_id.length), (Bytes{0x11}));
  // Fourteen bytes: a header of seven, whose last byte is the number of objects, then each object
  // as id, length and text. The length of the second object is at index 11, which a row below
  // changes.
  const Bytes objects{0x2B, 0x0E, 1, 0x81, 0, 0, 2, 0, 1, 'A', 1, 2, 'P', 'M'};
  struct Case {
    const char* what;
    // Points to one of the two requests above, which outlive the table.
    const frames::Pdu* request;
    Bytes answer;
    Fault fault;
    int got;
  };
  // Works on a copy, so each row differs from the good answer in one byte only.
  const auto with = [&objects](std::size_t at, std::uint8_t value) {
    Bytes b = objects;
    b[at] = value;
    return b;
  };
  Bytes extra = objects;
  extra.push_back('!');
  // For a length fault the value reported is the PDU's length: 14 when the last object claims 3
  // bytes and has 2, 15 with one byte added, 3 when the header is cut off. A server id whose count
  // does not match its data is a byte_count fault instead, reported with the count it gave, or 0
  // if there was none. 0xAB is 0x2B with the exception bit set.
  const Case cases[] = {
      {"identification", &basic, objects, Fault::none, 0},
      {"another MEI type", &basic, with(1, 0x0D), Fault::category, 0x0D},
      {"another category", &basic, with(2, 3), Fault::category, 3},
      {"an object longer than the answer", &basic, with(11, 3), Fault::length, 14},
      {"a byte after the objects", &basic, extra, Fault::length, 15},
      {"no header", &basic, Bytes{0x2B, 0x0E, 1}, Fault::length, 3},
      {"refused", &basic, Bytes{0xAB, 0x01}, Fault::exception, 1},
      {"server id", &server_id, Bytes{0x11, 3, 0x2A, 0xFF, 'x'}, Fault::none, 0},
      {"server id, byte count past it", &server_id, Bytes{0x11, 4, 0x2A, 0xFF, 'x'}, Fault::byte_count, 4},
      {"server id, nothing after the function", &server_id, Bytes{0x11}, Fault::byte_count, 0},
      {"server id answered as a read", &server_id, Bytes{0x03, 2, 0, 1}, Fault::function, 3},
  };
  for (Framing framing : {Framing::tcp, Framing::rtu})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (framing == Framing::tcp ? " (tcp)" : " (rtu)"));
      // Wrapped under transaction 7 and unit 1, the ones expected below, so only the PDU can be at
      // fault.
      const Bytes answer = frame(framing, 7, 1, c.answer);
      const frames::Verdict verdict =
          frames::check_answer({framing, 7, 1, c.request}, answer.data(), static_cast<int>(answer.size()));
      EXPECT_EQ(verdict.fault, c.fault) << frames::describe(verdict);
      if (c.fault != Fault::none) {
        EXPECT_EQ(verdict.got, c.got);
      }
    }
}

}  // namespace
