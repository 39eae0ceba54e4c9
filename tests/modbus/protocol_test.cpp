// SPDX-License-Identifier: Apache-2.0
// The protocol's facts against the protocol's own examples and numbers, not
// against how they are computed here.
#include "modbus/protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ModbusCrc16, MatchesTheProtocolsWorkedExamplesAndTheCheckValue) {
  struct Case {
    Bytes bytes;
    std::uint16_t crc;
  };
  const Case cases[] = {
      {{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}, 0xCDC5},           // read 10 at 0 from unit 1
      {{0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}, 0x8776},           // read 3 at 107 from unit 17
      {{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x4B37},  // the CRC's check value
      {{}, 0xFFFF},                                             // nothing: the initial value
  };
  for (const Case& c : cases) EXPECT_EQ(modbus::crc16(c.bytes.data(), c.bytes.size()), c.crc);
}

TEST(ModbusCrc16, GoesOnTheLineLowByteFirstAndHoldsOnlyForTheFrameItWasMadeFor) {
  Bytes frame = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0, 0};
  modbus::put_crc(frame.data() + 6, modbus::crc16(frame.data(), 6));
  EXPECT_EQ(frame[6], 0xC5);
  EXPECT_EQ(frame[7], 0xCD);
  EXPECT_TRUE(modbus::crc_holds(frame.data(), frame.size()));
  for (std::size_t byte = 0; byte < frame.size(); ++byte)
    for (int bit = 0; bit < 8; ++bit) {
      Bytes bad = frame;
      bad[byte] = static_cast<std::uint8_t>(bad[byte] ^ (1u << bit));
      EXPECT_FALSE(modbus::crc_holds(bad.data(), bad.size())) << "byte " << byte << " bit " << bit;
    }
  // Too short to hold a byte and its CRC.
  const std::uint8_t two[] = {0xFF, 0xFF};
  EXPECT_FALSE(modbus::crc_holds(two, 2));
  EXPECT_FALSE(modbus::crc_holds(two, 0));
}

TEST(ModbusBe16, ReadsAndWritesTheHighByteFirstAtAnyAlignment) {
  std::uint8_t buffer[5] = {};
  modbus::put_be16(buffer + 1, 0x1581);  // 5505, at an odd address
  EXPECT_EQ(buffer[1], 0x15);
  EXPECT_EQ(buffer[2], 0x81);
  EXPECT_EQ(modbus::be16(buffer + 1), 5505);
  modbus::put_be16(buffer + 3, 0x1FFFF);  // only the low 16 bits go out
  EXPECT_EQ(modbus::be16(buffer + 3), 0xFFFF);
  EXPECT_EQ(buffer[0], 0);
}

