// SPDX-License-Identifier: Apache-2.0
#include "monitor/line_monitor.h"

#include <algorithm>
#include <cmath>

#include "monitor/line_timing.h"

namespace monitor {

// Runs one line's bytes through the framer and passes the frames it cuts to the pairer. feed,
// quiet and finish share one pattern: note how many frames `out` holds, let the framer append,
// then pair only the new ones, so a caller may keep one Heard over several calls. timing_ is
// declared before framer_ because the framer is built from it.
LineMonitor::LineMonitor(const MonitorSettings& settings)
    : timing_(line_timing(settings.line, settings.frame_gap_ms)),
      framer_(timing_),
      pairer_(static_cast<Micros>(std::llround(settings.timeout_ms * 1000.0))) {}

void LineMonitor::feed(const std::uint8_t* bytes, std::size_t length, Micros at_us, Heard& out) {
  const std::size_t first_new = out.frames.size();
  framer_.feed(bytes, length, at_us, out.frames);
  pair(first_new, at_us, out);
}

void LineMonitor::quiet(Micros now_us, Heard& out) {
  const std::size_t first_new = out.frames.size();
  framer_.quiet(now_us, out.frames);
  pair(first_new, now_us, out);
}

void LineMonitor::finish(Micros now_us, Heard& out) {
  const std::size_t first_new = out.frames.size();
  framer_.finish(out.frames);
  pair(first_new, now_us, out);
}

// A request's time runs out only up to the first byte still pending: that
// byte may start its answer.
void LineMonitor::pair(std::size_t first_new, Micros now_us, Heard& out) {
  // Frames are paired before time moves on to now_us: an answer cut only now may have started
  // within the timeout.
  for (std::size_t i = first_new; i < out.frames.size(); ++i) pairer_.frame(out.frames[i], out.exchanges);
  const std::optional<Micros> pending = framer_.pending_since();
  pairer_.expire(pending ? std::min(now_us, *pending) : now_us, out.exchanges);
}

}  // namespace monitor
