// SPDX-License-Identifier: Apache-2.0
#include "monitor/frame_shape.h"

#include "modbus/protocol.h"

namespace monitor {
namespace {

// Unit addresses 248 to 255 are reserved: no frame starts with one.
constexpr int highest_unit = 247;

// Keeps the lengths ascending and distinct, which longest() relies on when it takes the last
// entry. With 8 already in, adding 7 gives 7, 8 and adding 8 again changes nothing. The array has
// room for two, so a path through shape_of may add no more than that.
void add(FrameShape& shape, int length) {
  if (length <= 0 || shape.has(length)) return;
  if (shape.count == 1 && length < shape.lengths[0]) {
    shape.lengths[1] = shape.lengths[0];
    shape.lengths[0] = length;
  } else {
    shape.lengths[shape.count] = length;
  }
  ++shape.count;
}

}  // namespace

bool FrameShape::dead(std::size_t available) const {
  // No frame is longer than the protocol allows, whatever its function.
  if (!plausible || available > static_cast<std::size_t>(modbus::max_rtu_adu_size)) return true;
  // A length equal to `available` counts as gone by, so the framer tries the CRC at that length
  // before it asks this. A complete shape without lengths stays alive until silence ends it.
  return complete && count > 0 && static_cast<std::size_t>(longest()) <= available;
}

FrameShape shape_of(const std::uint8_t* bytes, std::size_t available) {
  FrameShape shape;
  if (available == 0) return shape;
  if (bytes[0] > highest_unit) return shape;
  shape.plausible = true;
  // One byte leaves the shape plausible but not complete, so dead() keeps waiting for the
  // function.
  if (available < 2) return shape;

  const int function = bytes[1];
  if (function == 0 || function == modbus::exception_bit) {
    shape.plausible = false;
    return shape;
  }
  shape.complete = true;
  if ((function & modbus::exception_bit) != 0) {
    add(shape, modbus::rtu_exception_size);
    return shape;
  }
  if (modbus::is_read(function)) {
    add(shape, modbus::rtu_request_size(function, 0));
    // In a request this byte is the high half of the address, so the length read from it is only a
    // candidate.
    if (available > modbus::rtu_answer_byte_count_at)
      add(shape, modbus::rtu_answer_size(function, bytes[modbus::rtu_answer_byte_count_at]));
    else
      shape.complete = false;
  } else if (modbus::is_single_write(function)) {
    add(shape, modbus::rtu_request_size(function, 0));  // the echo is as long
  } else if (modbus::is_multiple_write(function)) {
    add(shape, modbus::rtu_answer_size(function, 0));
    if (available > modbus::rtu_request_byte_count_at)
      add(shape, modbus::rtu_request_size(function, bytes[modbus::rtu_request_byte_count_at]));
    else
      shape.complete = false;
  }
  return shape;
}

}  // namespace monitor
