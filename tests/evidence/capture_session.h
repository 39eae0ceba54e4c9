// SPDX-License-Identifier: Apache-2.0
// A polling session as the link tells its tap of it, on either framing: two
// reads answered, a timeout and a reconnection, an exception answer, bytes
// that made no frame, a write and its echo. What the capture tests write,
// decode with tshark and read back.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "link/capture_packets.h"
#include "link/capture_reader.h"
#include "link/tap.h"
#include "modbus/protocol.h"

namespace capture_session {

using kvxlink::TapEvent;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t loopback = 0x7F000001;

struct Step {
  TapEvent::Kind kind;
  Bytes bytes;  // a whole frame as on the line
  std::string text;
  std::uint16_t local_port = 0;  // opened
};

// A request the session sends, and what its answer says of it.
struct Request {
  int function;
  int address;
  int count;
};

inline Bytes pdu_read(int function, int address, int count) {
  return {static_cast<std::uint8_t>(function), static_cast<std::uint8_t>(address >> 8),
          static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)};
}

inline Bytes pdu_values(int function, int count, int seed) {
  Bytes pdu{static_cast<std::uint8_t>(function), static_cast<std::uint8_t>(2 * count)};
  for (int i = 0; i < 2 * count; ++i) pdu.push_back(static_cast<std::uint8_t>(seed + i));
  return pdu;
}

inline Bytes framed(bool rtu, std::uint16_t transaction, std::uint8_t unit, const Bytes& pdu) {
  Bytes out;
  if (!rtu) {
    const std::size_t length = pdu.size() + 1;
    out = {static_cast<std::uint8_t>(transaction >> 8), static_cast<std::uint8_t>(transaction), 0, 0,
           static_cast<std::uint8_t>(length >> 8),      static_cast<std::uint8_t>(length)};
  }
  out.push_back(unit);
  out.insert(out.end(), pdu.begin(), pdu.end());
  if (rtu) {
    const std::uint16_t crc = modbus::crc16(out.data(), out.size());
    out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    out.push_back(static_cast<std::uint8_t>(crc >> 8));
  }
  return out;
}

// The session under unit `unit`; the requests it sends in order.
inline std::vector<Step> steps(bool rtu, std::uint8_t unit) {
  using K = TapEvent::Kind;
  const Bytes write_pdu{0x06, 0x15, 0x81, 0x00, 0xE7};
  return {
      {K::opened, {}, "", 40001},
      {K::sent, framed(rtu, 1, unit, pdu_read(3, 5505, 64)), ""},
      {K::received, framed(rtu, 1, unit, pdu_values(3, 64, 1)), ""},
      {K::sent, framed(rtu, 2, unit, pdu_read(3, 5069, 8)), ""},
      {K::received, framed(rtu, 2, unit, pdu_values(3, 8, 7)), ""},
      {K::sent, framed(rtu, 3, unit, pdu_read(3, 5505, 64)), ""},
      {K::timeout, {}, "read 64 at 5505: no answer within 1000 ms"},
      {K::closed, {}, "after a failed exchange"},
      {K::opened, {}, "", 40002},
      {K::sent, framed(rtu, 4, unit, pdu_read(4, 5069, 8)), ""},
      {K::received, framed(rtu, 4, unit, {0x84, 0x02}), ""},
      {K::discarded, {0x00, 0xFF, 0x13, 0x37, 0x80}, "no answer was awaited"},
      {K::closed, {}, "bytes before a request"},
      {K::opened, {}, "", 40003},
      {K::sent, framed(rtu, 5, unit, write_pdu), ""},
      {K::received, framed(rtu, 5, unit, write_pdu), ""},
      {K::closed, {}, ""},
  };
}

inline const std::vector<Request>& requests() {
  static const std::vector<Request> sent = {{3, 5505, 64}, {3, 5069, 8}, {3, 5505, 64}, {4, 5069, 8}, {6, 5505, 1}};
  return sent;
}

// The session's steps as events, 10 ms apart from `start`; `open_at_end`:
// without its last step, the line's closing.
inline void play(kvxlink::Tap& tap, bool rtu, std::uint8_t unit, std::chrono::system_clock::time_point start,
                 std::uint16_t meter_port = 502, bool open_at_end = false) {
  int i = 0;
  std::vector<Step> all = steps(rtu, unit);
  if (open_at_end) all.pop_back();
  for (const Step& step : all) {
    TapEvent e;
    e.kind = step.kind;
    e.when = start + std::chrono::milliseconds(10 * i++);
    e.bytes = step.bytes.data();
    e.length = step.bytes.size();
    e.unit = unit;
    e.text = step.text;
    e.rtu = rtu;
    if (step.kind == TapEvent::Kind::opened && !rtu) {
      e.local_address = loopback;
      e.local_port = step.local_port;
      e.remote_address = loopback;
      e.remote_port = meter_port;
    }
    tap.event(e);
  }
}

}  // namespace capture_session
