// SPDX-License-Identifier: Apache-2.0
// The passive monitor's core: the framer and the pairer over one line, fed
// the bytes each read returns with the time it returned them. Pure: it never
// touches the port, so the probe, the tests, the fuzzer and the benchmark
// drive it alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "monitor/exchange.h"
#include "monitor/frame.h"
#include "monitor/framer.h"
#include "monitor/line_settings.h"
#include "monitor/micros.h"
#include "monitor/pairer.h"

namespace monitor {

struct MonitorSettings {
  LineSettings line;
  std::optional<double> frame_gap_ms;  // in place of t3.5
  double timeout_ms = 1000;            // for an answer to start after its request
};

// What one call heard: frames as cut (for the capture and --debug) and the
// exchanges they settled.
struct Heard {
  std::vector<Frame> frames;
  std::vector<Exchange> exchanges;

  void clear() {
    frames.clear();
    exchanges.clear();
  }
};

class LineMonitor {
 public:
  explicit LineMonitor(const MonitorSettings& settings);

  // Appends to `out` what the bytes of one read complete.
  void feed(const std::uint8_t* bytes, std::size_t length, Micros at_us, Heard& out);
  // Nothing arrived until `now_us`: a frame silence ended, requests timed out.
  void quiet(Micros now_us, Heard& out);
  // Listening ends at `now_us`: the last frame out, requests past their
  // timeout unanswered; those still within it are left unsettled.
  void finish(Micros now_us, Heard& out);

  const Bursts& bursts() const { return framer_.bursts(); }
  const LineTiming& timing() const { return timing_; }

 private:
  void pair(std::size_t first_new, Micros now_us, Heard& out);

  LineTiming timing_;
  Framer framer_;
  Pairer pairer_;
};

}  // namespace monitor
