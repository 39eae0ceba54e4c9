// SPDX-License-Identifier: Apache-2.0
// The line monitor's CPU cost on a busy 115200-baud line, beside reading the
// same bytes alone: a second of the driver's rounds to eight units (64
// registers from 5505 and 8 from 5069, 2 ms between frames), handed over a
// byte a read, in a UART's FIFO reads and in 16 ms bursts. Reading alone is a
// pread(2) of each read's bytes from a file, what the probe's read loop
// costs at the least; the monitor is the framer, the pairer and the per-unit
// table. The report gives each per byte and per frame and how many seconds
// of the line one second of CPU keeps up with.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "monitor/framer.h"
#include "monitor/line_monitor.h"
#include "monitor/line_timing.h"
#include "monitor/unit_stats.h"
#include "tests/monitor/line_script.h"

namespace {

using line_script::Delivery;
using line_script::Read;
using line_script::Send;

const monitor::LineSettings busy_line{115200, 8, 'N', 1};
constexpr monitor::Micros between_frames_us = 2000;
constexpr int units = 8;
constexpr double session_line_us = 1e6;
// The monitor keeps up with this many seconds of the busy line a CPU second,
// on the build machine; the gateway's processor is some tens of times slower.
constexpr double keeps_up_budget = 100;

struct Session {
  std::vector<Read> reads;
  std::size_t bytes = 0;
  std::size_t frames = 0;
  double line_seconds = 0;
};

Session make_session(Delivery delivery) {
  const double round_us = 170 * monitor::line_timing(busy_line).character_us + 4 * between_frames_us;
  std::vector<Send> sends;
  for (int round = 0; round * round_us < session_line_us; ++round) {
    const int unit = 1 + round % units;
    sends.push_back(Send{line_script::read_request(unit, 3, 5505, 64), between_frames_us});
    sends.push_back(Send{line_script::read_answer(unit, 3, line_script::words(64, round)), between_frames_us});
    sends.push_back(Send{line_script::read_request(unit, 3, 5069, 8), between_frames_us});
    sends.push_back(Send{line_script::read_answer(unit, 3, line_script::words(8, round)), between_frames_us});
  }
  Session s;
  s.reads = line_script::deliver(sends, busy_line, delivery);
  for (const Read& r : s.reads) s.bytes += r.bytes.size();
  s.frames = sends.size();
  s.line_seconds = static_cast<double>(line_script::byte_ends(sends, busy_line).back()) / 1e6;
  return s;
}

const Session& session(int delivery) {
  static std::map<int, Session> sessions;
  auto at = sessions.find(delivery);
  if (at == sessions.end()) at = sessions.emplace(delivery, make_session(static_cast<Delivery>(delivery))).first;
  return at->second;
}

void count(benchmark::State& state, const Session& s) {
  state.counters["bytes"] = static_cast<double>(s.bytes);
  state.counters["frames"] = static_cast<double>(s.frames);
  state.counters["line_s"] = s.line_seconds;
}

// The whole monitor, as the probe would run it: each read fed, a quiet tick
// after it, every exchange into the per-unit table, what was heard let go.
void Monitor(benchmark::State& state) {
  const Session& s = session(static_cast<int>(state.range(0)));
  monitor::MonitorSettings settings;
  settings.line = busy_line;
  std::size_t answered = 0;
  for (auto _ : state) {
    monitor::LineMonitor listener(settings);
    monitor::UnitStats stats;
    monitor::Heard heard;
    for (const Read& r : s.reads) {
      listener.feed(r.bytes.data(), r.bytes.size(), r.at_us, heard);
      listener.quiet(r.at_us, heard);
      for (const monitor::Exchange& e : heard.exchanges) {
        stats.add(e);
        answered += e.status == monitor::Status::answered ? 1 : 0;
      }
      heard.clear();
    }
    benchmark::DoNotOptimize(stats.rows().size());
  }
  if (answered != state.iterations() * s.frames / 2) state.SkipWithError("the busy line was not heard right");
  count(state, s);
}
BENCHMARK(Monitor)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// The framer alone: the share of cutting frames.
void Framer(benchmark::State& state) {
  const Session& s = session(static_cast<int>(state.range(0)));
  const monitor::LineTiming timing = monitor::line_timing(busy_line);
  std::vector<monitor::Frame> frames;
  for (auto _ : state) {
    monitor::Framer framer(timing);
    for (const Read& r : s.reads) {
      framer.feed(r.bytes.data(), r.bytes.size(), r.at_us, frames);
      frames.clear();
    }
  }
  count(state, s);
}
BENCHMARK(Framer)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// Reading the bytes alone: one pread(2) a read.
void ReadAlone(benchmark::State& state) {
  const Session& s = session(static_cast<int>(state.range(0)));
  char path[] = "/tmp/qrm710-monitor-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("cannot make a file to read from");
    return;
  }
  unlink(path);
  for (const Read& r : s.reads)
    if (write(fd, r.bytes.data(), r.bytes.size()) != static_cast<ssize_t>(r.bytes.size())) std::abort();
  std::vector<unsigned char> buffer(4096);
  for (auto _ : state) {
    off_t at = 0;
    for (const Read& r : s.reads) {
      const ssize_t got = pread(fd, buffer.data(), r.bytes.size(), at);
      benchmark::DoNotOptimize(got);
      at += static_cast<off_t>(r.bytes.size());
    }
  }
  close(fd);
  count(state, s);
}
BENCHMARK(ReadAlone)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// Keeps each run's CPU time (median over repetitions at the end).
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // Each repetition, or only their median under
      // --benchmark_report_aggregates_only.
      if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median")
        cpu_us_[run.run_name.function_name + "/" + run.run_name.args].push_back(run.GetAdjustedCPUTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
  bool has(const std::string& name) const { return cpu_us_.count(name) != 0; }
  double us(const std::string& name) const {
    std::vector<double> v = cpu_us_.at(name);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }

 private:
  std::map<std::string, std::vector<double>> cpu_us_;
};

void report(const Collector& c) {
  std::cout << "\nThe monitor on a busy 115200-baud line (" << units
            << " units polled back to back, 2 ms between frames; median CPU time)\n"
            << std::fixed;
  for (int d = 0; d <= 2; ++d) {
    const std::string arg = "/" + std::to_string(d);
    if (!c.has("Monitor" + arg) || !c.has("ReadAlone" + arg) || !c.has("Framer" + arg)) continue;
    const Session& s = session(d);
    const double monitor_us = c.us("Monitor" + arg);
    const double framer_us = c.us("Framer" + arg);
    const double read_us = c.us("ReadAlone" + arg);
    const double bytes = static_cast<double>(s.bytes);
    const double keeps_up = s.line_seconds * 1e6 / monitor_us;
    std::cout << "  " << std::left << std::setw(11) << line_script::delivery_name(static_cast<Delivery>(d))
              << std::right << std::setw(6) << s.reads.size() << " reads: monitor " << std::setprecision(1)
              << std::setw(6) << 1000 * monitor_us / bytes << " ns/byte " << std::setprecision(2) << std::setw(5)
              << monitor_us / static_cast<double>(s.frames) << " us/frame (framer " << std::setprecision(1)
              << 1000 * framer_us / bytes << " ns/byte); reading alone " << 1000 * read_us / bytes << " ns/byte; ratio "
              << std::setprecision(2) << monitor_us / read_us << "; keeps up " << std::setprecision(0) << keeps_up
              << "x  budget >= " << keeps_up_budget << "x  " << (keeps_up >= keeps_up_budget ? "PASS" : "MISS") << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  report(collector);
  benchmark::Shutdown();
  return 0;
}
