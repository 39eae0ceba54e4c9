// SPDX-License-Identifier: Apache-2.0
#include "link/line_talk.h"

#include <algorithm>

#include "modbus/protocol.h"

namespace kvxlink::line {
namespace {

// The size of a whole frame at `at` whose CRC holds, given the size its
// function implies; 0 when it is not one.
std::size_t whole(const std::uint8_t* at, std::size_t left, int size) {
  // Both bounds are checked before the CRC, so that it is not computed past the end of the input;
  // the sign test comes first because a negative size would turn huge in the cast.
  if (size <= 0 || static_cast<std::size_t>(size) > left) return 0;
  return modbus::crc_holds(at, static_cast<std::size_t>(size)) ? static_cast<std::size_t>(size) : 0;
}

}  // namespace

Talk talk_in(const std::uint8_t* bytes, std::size_t length) {
  Talk talk;
  talk.bytes = length;
  for (std::size_t at = 0; at + modbus::rtu_header_size <= length;) {
    const std::uint8_t* frame = bytes + at;
    const std::size_t left = length - at;
    const int function = frame[1];
    // A count byte beyond the input is taken as 0 instead of being read.
    const int request_count = left > modbus::rtu_request_byte_count_at ? frame[modbus::rtu_request_byte_count_at] : 0;
    const int answer_count = left > modbus::rtu_answer_byte_count_at ? frame[modbus::rtu_answer_byte_count_at] : 0;
    // Requests are tried first, so bytes that would pass as either are counted as a request.
    if (const std::size_t size = whole(frame, left, modbus::rtu_request_size(function, request_count))) {
      ++talk.requests;
      if (std::find(talk.units.begin(), talk.units.end(), frame[0]) == talk.units.end()) talk.units.push_back(frame[0]);
      at += size;
    } else if (const std::size_t size = whole(frame, left, modbus::rtu_answer_size(function, answer_count))) {
      ++talk.answers;
      at += size;
    } else {
      // One byte on, to find the next frame after noise: three stray bytes before an 8-byte
      // request move `at` through 1 and 2 to 3, then to 11.
      ++at;
    }
  }
  return talk;
}

// 40 bytes with two requests to unit 5 and one answer give "heard 40 bytes: 2 requests to unit 5
// and 1 answer".
std::string talk_text(const Talk& talk) {
  std::string text = "heard " + std::to_string(talk.bytes) + " bytes";
  if (talk.requests == 0 && talk.answers == 0) return text;
  text += ":";
  if (talk.requests > 0) {
    text += " " + std::to_string(talk.requests) + (talk.requests == 1 ? " request" : " requests") +
            (talk.units.size() == 1 ? " to unit " : " to units ");
    for (std::size_t i = 0; i < talk.units.size(); ++i) text += (i == 0 ? "" : ", ") + std::to_string(talk.units[i]);
  }
  if (talk.answers > 0)
    text += std::string(talk.requests > 0 ? " and " : " ") + std::to_string(talk.answers) +
            (talk.answers == 1 ? " answer" : " answers");
  return text;
}

}  // namespace kvxlink::line
