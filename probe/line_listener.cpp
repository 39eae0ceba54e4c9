// SPDX-License-Identifier: Apache-2.0
#include "probe/line_listener.h"

#include <cstdint>

#include "probe/stop.h"

namespace {

// The fields are filled by position, and here parity comes before the data bits, unlike in the
// list candidate_lines() builds.
kvxlink::ListenLine listen_line(const std::string& device, const monitor::LineSettings& line) {
  return {device, line.baud, line.parity, line.data_bits, line.stop_bits};
}

// Reads that report input and deliver none, in a row, before the line is
// taken for hung up.
constexpr int most_empty_reads = 50;

}  // namespace

// Both clocks are read together, so that one steady offset can later be told as a wall-clock time.
LineListener::LineListener(std::string device)
    : device_(std::move(device)),
      origin_(std::chrono::steady_clock::now()),
      wall_origin_(std::chrono::system_clock::now()) {}

bool LineListener::open(const monitor::MonitorSettings& settings) {
  // The port comes first: when it refuses, the settings, monitor and byte count stay as they were.
  if (!port_.open(listen_line(device_, settings.line), error_)) return false;
  settings_ = settings;
  monitor_ = std::make_unique<monitor::LineMonitor>(settings_);
  bytes_ = 0;
  return true;
}

bool LineListener::retune(const monitor::MonitorSettings& settings) {
  if (!port_.set_line(listen_line(device_, settings.line), error_)) return false;
  settings_ = settings;
  // A new monitor starts without the old one's pending bytes, so whoever wants those settled calls
  // finish() before retuning.
  monitor_ = std::make_unique<monitor::LineMonitor>(settings_);
  bytes_ = 0;
  return true;
}

// Counted from construction, not from open() or retune(), so times keep rising across settings.
monitor::Micros LineListener::now_us() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - origin_).count();
}

// A time of 2,500,000 is 2.5 s after the wall clock read at construction; setting the system clock
// during the run does not shift it.
std::chrono::system_clock::time_point LineListener::wall(monitor::Micros us) const {
  return wall_origin_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::microseconds(us));
}

LineListener::Step LineListener::step(int most_ms, monitor::Heard& out) {
  switch (port_.wait(most_ms, stop_fd())) {
    case kvxlink::ListenPort::Wait::interrupted:
      return Step::stopped;
    case kvxlink::ListenPort::Wait::broken:
      error_ = device_ + " hung up or went away";
      return Step::broken;
    case kvxlink::ListenPort::Wait::timeout:
      // Silence is passed on too, with its time, so the monitor can act on it without new bytes.
      monitor_->quiet(now_us(), out);
      return Step::heard;
    case kvxlink::ListenPort::Wait::readable:
      break;
  }
  std::uint8_t bytes[4096];
  const long n = port_.read(bytes, sizeof bytes, error_);
  if (n < 0) return Step::broken;
  if (n == 0) {
    // Up to 49 empty reads in a row are treated as silence; the 50th gives up, as a descriptor
    // that stays readable would otherwise keep the caller spinning.
    if (++empty_reads_ >= most_empty_reads) {
      error_ = device_ + " hung up (it reports input and delivers none)";
      return Step::broken;
    }
    monitor_->quiet(now_us(), out);
    return Step::heard;
  }
  empty_reads_ = 0;
  bytes_ += static_cast<std::size_t>(n);
  monitor_->feed(bytes, static_cast<std::size_t>(n), now_us(), out);
  return Step::heard;
}

void LineListener::finish(monitor::Heard& out) { monitor_->finish(now_us(), out); }
