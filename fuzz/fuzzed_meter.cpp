// SPDX-License-Identifier: Apache-2.0
#include "fuzz/fuzzed_meter.h"

#include <algorithm>

namespace fuzzed_meter {
namespace {

using std::chrono::microseconds;

// Turns one Action of the fuzz input and one request into what the meter does: writes, an answer
// held for later, or a hang-up. respond builds the fair answer first, then keeps, splits, delays,
// damages or replaces it as the act says. Words come from answer, which marks those of frames
// meant to fail with the high bit. corrupt damages such a frame and, for most fields, calls
// recompute_crc so that the CRC does not give the damage away. Nothing is kept between calls.
void recompute_crc(Framing framing, Bytes& frame) {
  if (framing != Framing::rtu || frame.size() < 3) return;
  const std::uint16_t crc = MeterSide::crc16(frame.data(), frame.size() - 2);
  frame[frame.size() - 2] = static_cast<std::uint8_t>(crc & 0xFF);
  frame[frame.size() - 1] = static_cast<std::uint8_t>(crc >> 8);
}

// Word 2 of request 3 is 0x0302, or 0x8302 when poisoned. The two kinds stay apart only while
// serials are below 0x80.
Bytes answer(Framing framing, const Request& r, bool poison) {
  std::vector<std::uint16_t> words(static_cast<std::size_t>(r.count));
  for (std::size_t i = 0; i < words.size(); ++i)
    words[i] = static_cast<std::uint16_t>(((r.serial | (poison ? 0x80 : 0)) << 8) | (i & 0xFF));
  return MeterSide::read_answer(framing, r, words);
}

// A frame of poison words with one field made wrong.
Bytes corrupt(Framing framing, const Request& r, const Action& a) {
  const bool tcp = framing == Framing::tcp;
  // Index of the function code: behind the 7-byte header in TCP, behind the unit in RTU. The unit
  // is at - 1, the byte count at + 1.
  const std::size_t at = tcp ? 7 : 1;
  Bytes b = answer(framing, r, true);
  const std::uint8_t other = a.value;
  switch (a.field) {
    case Field::transaction:
      if (tcp) {
        // other | 1 is never zero, so the XOR always changes the byte.
        b[1] = static_cast<std::uint8_t>(b[1] ^ (other | 1));
        break;
      }
      [[fallthrough]];
    case Field::unit:
      b[at - 1] = other == r.unit ? static_cast<std::uint8_t>(other ^ 0x80) : other;
      break;
    case Field::protocol:
    case Field::crc:
      if (!tcp) {
        // Returns before recompute_crc, which would put the CRC right again.
        b.back() ^= 0x01;
        return b;
      }
      b[3] = other | 1;
      break;
    case Field::length:
      if (tcp) {
        b[5] = static_cast<std::uint8_t>(b[5] ^ (other | 1));
        break;
      }
      [[fallthrough]];  // RTU frames have no length field
    case Field::byte_count:
      b[at + 1] = other == b[at + 1] ? static_cast<std::uint8_t>(other + 2) : other;
      break;
    case Field::function:
      b[at] = other == 0x03 ? 0x04 : other;
      break;
    case Field::truncate:
    case Field::count:
      // Keeps at least one byte and drops at least one: 21 bytes with value 7 leave 13.
      b.resize(b.size() - 1 - other % (b.size() - 1));
      return b;
  }
  recompute_crc(framing, b);
  return b;
}

}  // namespace

bool fair_and_in_time(Act act) { return act == Act::fair || act == Act::suffix || act == Act::twice; }

Response respond(Framing framing, const Action& a, const Request& r, int timeout_ms) {
  const Bytes good = answer(framing, r, false);
  Response response;
  const microseconds tenth(timeout_ms * 100);
  // The first write after the action's delay, each next one after its own.
  const auto send = [&response, &a, tenth](Bytes bytes, microseconds delay = microseconds(0)) {
    // writes is still empty when the first pause is worked out, so only that one includes the
    // action's delay.
    response.writes.push_back({response.writes.empty() ? delay + a.delay * tenth : delay, std::move(bytes)});
  };
  // Garbage that cannot pass for the start of a fair answer.
  const auto garbage = [&a, &good] {
    Bytes out = a.garbage.empty() ? Bytes{0} : a.garbage;
    if (out[0] == good[0]) out[0] ^= 0x80;
    return out;
  };
  Bytes out;
  switch (a.act) {
    case Act::fair: {
      // The + 1 keeps step above zero and the writes within a.pieces: 133 bytes in 3 go as 45, 45
      // and 43.
      const std::size_t step = good.size() / static_cast<std::size_t>(a.pieces) + 1;
      for (std::size_t from = 0; from < good.size(); from += step)
        send(Bytes(good.begin() + static_cast<long>(from),
                   good.begin() + static_cast<long>(std::min(good.size(), from + step))),
             microseconds(from == 0 ? 0 : 300 * a.pieces));
      break;
    }
    case Act::drip_late: {
      const auto half = good.begin() + static_cast<long>(good.size() / 2);
      send(Bytes(good.begin(), half));
      // 1.3 timeouts after the first half, so the rest misses the deadline whatever a.delay is.
      send(Bytes(half, good.end()), 13 * tenth);
      break;
    }
    case Act::late:
      response.late = good;
      // Multiplied before dividing to keep the fraction: value 128 of a 100 ms timeout gives 50
      // ms, and 255 stays below a whole one.
      response.late_delay = microseconds(timeout_ms * 1000 * a.value / 256);
      break;
    case Act::hang_up:
      response.hang_up = true;
      break;
    case Act::silent:
      break;
    case Act::corrupt:
      send(corrupt(framing, r, a));
      break;
    case Act::prefix:
      out = garbage();
      // Poisoned, so that a link which skips the garbage and takes the frame is found out by its
      // words.
      for (std::uint8_t byte : answer(framing, r, true)) out.push_back(byte);
      send(out);
      break;
    case Act::noise:
      send(garbage());
      break;
    case Act::suffix:
      out = good;
      out.insert(out.end(), a.garbage.begin(), a.garbage.end());
      send(out);
      break;
    case Act::twice:
      // A meter saying it again: either copy is the request's answer.
      out = good;
      out.insert(out.end(), good.begin(), good.end());
      send(out);
      break;
    case Act::exception:
    case Act::count:
      send(MeterSide::exception(framing, r, a.value));
      break;
  }
  return response;
}

}  // namespace fuzzed_meter
