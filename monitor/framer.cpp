// SPDX-License-Identifier: Apache-2.0
#include "monitor/framer.h"

#include <algorithm>
#include <cmath>

#include "modbus/protocol.h"
#include "monitor/frame_shape.h"

namespace monitor {
namespace {

// The shortest frame: unit, function, one byte, the CRC.
constexpr std::size_t shortest_frame = 4;
// Bytes that form no frame are let go as junk at the latest when this many
// are pending, so that a line of noise without a silence costs bounded work.
constexpr std::size_t most_pending = 2 * modbus::max_rtu_adu_size;

// Twice the latency timer USB serial adapters ship with.
constexpr Micros adapter_hold_us = 32000;

}  // namespace

Framer::Framer(const LineTiming& timing) : timing_(timing) {}

void Framer::feed(const std::uint8_t* bytes, std::size_t length, Micros at_us, std::vector<Frame>& out) {
  if (length == 0) return;
  // A read returns the bytes the driver has; the first of them ended on the
  // line at least length - 1 characters before they all arrived.
  const auto line_time = [this](std::size_t characters) {
    return static_cast<Micros>(std::llround(static_cast<double>(characters) * timing_.character_us));
  };
  const Micros hold = line_time(length - 1);
  if (hold > timing_.frame_gap_us) {
    ++bursts_.count;
    bursts_.longest_hold_us = std::max(bursts_.longest_hold_us, hold);
  }
  for (std::size_t i = 0; i < length; ++i) add(bytes[i], at_us - line_time(length - 1 - i), out);
  last_arrival_ = at_us;
}

// Bytes may still be held on the way: a frame whose function says more is
// to come is given the common adapters' hold before silence ends it (the
// next read's arrival time tells real silence from a hold by itself).
void Framer::quiet(Micros now_us, std::vector<Frame>& out) {
  if (bytes_.empty() || now_us - last_arrival_ <= timing_.frame_gap_us + slack()) return;
  Micros hold = slack();
  if (head_ < bytes_.size()) {
    const std::size_t available = bytes_.size() - head_;
    const FrameShape shape = shape_of(&bytes_[head_], available);
    if (!shape.dead(available) && (shape.count > 0 || !shape.complete)) hold = std::max(hold, adapter_hold_us);
  }
  if (now_us - last_arrival_ > timing_.frame_gap_us + hold) flush(out);
}

void Framer::finish(std::vector<Frame>& out) { flush(out); }

std::optional<Micros> Framer::pending_since() const {
  if (bytes_.empty()) return std::nullopt;
  return ends_.front() - static_cast<Micros>(std::llround(timing_.character_us));
}

void Framer::add(std::uint8_t byte, Micros end_us, std::vector<Frame>& out) {
  // The silence before the byte as the arrival times tell it, less what the
  // reads may have hidden: what is proven.
  Micros silence = 0;
  if (heard_) {
    // Bytes cannot have ended before those that arrived ahead of them.
    end_us = std::max(end_us, last_end_);
    silence =
        std::max<Micros>(0, end_us - last_end_ - static_cast<Micros>(std::llround(timing_.character_us)) - slack());
  }
  if (!bytes_.empty() && silence > timing_.frame_gap_us) flush(out);
  bytes_.push_back(byte);
  ends_.push_back(end_us);
  // Bursts hide pauses: a read held back makes a silence before it look longer.
  pauses_.push_back(bytes_.size() == 1 || bursts_.count > 0 ? 0 : silence);
  last_end_ = end_us;
  heard_ = true;
  cut(out);
  if (bytes_.size() >= most_pending) flush(out);
}

Micros Framer::slack() const { return std::max(timing_.read_slack_us, bursts_.longest_hold_us); }

// The frame at the head ends where a length its function gives has arrived
// and the CRC holds there; once no length is left for it, a frame further on
// may be whole already.
void Framer::cut(std::vector<Frame>& out) {
  for (;;) {
    const std::size_t n = bytes_.size();
    if (head_ >= n) return;
    const std::size_t available = n - head_;
    const FrameShape shape = shape_of(&bytes_[head_], available);
    if (shape.has(static_cast<int>(available)) && holds(head_, available)) {
      emit_junk(head_, out);
      emit(head_, n, Fault::none, out);
      drop(n);
      return;
    }
    if (!shape.dead(available) || !cut_after_head(out)) return;
  }
}

// From the dead head on: the first whole frame, with the junk before it out
// first; else the head moves to the first start still possible.
bool Framer::cut_after_head(std::vector<Frame>& out) {
  const std::size_t n = bytes_.size();
  std::optional<std::size_t> alive;
  for (std::size_t at = head_; at < n; ++at) {
    const FrameShape shape = shape_of(&bytes_[at], n - at);
    for (int i = 0; i < shape.count; ++i) {
      const std::size_t length = static_cast<std::size_t>(shape.lengths[i]);
      if (length > n - at || !holds(at, length)) continue;
      emit_junk(at, out);
      emit(at, at + length, Fault::none, out);
      drop(at + length);
      return true;
    }
    // Only a start whose function gives a length can end before a silence.
    if (!alive && !shape.dead(n - at) && (shape.count > 0 || !shape.complete)) alive = at;
  }
  head_ = alive ? *alive : n;
  return false;
}

// Silence ended what is pending: the frames in it, and junk between them.
void Framer::flush(std::vector<Frame>& out) {
  const std::size_t n = bytes_.size();
  std::size_t junk = 0;
  std::size_t at = 0;
  while (at < n) {
    const std::size_t available = n - at;
    const FrameShape shape = shape_of(&bytes_[at], available);
    std::size_t found = 0;
    for (int i = 0; i < shape.count && found == 0; ++i) {
      const std::size_t length = static_cast<std::size_t>(shape.lengths[i]);
      if (length <= available && holds(at, length)) found = length;
    }
    // A stretch silence delimits that holds its CRC is a frame, whatever its
    // function: one the monitor knows no length of, or one whose byte count
    // is wrong (which pairing then calls garbled).
    if (found == 0 && at == junk && shape.plausible && available >= shortest_frame && holds(at, available))
      found = available;
    if (found == 0) {
      ++at;
      continue;
    }
    if (at > junk) emit(junk, at, Fault::noise, out);
    emit(at, at + found, Fault::none, out);
    at += found;
    junk = at;
  }
  if (junk < n) emit(junk, n, Fault::noise, out);
  drop(n);
}

void Framer::emit_junk(std::size_t to, std::vector<Frame>& out) const {
  if (to > 0) emit(0, to, Fault::noise, out);
}

// `fault` none for a frame whose CRC holds; any other: the bytes are told
// apart here (noise, a frame cut short, a frame with a bad CRC).
void Framer::emit(std::size_t from, std::size_t to, Fault fault, std::vector<Frame>& out) const {
  Frame frame;
  frame.bytes.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(from),
                     bytes_.begin() + static_cast<std::ptrdiff_t>(to));
  frame.start_us = ends_[from] - static_cast<Micros>(std::llround(timing_.character_us));
  frame.end_us = ends_[to - 1];
  for (std::size_t i = from + 1; i < to; ++i) frame.longest_pause_us = std::max(frame.longest_pause_us, pauses_[i]);
  frame.paused = frame.longest_pause_us > timing_.pause_us;
  if (fault != Fault::none) {
    const std::size_t length = to - from;
    const FrameShape shape = shape_of(frame.bytes.data(), length);
    if (!shape.plausible || length < shortest_frame)
      fault = Fault::noise;
    else if (shape.count > 0 && !shape.has(static_cast<int>(length)) &&
             (!shape.complete || static_cast<int>(length) < shape.longest()))
      fault = Fault::truncated;
    else
      fault = Fault::crc;
  }
  frame.fault = fault;
  out.push_back(std::move(frame));
}

void Framer::drop(std::size_t count) {
  const auto by = static_cast<std::ptrdiff_t>(count);
  bytes_.erase(bytes_.begin(), bytes_.begin() + by);
  ends_.erase(ends_.begin(), ends_.begin() + by);
  pauses_.erase(pauses_.begin(), pauses_.begin() + by);
  head_ = 0;
}

bool Framer::holds(std::size_t from, std::size_t length) const {
  return length >= shortest_frame && modbus::crc_holds(&bytes_[from], length);
}

}  // namespace monitor
