// SPDX-License-Identifier: Apache-2.0
// The driver's costs measured beside their floors, the work each operation
// cannot avoid, in one run; allocations per operation; the memory one device
// takes once its snapshot has been built.
//
// The host is the probe's runtime with nothing observing it, so that what is
// measured is the plug-in and the host as the probe runs them: each request
// queued and taken, as the probe's master does. The console line
// every round writes ("rvSize is ...") goes to /dev/null (or to the file named
// by QRM710_BENCH_STDOUT); the report goes to the original standard output.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <json/value.h>
#include <json/writer.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "alloc_count.h"
#include "bench/floors.h"
#include "meter/qrm710.h"
#include "meter/register_map.h"
#include "runtime/observer.h"
#include "tests/support/rounds.h"
#include "tests/support/stdout_capture.h"

namespace {

// Distinct four-digit words (a voltage in tenths of a volt has as many) and
// energy counters past 2^20, so that the decoding and the text have as many
// digits to write as with a real meter.
std::vector<std::uint16_t> measure_words() {
  std::vector<std::uint16_t> words(qrm710_measure_words);
  for (unsigned int i = 0; i < words.size(); ++i) words[i] = static_cast<std::uint16_t>(2301 + 37 * i);
  return words;
}

std::vector<std::uint16_t> energy_words() { return {0x0012, 0x3456, 0x0000, 0x0789, 0x0003, 0xABCD, 0x0000, 0x0042}; }

const std::vector<std::uint16_t> measure = measure_words();
const std::vector<std::uint16_t> energy = energy_words();

Json::Value settings() {
  Json::Value s;
  s["appSetting"]["b_mode"] = 1;
  return s;
}

// A meter as the host sets one up: id assigned, settings given.
std::unique_ptr<QRM710> make_meter(unsigned int id) {
  auto meter = std::make_unique<QRM710>();
  meter->device_id = id;
  meter->InitSetting(settings());
  return meter;
}

// One polling round the way the host's master drives it: the request, then
// both answers; the second ends in RoundDone.
void poll(QRM710& meter) { support::poll_round(meter, measure, energy); }

constexpr int out_capacity = 8192;

int text_801(QRM710& meter, char* out) {
  int size = 0;
  meter.DeviceIoControl(801, nullptr, 0, out, out_capacity, size);
  return size;
}

// A meter after one round with its snapshot built, and room for its text:
// where every 801 benchmark starts.
struct Built {
  Built() : meter(make_meter(1)), out(out_capacity) {
    poll(*meter);
    text_801(*meter, out.data());
  }
  std::unique_ptr<QRM710> meter;
  std::vector<char> out;
};

void count_allocations(benchmark::State& state, std::uint64_t before) {
  const double made = static_cast<double>(alloc_count::now().allocations - before);
  state.counters["allocs/op"] = benchmark::Counter(made, benchmark::Counter::kAvgIterations);
}

// --- a polling round -------------------------------------------------------

void Round(benchmark::State& state) {
  auto meter = make_meter(1);
  poll(*meter);
  const std::uint64_t before = alloc_count::now().allocations;
  for (auto _ : state) poll(*meter);
  count_allocations(state, before);
}
BENCHMARK(Round);

// What any round must do (bench/floors.h): the host's operations, the
// time read and split, the record copied, the console line.
void RoundFloor(benchmark::State& state) {
  ::RoundFloor floor(measure, energy);
  const std::uint64_t before = alloc_count::now().allocations;
  for (auto _ : state) {
    floor.run();
    benchmark::ClobberMemory();
  }
  count_allocations(state, before);
}
BENCHMARK(RoundFloor);

// Diagnosis, not a budget: the host operations of a round (part of its
// floor) on their own.
void RoundHostCalls(benchmark::State& state) {
  NullMeter device;
  QRM710_Data_t record{};
  host_calls(device, record, measure, energy);  // the request queue's ring is made once, as a round's is
  const std::uint64_t before = alloc_count::now().allocations;
  for (auto _ : state) {
    host_calls(device, record, measure, energy);
    benchmark::ClobberMemory();
  }
  count_allocations(state, before);
}
BENCHMARK(RoundHostCalls);

// --- code 801 --------------------------------------------------------------

void TextFresh(benchmark::State& state) {
  Built built;
  QRM710* const meter = built.meter.get();
  std::vector<char>& out = built.out;
  const std::uint64_t before = alloc_count::now().allocations;
  for (auto _ : state) {
    benchmark::DoNotOptimize(text_801(*meter, out.data()));
    benchmark::ClobberMemory();
  }
  count_allocations(state, before);
}
BENCHMARK(TextFresh);

// The same bytes at the least cost (bench/floors.h).
void TextFloor(benchmark::State& state) {
  Built built;
  const ::TextFloor floor(built.meter->snapshot);
  std::vector<char>& out = built.out;
  const std::uint64_t before = alloc_count::now().allocations;
  for (auto _ : state) {
    benchmark::DoNotOptimize(floor.write(out.data()));
    benchmark::ClobberMemory();
  }
  count_allocations(state, before);
}
BENCHMARK(TextFloor);

// The reference: the library's writer on the same value, one writer kept
// across calls, and the copy into out.
void TextFastWriter(benchmark::State& state) {
  Built built;
  QRM710* const meter = built.meter.get();
  std::vector<char>& out = built.out;
  const Json::Value value = meter->snapshot;
  Json::FastWriter writer;
  const std::uint64_t before = alloc_count::now().allocations;
  for (auto _ : state) {
    const std::string text = writer.write(value);
    std::memcpy(out.data(), text.data(), text.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  count_allocations(state, before);
}
BENCHMARK(TextFastWriter);

// The same with a writer made for the call, as a caller that keeps no writer
// between calls has it: the writer's buffer grows from empty every time.
void TextFastWriterNew(benchmark::State& state) {
  Built built;
  QRM710* const meter = built.meter.get();
  std::vector<char>& out = built.out;
  const Json::Value value = meter->snapshot;
  const std::uint64_t before = alloc_count::now().allocations;
  for (auto _ : state) {
    Json::FastWriter writer;
    const std::string text = writer.write(value);
    std::memcpy(out.data(), text.data(), text.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  count_allocations(state, before);
}
BENCHMARK(TextFastWriterNew);

// A round and the 801 that follows it (decode and write); the round alone is
// subtracted in the summary.
void RoundThenText(benchmark::State& state) {
  Built built;
  QRM710* const meter = built.meter.get();
  std::vector<char>& out = built.out;
  const std::uint64_t before = alloc_count::now().allocations;
  for (auto _ : state) {
    poll(*meter);
    benchmark::DoNotOptimize(text_801(*meter, out.data()));
    benchmark::ClobberMemory();
  }
  count_allocations(state, before);
}
BENCHMARK(RoundThenText);

// --- code 803 and the status read ------------------------------------------

void ValueAddress(benchmark::State& state) {
  auto meter = make_meter(1);
  poll(*meter);
  unsigned char out[sizeof(void*)];
  int size = 0;
  meter->DeviceIoControl(803, nullptr, 0, out, sizeof out, size);
  const std::uint64_t before = alloc_count::now().allocations;
  for (auto _ : state) {
    benchmark::DoNotOptimize(meter->DeviceIoControl(803, nullptr, 0, out, sizeof out, size));
    benchmark::ClobberMemory();
  }
  count_allocations(state, before);
}
BENCHMARK(ValueAddress);

void StatusRead(benchmark::State& state) {
  auto meter = make_meter(1);
  std::int32_t status = 0;
  int size = 0;
  const std::uint64_t before = alloc_count::now().allocations;
  for (auto _ : state) {
    benchmark::DoNotOptimize(meter->DeviceIoControl(0, nullptr, 0, &status, sizeof status, size));
    benchmark::ClobberMemory();
  }
  count_allocations(state, before);
}
BENCHMARK(StatusRead);

// --- the report ------------------------------------------------------------

// Keeps every repetition's CPU time per op (median taken at the end), and
// passes the runs on to the console.
class Collector : public benchmark::ConsoleReporter {
 public:
  explicit Collector(std::ostream& out) : benchmark::ConsoleReporter(OO_Tabular) {
    SetOutputStream(&out);
    SetErrorStream(&std::cerr);
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      Samples& s = samples_[run.run_name.function_name];
      s.cpu_ns.push_back(run.GetAdjustedCPUTime());
      const auto allocs = run.counters.find("allocs/op");
      if (allocs != run.counters.end()) s.allocs = allocs->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  bool has(const std::string& name) const { return samples_.count(name) != 0; }

  double ns(const std::string& name) const { return median(samples_.at(name).cpu_ns); }

  double allocs(const std::string& name) const { return samples_.at(name).allocs; }

  // Median over the repetitions of (cost - minus) / floor, each repetition
  // against the floor's repetition of the same pass: with random interleaving
  // pass i runs the i-th repetition of every benchmark, so a machine that
  // slows down for a while slows down both sides of a ratio alike.
  double paired_ratio(const std::string& cost, const std::string& floor, const std::string& minus = "") const {
    const std::vector<double>& c = samples_.at(cost).cpu_ns;
    const std::vector<double>& f = samples_.at(floor).cpu_ns;
    const std::vector<double>* m = minus.empty() ? nullptr : &samples_.at(minus).cpu_ns;
    std::vector<double> ratios;
    for (std::size_t i = 0; i < c.size() && i < f.size() && (m == nullptr || i < m->size()); ++i)
      ratios.push_back((c[i] - (m != nullptr ? (*m)[i] : 0.0)) / f[i]);
    return median(ratios);
  }

  static double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }

 private:
  struct Samples {
    std::vector<double> cpu_ns;
    double allocs = 0;
  };
  std::map<std::string, Samples> samples_;
};

const char* verdict(bool met) { return met ? "PASS" : "MISS"; }

// A cost against its floor or its reference, with the budget for the ratio
// (none: printed for the record).
struct Budget {
  const char* label;
  double limit;
};
constexpr Budget no_budget{"(no budget)", 0};

void print_ratios(std::ostream& out, const Collector& r) {
  out << "\nCost against floor and reference (median CPU time per op over the repetitions; ratio: median of the\n"
         "ratios within each interleaved pass)\n";
  out << std::fixed;
  auto line = [&](const std::string& what, const std::string& cost, const std::string& against,
                  const std::string& minus, const Budget& budget) {
    if (!r.has(cost) || !r.has(against) || (!minus.empty() && !r.has(minus))) return;
    const double ns = r.ns(cost) - (minus.empty() ? 0.0 : r.ns(minus));
    const double ratio = r.paired_ratio(cost, against, minus);
    out << "  " << std::left << std::setw(44) << what << std::right << std::setprecision(1) << std::setw(9) << ns
        << " ns  against " << std::setw(9) << r.ns(against) << " ns  ratio " << std::setprecision(3) << std::setw(6)
        << ratio << "  ";
    if (budget.limit > 0)
      out << "budget <= " << budget.label << "  " << verdict(ratio <= budget.limit) << "\n";
    else
      out << budget.label << "\n";
  };
  line("polling round / its floor", "Round", "RoundFloor", "", {"1.2", 1.2});
  line("801, snapshot fresh / FastWriter", "TextFresh", "TextFastWriter", "", {"1/6", 1.0 / 6});
  line("801 after a round (decode+write) / FastWriter", "RoundThenText", "TextFastWriter", "Round", {"1/3", 1.0 / 3});
  line("801, snapshot fresh / identical-bytes floor", "TextFresh", "TextFloor", "", no_budget);
  line("801 after a round / identical-bytes floor", "RoundThenText", "TextFloor", "Round", no_budget);
  line("FastWriter, new writer per call / FastWriter", "TextFastWriterNew", "TextFastWriter", "", no_budget);
  if (r.has("Round") && r.has("RoundFloor") && r.has("RoundHostCalls"))
    out << std::setprecision(1) << "  of the round's floor: host runtime's operations " << r.ns("RoundHostCalls")
        << " ns; the driver's own code " << r.ns("Round") - r.ns("RoundFloor") << " ns over the floor\n";

  out << "\nAllocations per op\n";
  auto allocs = [&](const std::string& what, double made, const std::string& want, bool met) {
    out << "  " << std::left << std::setw(34) << what << std::right << std::setprecision(2) << std::setw(7) << made
        << "   want " << std::left << std::setw(30) << want << std::right << verdict(met) << "\n";
  };
  if (r.has("Round")) allocs("polling round", r.allocs("Round"), "0", r.allocs("Round") == 0);
  if (r.has("RoundHostCalls"))
    allocs("host runtime's part of a round", r.allocs("RoundHostCalls"), "0", r.allocs("RoundHostCalls") == 0);
  if (r.has("TextFastWriter")) allocs("FastWriter, writer kept", r.allocs("TextFastWriter"), "-", true);
  if (r.has("TextFastWriterNew")) allocs("FastWriter, new writer per call", r.allocs("TextFastWriterNew"), "-", true);
  if (r.has("TextFloor")) allocs("identical-bytes floor", r.allocs("TextFloor"), "0", r.allocs("TextFloor") == 0);
  if (r.has("TextFresh")) allocs("801, snapshot fresh", r.allocs("TextFresh"), "0", r.allocs("TextFresh") == 0);
  if (r.has("RoundThenText") && r.has("Round")) {
    const double rebuild = r.allocs("RoundThenText") - r.allocs("Round");
    allocs("801 after a round", rebuild, "<= 1 (the time text's copy)", rebuild <= 1);
  }
  if (r.has("ValueAddress")) allocs("803", r.allocs("ValueAddress"), "0", r.allocs("ValueAddress") == 0);
  if (r.has("StatusRead")) allocs("status read (code 0)", r.allocs("StatusRead"), "0", r.allocs("StatusRead") == 0);

  out << "\nSmall operations (median CPU time per op)\n";
  auto small = [&](const std::string& what, const std::string& name) {
    if (!r.has(name)) return;
    const double ns = r.ns(name);
    out << "  " << std::left << std::setw(34) << what << std::right << std::setprecision(1) << std::setw(9) << ns
        << " ns  want tens of ns, no allocation  " << verdict(ns < 100 && r.allocs(name) == 0) << "\n";
  };
  small("803", "ValueAddress");
  small("status read (code 0)", "StatusRead");
}

// --- the memory of a device ------------------------------------------------

struct Footprint {
  double object = 0;  // sizeof(QRM710)
  double heap = 0;    // heap the device owns, chunk headers included
  double blocks = 0;  // number of heap blocks it owns
  double arena = 0;   // growth of the allocator's in-use bytes, objects included
};

// Builds n devices, each polled once and asked for its text, and divides what
// they hold by n. The devices' own chunks are taken out of the heap figure.
Footprint measure_devices(std::size_t n) {
  std::vector<std::unique_ptr<QRM710>> meters;
  meters.reserve(n);
  std::vector<char> out(out_capacity);
  const alloc_count::Totals before = alloc_count::now();
  const std::size_t arena_before = mallinfo2().uordblks;
  std::int64_t object_chunks = 0;
  for (std::size_t i = 0; i < n; ++i) {
    meters.push_back(make_meter(static_cast<unsigned int>(i + 1)));
    object_chunks += static_cast<std::int64_t>(malloc_usable_size(meters.back().get()) + sizeof(std::size_t));
    poll(*meters.back());
    text_801(*meters.back(), out.data());
  }
  const alloc_count::Totals after = alloc_count::now();
  const std::size_t arena_after = mallinfo2().uordblks;
  Footprint f;
  const double count = static_cast<double>(n);
  f.object = sizeof(QRM710);
  f.heap = static_cast<double>(after.live_bytes - before.live_bytes - object_chunks) / count;
  f.blocks = static_cast<double>(after.live_blocks - before.live_blocks) / count - 1;
  f.arena = static_cast<double>(arena_after - arena_before) / count;
  return f;
}

// Heap a device owns after each step of its life, for the breakdown.
void print_growth(std::ostream& out) {
  std::vector<char> text(out_capacity);
  auto owned = [](const alloc_count::Totals& from) {
    const alloc_count::Totals t = alloc_count::now();
    return std::make_pair(t.live_bytes - from.live_bytes, t.live_blocks - from.live_blocks);
  };
  const alloc_count::Totals start = alloc_count::now();
  auto meter = std::make_unique<QRM710>();
  const std::int64_t chunk = static_cast<std::int64_t>(malloc_usable_size(meter.get()) + sizeof(std::size_t));
  auto step = [&](const char* what) {
    const auto [bytes, blocks] = owned(start);
    out << "    " << std::left << std::setw(30) << what << std::right << std::setw(6) << bytes - chunk << " B in "
        << blocks - 1 << " blocks\n";
  };
  step("constructed");
  meter->device_id = 1;
  meter->InitSetting(settings());
  step("settings given");
  poll(*meter);
  step("one round");
  text_801(*meter, text.data());
  step("snapshot built (801)");
  poll(*meter);
  text_801(*meter, text.data());
  step("after a second round and 801");
}

void print_devices(std::ostream& out) {
  // The process's one-time allocations (standard output's buffer, the time
  // zone) are made here, before anything is counted against a device.
  {
    auto warm = make_meter(1);
    std::vector<char> text(out_capacity);
    poll(*warm);
    text_801(*warm, text.data());
  }
  out << std::fixed << "\nMemory of one device once its snapshot has been built (budget <= 8192 B)\n";
  out << "  sizeof(QRM710) = " << sizeof(QRM710) << " B; heap owned by one device (the runtime's context included):\n";
  print_growth(out);
  for (std::size_t n : {std::size_t{1}, std::size_t{1000}}) {
    const Footprint f = measure_devices(n);
    const double total = f.object + f.heap;
    out << "  " << std::setw(4) << n << " device(s): object " << std::setprecision(0) << f.object << " B + heap "
        << f.heap << " B (" << f.blocks << " blocks) = " << total << " B per device";
    // With one device the allocator's figure mostly shows chunks it keeps
    // cached for reuse; over many it is the memory the devices really take.
    if (n > 1) out << "; allocator's in-use bytes per device " << f.arena << " B";
    out << "  " << verdict(total <= 8192 && (n == 1 || f.arena <= 8192)) << "\n";
  }
}

// --- fixed counts, for instruction counting under callgrind -----------------

// Each op runs n times in a function of its own, so that callgrind's inclusive
// cost of that function divided by n is the op's instruction count (see
// bench/callgrind.sh). No timing, no benchmark library in between.
namespace ops {

__attribute__((noinline)) void round(QRM710& meter, int n) {
  for (int i = 0; i < n; ++i) poll(meter);
}

__attribute__((noinline)) void round_floor(int n) {
  ::RoundFloor floor(measure, energy);
  for (int i = 0; i < n; ++i) floor.run();
}

__attribute__((noinline)) void round_host_calls(int n) {
  NullMeter device;
  QRM710_Data_t record{};
  for (int i = 0; i < n; ++i) host_calls(device, record, measure, energy);
}

__attribute__((noinline)) void text_fresh(QRM710& meter, char* out, int n) {
  for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(text_801(meter, out));
}

__attribute__((noinline)) void text_floor(const ::TextFloor& floor, char* out, int n) {
  for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(floor.write(out));
}

__attribute__((noinline)) void text_fast_writer(const Json::Value& value, char* out, int n) {
  Json::FastWriter writer;
  for (int i = 0; i < n; ++i) {
    const std::string text = writer.write(value);
    std::memcpy(out, text.data(), text.size());
    benchmark::DoNotOptimize(out);
  }
}

__attribute__((noinline)) void round_then_text(QRM710& meter, char* out, int n) {
  for (int i = 0; i < n; ++i) {
    poll(meter);
    benchmark::DoNotOptimize(text_801(meter, out));
  }
}

__attribute__((noinline)) void value_address(QRM710& meter, int n) {
  unsigned char out[sizeof(void*)];
  int size = 0;
  for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(meter.DeviceIoControl(803, nullptr, 0, out, sizeof out, size));
}

__attribute__((noinline)) void status_read(QRM710& meter, int n) {
  std::int32_t status = 0;
  int size = 0;
  for (int i = 0; i < n; ++i)
    benchmark::DoNotOptimize(meter.DeviceIoControl(0, nullptr, 0, &status, sizeof status, size));
}

void run_all(int n) {
  auto meter = make_meter(1);
  std::vector<char> out(out_capacity);
  poll(*meter);
  text_801(*meter, out.data());
  const Json::Value value = meter->snapshot;
  round(*meter, n);
  round_floor(n);
  round_host_calls(n);
  text_fresh(*meter, out.data(), n);
  text_floor(::TextFloor(value), out.data(), n);
  text_fast_writer(value, out.data(), n);
  round_then_text(*meter, out.data(), n);
  value_address(*meter, n);
  status_read(*meter, n);
}

}  // namespace ops

// The texts measured are the library's: the driver's 801 and the floor give
// FastWriter's bytes for the benchmarks' snapshot.
bool same_bytes_as_fast_writer() {
  Built built;
  const std::string expected = Json::FastWriter().write(built.meter->snapshot);
  const std::size_t driver = static_cast<std::size_t>(text_801(*built.meter, built.out.data()));
  const bool driver_same = std::string(built.out.data(), driver) == expected;
  const std::size_t floor = ::TextFloor(built.meter->snapshot).write(built.out.data());
  const bool floor_same = std::string(built.out.data(), floor) == expected;
  if (!driver_same) std::fprintf(stderr, "qrm710_bench: the driver's 801 text is not FastWriter's\n");
  if (!floor_same) std::fprintf(stderr, "qrm710_bench: the floor's text is not FastWriter's\n");
  return driver_same && floor_same;
}

}  // namespace

int main(int argc, char** argv) {
  // The report keeps the original standard output; the driver's console line
  // goes to /dev/null, where both the round and its floor pay the same write.
  const char* sink = std::getenv("QRM710_BENCH_STDOUT");
  support::StdoutCapture console(sink != nullptr ? sink : "/dev/null");
  const int report_fd = console.original() >= 0 ? dup(console.original()) : -1;
  if (report_fd < 0) {
    std::perror("qrm710_bench: redirecting standard output");
    return 1;
  }
  __gnu_cxx::stdio_filebuf<char> report_buf(report_fd, std::ios::out);
  std::ostream report(&report_buf);

  // Measured as the probe runs it: nothing observes the host's operations.
  if (runtime::observer() != nullptr) {
    std::fputs("qrm710_bench: a recorder observes the host; benchmarks measure the runtime alone\n", stderr);
    return 1;
  }
  if (!same_bytes_as_fast_writer()) return 1;

  // --ops N: run every op N times and exit (for callgrind).
  if (argc == 3 && std::string(argv[1]) == "--ops") {
    ops::run_all(std::atoi(argv[2]));
    return 0;
  }

  // Defaults for a fair side-by-side run; flags given on the command line come
  // later and win.
  std::vector<char*> args{argv[0]};
  std::string defaults[] = {"--benchmark_repetitions=15", "--benchmark_enable_random_interleaving=true",
                            "--benchmark_min_time=0.1"};
  for (std::string& d : defaults) args.push_back(d.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

  print_devices(report);
  report << "\n";
  Collector collector(report);
  benchmark::RunSpecifiedBenchmarks(&collector);
  print_ratios(report, collector);
  report.flush();
  benchmark::Shutdown();
  return 0;
}
