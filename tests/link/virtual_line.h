// SPDX-License-Identifier: Apache-2.0
// A line in virtual time, for the link's tests and its fuzzer: the meter is a
// script run in the link's own thread when a request goes out, its answers
// are bytes due at virtual times, and waiting moves the clock to the next of
// them or to the deadline, without sleeping. So a test states exactly when
// each byte comes, and a second of timeouts costs nothing.
//
// The meter answers in the order it is asked (one unit id is one device): an
// answer is never due before the one before it has been written. Over TCP
// (Modbus TCP, or RTU frames to a serial device server) each opening of the
// port is a new connection; what was due on the old one is lost with it. On a
// serial line the line stays: bytes due go on coming whatever the port does.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "link/port.h"
#include "tests/link/meter_side.h"

class VirtualLine {
 public:
  using Clock = kvxlink::Clock;
  using Framing = MeterSide::Framing;
  using Bytes = MeterSide::Bytes;

  enum class Carrier { serial, socket };

  // Modbus TCP over a socket, RTU on a serial line, unless `carrier` says.
  VirtualLine(Framing framing, MeterSide::Script script);
  VirtualLine(Framing framing, Carrier carrier, MeterSide::Script script);
  ~VirtualLine();
  VirtualLine(const VirtualLine&) = delete;
  VirtualLine& operator=(const VirtualLine&) = delete;

  // The link's port on this line; the line outlives it.
  std::unique_ptr<kvxlink::Port> port();

  Clock::time_point now() const { return now_; }
  // Every request the meter saw, numbered from 1, its arrival at the time it
  // was sent, `answered` when the last byte the script wrote for it is due.
  const std::vector<MeterSide::Request>& requests() const { return requests_; }

  // What the meter does besides answering, from now on.
  // Bytes due `after` from now, or once the meter's earlier answers are out.
  void write(std::chrono::microseconds after, const Bytes& bytes);
  // Over a socket: the meter hangs up `after` from now; what it wrote before
  // still comes. (A serial line has no hanging up.)
  void hang_up(std::chrono::microseconds after = std::chrono::microseconds(0));
  // The next `count` openings fail with `error`.
  void refuse_openings(int count, const std::string& error);
  // Each request takes this long to write (a slow serial write, RTS held).
  void set_send_time(std::chrono::microseconds time) { send_time_ = time; }
  // The next wait that input ends returns `late` past the time it should (the
  // thread held up by the machine), with whatever came by then.
  void hold_up_next_wait(std::chrono::microseconds late) { held_up_ = late; }
  // The caller's interrupt, `after` from now.
  void interrupt(std::chrono::microseconds after);
  // Moves the clock on, as time spent elsewhere (between rounds).
  void pass(std::chrono::microseconds time) { now_ += time; }

 private:
  class VirtualPort;
  // Bytes due at one time, the first `taken` of them read.
  struct Due {
    Clock::time_point at;
    Bytes bytes;
    std::size_t taken = 0;
  };

  bool open(std::string& error);
  void close();
  bool send(const std::uint8_t* frame, int length);
  kvxlink::Port::Wait wait(Clock::time_point deadline);
  long read(std::uint8_t* into, std::size_t most, std::string& error);
  bool interrupted() const { return now_ >= interrupt_at_; }
  // When the next byte is due (max when none).
  Clock::time_point next_due() const;
  void schedule(Clock::time_point at, const Bytes& bytes);

  Framing framing_;
  bool socket_;
  MeterSide::Script script_;
  Clock::time_point now_;
  bool open_ = false;
  std::deque<Due> due_;  // in time order
  Clock::time_point busy_until_;
  Clock::time_point hang_up_at_ = Clock::time_point::max();
  Clock::time_point interrupt_at_ = Clock::time_point::max();
  std::chrono::microseconds send_time_{0};
  std::chrono::microseconds held_up_{0};
  int refusals_ = 0;
  std::string refusal_;
  std::vector<MeterSide::Request> requests_;
  Bytes pending_request_;
};
