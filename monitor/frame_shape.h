// SPDX-License-Identifier: Apache-2.0
// The lengths a frame could have, read off its first bytes: the framer cuts
// by them where silence cannot show the end (frames a character apart, bytes
// a USB adapter hands over in bursts). A function's request and its answer
// differ in length for the reads and the multiple writes, so a start may have
// two; the CRC decides which it is.
#pragma once

#include <cstddef>
#include <cstdint>

namespace monitor {

struct FrameShape {
  // A unit address and a function code a frame can start with.
  bool plausible = false;
  // Every length the function can give is known (the byte counts it depends
  // on have arrived). A function the monitor knows no length of is complete
  // with none: only silence ends it.
  bool complete = false;
  int lengths[2] = {0, 0};  // ascending, distinct
  int count = 0;

  int longest() const { return count > 0 ? lengths[count - 1] : 0; }
  bool has(int length) const {
    for (int i = 0; i < count; ++i)
      if (lengths[i] == length) return true;
    return false;
  }
  // No frame can start here any more, `available` bytes in: the start is
  // implausible, every length it could have has gone by, or more bytes have
  // come than any frame holds.
  bool dead(std::size_t available) const;
};

// The shape of a frame whose first `available` bytes are at `bytes`.
FrameShape shape_of(const std::uint8_t* bytes, std::size_t available);

}  // namespace monitor
