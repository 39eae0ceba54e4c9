// SPDX-License-Identifier: Apache-2.0
// Cuts the bytes heard on an RTU line into frames, by silence and by length
// together: a silence longer than the frame gap ends a frame, and so does the
// length its function gives once the CRC holds there, so frames a character
// apart and frames handed over in one burst come out whole. Bytes that form
// no frame (noise, a frame broken on the way) come out as one bad frame each
// stretch. Pure: bytes and their arrival times in, frames out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "monitor/bursts.h"
#include "monitor/frame.h"
#include "monitor/line_timing.h"
#include "monitor/micros.h"

namespace monitor {

class Framer {
 public:
  explicit Framer(const LineTiming& timing);

  // `length` bytes one read returned at `at_us`; the frames they complete are
  // appended to `out`.
  void feed(const std::uint8_t* bytes, std::size_t length, Micros at_us, std::vector<Frame>& out);
  // Nothing more arrived until `now_us`: a frame that silence has ended goes
  // out, once no byte of it can still be held on the way.
  void quiet(Micros now_us, std::vector<Frame>& out);
  // Listening ends: whatever is pending goes out.
  void finish(std::vector<Frame>& out);

  // When the oldest pending byte started on the line; none when none is.
  std::optional<Micros> pending_since() const;
  const Bursts& bursts() const { return bursts_; }

 private:
  void add(std::uint8_t byte, Micros end_us, std::vector<Frame>& out);
  void cut(std::vector<Frame>& out);
  bool cut_after_head(std::vector<Frame>& out);
  void flush(std::vector<Frame>& out);
  void emit(std::size_t from, std::size_t to, Fault fault, std::vector<Frame>& out) const;
  void emit_junk(std::size_t to, std::vector<Frame>& out) const;
  void drop(std::size_t count);
  bool holds(std::size_t from, std::size_t length) const;
  // How late a read may be: the UART's timeout, or the longest hold seen.
  Micros slack() const;

  LineTiming timing_;
  std::vector<std::uint8_t> bytes_;  // pending
  std::vector<Micros> ends_;         // each pending byte's end on the line
  std::vector<Micros> pauses_;       // the silence proven before each (0 for the first)
  // Where the frame being waited for starts; the bytes before it are junk.
  std::size_t head_ = 0;
  bool heard_ = false;
  Micros last_end_ = 0;
  Micros last_arrival_ = 0;
  Bursts bursts_;
};

}  // namespace monitor