TEST(ModbusExceptions, EachDefinedCodeHasItsNameMeaningAndOneText) {
  struct Case {
    int code;
    const char* name;  // null: not defined by the protocol
  };
  const Case cases[] = {
      {0, nullptr},
      {1, "illegal function"},
      {2, "illegal data address"},
      {3, "illegal data value"},
      {4, "server device failure"},
      {5, "acknowledge"},
      {6, "server device busy"},
      {7, nullptr},
      {8, "memory parity error"},
      {9, nullptr},
      {10, "gateway path unavailable"},
      {11, "gateway target device failed to respond"},
      {12, nullptr},
      {255, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string code = std::to_string(c.code);
    if (c.name == nullptr) {
      EXPECT_EQ(modbus::exception_name(c.code), nullptr);
      EXPECT_EQ(modbus::exception_meaning(c.code), nullptr);
      EXPECT_EQ(modbus::exception_text(c.code), "exception " + code);
      continue;
    }
    ASSERT_NE(modbus::exception_name(c.code), nullptr);
    EXPECT_STREQ(modbus::exception_name(c.code), c.name);
    ASSERT_NE(modbus::exception_meaning(c.code), nullptr);
    EXPECT_GT(std::strlen(modbus::exception_meaning(c.code)), std::strlen("the server"));
    EXPECT_EQ(modbus::exception_text(c.code), "exception " + code + ", " + c.name);
    EXPECT_EQ(modbus::gateway_reports_no_device(c.code), c.code == 10 || c.code == 11);
  }
}

TEST(ModbusFunctions, CodesNamesAndTheWordsARequestIsNamedBy) {
  struct Case {
    int function;
    const char* name;
    const char* words;  // of a request of 3 at 5520
  };
  const Case cases[] = {
      {1, "read coils", "read coils 3 at 5520"},
      {2, "read discrete inputs", "read inputs 3 at 5520"},
      {3, "read holding registers", "read 3 at 5520"},
      {4, "read input registers", "read input registers 3 at 5520"},
      {5, "write single coil", "write coil 3 at 5520"},
      {6, "write single register", "write 3 at 5520"},
      {8, "diagnostics", "function 8 at 5520"},
      {15, "write multiple coils", "write coils 3 at 5520"},
      {16, "write multiple registers", "write-run 3 at 5520"},
      {17, "report server id", "function 17 at 5520"},
      {43, "encapsulated interface transport", "function 43 at 5520"},
      {7, nullptr, "function 7 at 5520"},
      {0x83, nullptr, "function 131 at 5520"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    if (c.name == nullptr)
      EXPECT_EQ(modbus::function_name(c.function), nullptr);
    else
      EXPECT_STREQ(modbus::function_name(c.function), c.name);
    EXPECT_EQ(modbus::request_words(c.function, 5520, 3), c.words);
  }
  EXPECT_EQ(modbus::request_words(modbus::fc_read_holding_registers, 5505, 64), "read 64 at 5505");
}

TEST(ModbusRtuLengths, EachFunctionGivesItsRequestAndAnswerFrameSizes) {
  struct Case {
    int function;
    int byte_count;
    int request;  // 0: the function gives no length
    int answer;
  };
  const Case cases[] = {
      {1, 2, 8, 7},   {2, 1, 8, 6},    {3, 128, 8, 133},  {4, 16, 8, 21},  {5, 0, 8, 8},  {6, 0, 8, 8},
      {15, 2, 11, 8}, {16, 6, 15, 8},  {16, 246, 255, 8}, {8, 0, 0, 0},    {17, 0, 0, 0}, {43, 0, 0, 0},
      {0, 0, 0, 0},   {0x83, 0, 0, 5}, {0x90, 0, 0, 5},   {0x81, 9, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    EXPECT_EQ(modbus::rtu_request_size(c.function, c.byte_count), c.request);
    EXPECT_EQ(modbus::rtu_answer_size(c.function, c.byte_count), c.answer);
  }
  // Usable where a constant is needed (buffer sizes, tables).
  static_assert(modbus::rtu_request_size(modbus::fc_read_holding_registers, 0) == 8);
  static_assert(modbus::rtu_answer_size(modbus::fc_write_multiple_registers | modbus::exception_bit, 0) == 5);
  // The longest write of registers fills the longest RTU frame but one byte.
  const int longest = modbus::rtu_request_size(16, 2 * modbus::max_write_registers);
  EXPECT_LE(longest, modbus::max_rtu_adu_size);
  // The longest read answer fits the longest RTU frame.
  EXPECT_LE(modbus::rtu_answer_size(3, modbus::read_byte_count(3, modbus::max_read_registers)),
            modbus::max_rtu_adu_size);
  EXPECT_EQ(modbus::read_byte_count(1, 9), 2);
  EXPECT_EQ(modbus::read_byte_count(2, 8), 1);
  EXPECT_EQ(modbus::read_byte_count(4, 8), 16);
}

TEST(ModbusSizes, TheProtocolsLimitsHoldTogether) {
  EXPECT_EQ(modbus::mbap_size, 7);
  EXPECT_EQ(modbus::max_tcp_adu_size, 260);
  EXPECT_EQ(modbus::max_rtu_adu_size, 256);
  EXPECT_EQ(modbus::tcp_frame_size(modbus::max_mbap_length), modbus::max_tcp_adu_size);
  EXPECT_EQ(modbus::tcp_frame_size(modbus::min_mbap_length), modbus::mbap_size + 1);
  EXPECT_EQ(modbus::pdu_offset(modbus::Framing::tcp), 7);
  EXPECT_EQ(modbus::pdu_offset(modbus::Framing::rtu), 1);
  EXPECT_EQ(modbus::rtu_header_size + modbus::crc_size, modbus::rtu_exception_size - 1);
}

Bytes from_hex(const char* hex) {
  Bytes bytes;
  for (const char* at = hex; at[0] != '\0' && at[1] != '\0'; at += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(at, 2), nullptr, 16)));
  return bytes;
}

TEST(ModbusDeviceIdentification, AnAnswersLengthIsWhatItsObjectsSay) {
  // pymodbus's answer to a basic read: VendorName "Acme", ProductCode "PM-3",
  // MajorMinorRevision "2.1" (the PDU, function code first).
  const Bytes acme = from_hex("2b0e0183000003000441636d650104504d2d330203322e31");
  EXPECT_EQ(modbus::device_id_answer_size(acme.data(), static_cast<int>(acme.size())), 24);
  // Cut anywhere before its end it is too short to tell, or (once the last
  // object's length is in) its length: never another.
  for (int cut = 0; cut < 24; ++cut) {
    const int size = modbus::device_id_answer_size(acme.data(), cut);
    EXPECT_TRUE(size == 0 || size == 24) << cut << ": " << size;
    EXPECT_EQ(size == 24, cut >= 21) << cut;
  }
  // Bytes after it do not change it.
  Bytes longer = acme;
  longer.insert(longer.end(), {0x11, 0x22});
  EXPECT_EQ(modbus::device_id_answer_size(longer.data(), static_cast<int>(longer.size())), 24);
  // No objects at all.
  const Bytes none = from_hex("2b0e0183000000");
  EXPECT_EQ(modbus::device_id_answer_size(none.data(), 7), 7);
  // Another MEI type (13, CANopen) is no identification answer.
  Bytes canopen = acme;
  canopen[1] = 13;
  EXPECT_EQ(modbus::device_id_answer_size(canopen.data(), static_cast<int>(canopen.size())), -1);
  // Objects that would reach past any PDU.
  Bytes huge(modbus::max_pdu_size, 0xFF);
  huge[0] = modbus::fc_encapsulated_interface;
  huge[1] = modbus::mei_read_device_identification;
  EXPECT_EQ(modbus::device_id_answer_size(huge.data(), static_cast<int>(huge.size())), -1);
  // Every object name the protocol gives, and none past them.
  EXPECT_STREQ(modbus::device_id_object_name(0), "VendorName");
  EXPECT_STREQ(modbus::device_id_object_name(2), "MajorMinorRevision");
  EXPECT_STREQ(modbus::device_id_object_name(6), "UserApplicationName");
  EXPECT_EQ(modbus::device_id_object_name(7), nullptr);
  EXPECT_EQ(modbus::device_id_object_name(0x80), nullptr);
  EXPECT_EQ(modbus::device_id_object_name(-1), nullptr);
  EXPECT_EQ(modbus::rtu_server_id_answer_size(9), 14);
}

}  // namespace
