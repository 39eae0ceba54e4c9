// SPDX-License-Identifier: Apache-2.0
// What the link asks of a serial port's RTS line, recorded by functions of
// the same names as libmodbus's and the C library's that the test program
// puts in front of them (port_lines.cpp): the RTS mode the link sets, each
// level RTS is set to, and each write to the port, in order. A pty has no
// modem lines, so its RTS is kept here: what libmodbus reads back is what it
// set.
#pragma once

#include <ostream>
#include <vector>

namespace port_lines {

struct Event {
  enum class Kind { rts_mode, rts_level, write };
  Kind kind;
  int value;  // the mode (MODBUS_RTU_RTS_*), the level (1 up, 0 down), the bytes written
  bool operator==(const Event& other) const { return kind == other.kind && value == other.value; }
  friend void PrintTo(const Event& e, std::ostream* os) {
    *os << (e.kind == Kind::rts_mode ? "mode " : e.kind == Kind::rts_level ? "RTS " : "write ") << e.value;
  }
};

// Forgets what was recorded and which port it was on.
void reset();
std::vector<Event> events();

}  // namespace port_lines
