// SPDX-License-Identifier: Apache-2.0
// Polling rounds beside clients that call the snapshot codes flat out, through
// the plug-in's boundary: qrm710.so loaded with dlopen, its device made by
// the provider, rounds driven as the probe's host runtime drives them, with
// nothing observing it. Each round is timed on the poller's thread; what a
// round costs with no client at all, measured in the same pass, is the floor
// the others are read against.
//
// Usage: qrm710_rounds_beside_clients [--plugin PATH] [--passes N] [--rounds N] [--seconds S]
// The driver's console line goes to /dev/null; the report to standard output.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "host/kvx_device.h"
#include "host/provider.h"
#include "plugin/qrm710_plugin.h"
#include "runtime/observer.h"
#include "tests/support/rounds.h"
#include "tests/support/stdout_capture.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string plugin = QRM710_PLUGIN_PATH;
  int passes = 5;
  long rounds = 20000;   // per scenario and pass, at most
  double seconds = 2.0;  // per scenario and pass, at most
};

// Options come in pairs of flag and value, so a flag left without its value or an unknown name
// fails the whole parse. When a flag is repeated, the last value wins.
bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (arg == "--plugin")
      o.plugin = value;
    else if (arg == "--passes")
      o.passes = std::atoi(value);
    else if (arg == "--rounds")
      o.rounds = std::atol(value);
    else if (arg == "--seconds")
      o.seconds = std::atof(value);
    else
      return false;
  }
  // Text that is not a number converts to 0 and is refused here, as is a negative value. At least
  // one pass is thus certain, which median() needs.
  return o.passes > 0 && o.rounds > 0 && o.seconds > 0;
}

// The library and its one provider, released in the right order.
class Plugin {
 public:
  // Each failing step returns early and leaves provider_ null, so a caller has only provider() to
  // check.
  explicit Plugin(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) return;
    void* symbol = dlsym(handle_, qrm710_entry_point);
    if (symbol == nullptr) return;
    get_providers_fn entry;
    // dlsym gives an object pointer; copying its bytes yields the function pointer without a cast
    // between the two kinds.
    std::memcpy(&entry, &symbol, sizeof entry);
    providers_ = entry();
    // Borrowed from providers_[0], which keeps it alive. A first provider of another type gives
    // null here and counts as no provider.
    if (!providers_.empty()) provider_ = dynamic_cast<const KVXSPDeviceProvider*>(providers_[0].get());
  }
  ~Plugin() {
    // The providers' destructors may be code inside the library, so they have to run before
    // dlclose can unmap it.
    providers_.clear();
    if (handle_ != nullptr) dlclose(handle_);
  }
  // A copy would close the same handle a second time.
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  const KVXSPDeviceProvider* provider() const { return provider_; }

 private:
  void* handle_;
  std::vector<std::shared_ptr<Provider>> providers_;
  const KVXSPDeviceProvider* provider_ = nullptr;
};

struct Scenario {
  const char* name;
  int clients;
  int code;  // what every client calls
};

constexpr Scenario scenarios[] = {
    {"rounds alone", 0, 0},
    {"beside 1 client calling 801", 1, 801},
    {"beside 3 clients calling 801", 3, 801},
    {"beside 3 clients calling 803", 3, 803},
};
// Index of the floor in scenarios. The budget loop in main starts at 1 to skip it, so this entry
// has to stay first.
constexpr std::size_t alone = 0;

// What one scenario measured in one pass.
struct Run {
  double mean_ns = 0;
  double worst_ns = 0;
  double p999_ns = 0;
  long rounds = 0;
  double client_calls_per_s = 0;
};

// Four-digit words and energy counters past 2^20, as in qrm710_bench.
std::vector<std::uint16_t> measure_words() {
  // The values run from 2301 to 2301 + 37 * 63 = 4632, so every word has four digits.
  std::vector<std::uint16_t> words(64);
  for (unsigned int i = 0; i < words.size(); ++i) words[i] = static_cast<std::uint16_t>(2301 + 37 * i);
  return words;
}
const std::vector<std::uint16_t> measure = measure_words();
const std::vector<std::uint16_t> energy = {0x0012, 0x3456, 0x0000, 0x0789, 0x0003, 0xABCD, 0x0000, 0x0042};

void client(KVXSPDevice& device, int code, const std::atomic<bool>& stop, std::atomic<int>& ready,
            std::atomic<long>& calls) {
  std::vector<char> out(8192);
  long made = 0;
  int size = 0;
  // One uncounted call before reporting ready, so that thread start and the first call are over
  // before run() goes on to its warm-up rounds.
  device.DeviceIoControl(code, nullptr, 0, out.data(), static_cast<int>(out.size()), size);
  ready.fetch_add(1);
  // Relaxed order is enough: the flag only ends the loop and hands over no other data.
  while (!stop.load(std::memory_order_relaxed)) {
    device.DeviceIoControl(code, nullptr, 0, out.data(), static_cast<int>(out.size()), size);
    ++made;
  }
  // Added once at the end; a shared counter touched on every call would make the clients contend
  // with each other.
  calls.fetch_add(made);
}

// Builds a fresh device for each run, so no scenario inherits state from the one before. The
// clients hold references to this function's locals, so they have to be joined before it returns.
Run run(const KVXSPDeviceProvider& provider, const Scenario& s, const Options& o) {
  std::unique_ptr<KVXSPDevice> device(provider.create());
  auto& modbus = dynamic_cast<SPModbus&>(*device);
  modbus.device_id = 1;
  device->InitSetting(Json::Value(Json::objectValue));
  // The snapshot built once: every later build reassigns its members.
  support::poll_round(modbus, measure, energy);
  std::vector<char> text(8192);
  int size = 0;
  device->DeviceIoControl(801, nullptr, 0, text.data(), static_cast<int>(text.size()), size);

  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  std::atomic<long> calls{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < s.clients; ++c)
    threads.emplace_back(client, std::ref(*device), s.code, std::cref(stop), std::ref(ready), std::ref(calls));
  while (ready.load() < s.clients) std::this_thread::yield();
  // Untimed rounds with every client already calling, so that the timed ones start under the full
  // load.
  for (int warm = 0; warm < 200; ++warm) support::poll_round(modbus, measure, energy);

  std::vector<double> each;
  // Room for the largest possible count up front, so that no push_back reallocates between two
  // clock readings.
  each.reserve(static_cast<std::size_t>(o.rounds));
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  Clock::time_point before = start;
  // The end of one round is the start of the next, so each round costs one clock reading, and
  // storing a sample counts towards the round after it. The deadline is compared with the end of
  // the last round, so a round begun just before it still completes and is kept.
  while (static_cast<long>(each.size()) < o.rounds && before < deadline) {
    support::poll_round(modbus, measure, energy);
    const Clock::time_point after = Clock::now();
    each.push_back(std::chrono::duration<double, std::nano>(after - before).count());
    before = after;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  // After the joins the total in calls is final and no thread uses the device any more.
  for (std::thread& t : threads) t.join();

  Run r;
  r.rounds = static_cast<long>(each.size());
  double sum = 0;
  for (double ns : each) sum += ns;
  r.mean_ns = sum / static_cast<double>(each.size());
  std::sort(each.begin(), each.end());
  r.worst_ns = each.back();
  // With 20000 samples this is index 19980, leaving 19 slower rounds above it. Up to 1000 samples
  // it is the last index, so p99.9 equals the worst.
  r.p999_ns = each[std::min(each.size() - 1, each.size() * 999 / 1000)];
  r.client_calls_per_s = static_cast<double>(calls.load()) / elapsed;
  return r;
}

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty. An even
// count averages the middle two: 1, 2, 3, 10 gives 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

const char* verdict(bool met) { return met ? "PASS" : "MISS"; }

}  // namespace

// Returns 2 for bad usage, 1 when the setup fails and 0 once the report is written, even if a
// budget is missed.
int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr, "usage: %s [--plugin PATH] [--passes N] [--rounds N] [--seconds S]\n", argv[0]);
    return 2;
  }
  support::StdoutCapture console("/dev/null");
  // A duplicate, so that closing the report does not close the descriptor the capture holds.
  const int report_fd = console.original() >= 0 ? dup(console.original()) : -1;
  FILE* report = report_fd >= 0 ? fdopen(report_fd, "w") : nullptr;
  if (report == nullptr) {
    std::perror("qrm710_rounds_beside_clients: redirecting standard output");
    return 1;
  }
  if (runtime::observer() != nullptr) {
    std::fputs("qrm710_rounds_beside_clients: a recorder observes the host; rounds are measured on the runtime alone\n",
               stderr);
    return 1;
  }
  // Outlives every device, since run() destroys its own before returning.
  Plugin plugin(options.plugin);
  if (plugin.provider() == nullptr) {
    std::fprintf(stderr, "qrm710_rounds_beside_clients: %s gives no device provider\n", options.plugin.c_str());
    return 1;
  }

  // Pass p runs every scenario once, starting one further along each time, so
  // that a machine slowing down for a while weighs on all of them alike.
  constexpr std::size_t n = std::size(scenarios);
  // runs[s][p] is scenario s in pass p. Each pass appends one run to every scenario, so equal p
  // means the same pass, which the ratios rely on.
  std::vector<std::vector<Run>> runs(n);
  for (int pass = 0; pass < options.passes; ++pass)
    for (std::size_t k = 0; k < n; ++k) {
      // With four scenarios, pass 1 runs them in the order 1, 2, 3, 0.
      const std::size_t s = (k + static_cast<std::size_t>(pass)) % n;
      runs[s].push_back(run(*plugin.provider(), scenarios[s], options));
    }

  std::fprintf(report,
               "\nPolling rounds beside clients calling flat out, through dlopen of %s\n"
               "(%d passes; per scenario and pass up to %ld rounds or %.1f s; mean: median over the passes;\n"
               "ratio: median of each pass's mean against that pass's rounds alone; worst: over all passes)\n",
               options.plugin.c_str(), options.passes, options.rounds, options.seconds);
  std::fprintf(report, "  %-30s %10s %8s %11s %11s %9s %14s\n", "", "mean", "ratio", "p99.9", "worst", "rounds",
               "client calls/s");
  for (std::size_t s = 0; s < n; ++s) {
    std::vector<double> means, ratios, p999, rates;
    double worst = 0;
    long rounds = 0;
    for (std::size_t p = 0; p < runs[s].size(); ++p) {
      const Run& r = runs[s][p];
      means.push_back(r.mean_ns);
      // Divided within the pass, so a machine slower throughout one pass largely cancels out: 150
      // against 100 ns and 300 against 200 ns both give 1.5.
      ratios.push_back(r.mean_ns / runs[alone][p].mean_ns);
      p999.push_back(r.p999_ns);
      rates.push_back(r.client_calls_per_s);
      worst = std::max(worst, r.worst_ns);
      rounds += r.rounds;
    }
    std::fprintf(report, "  %-30s %7.0f ns %8.2f %8.1f us %8.1f us %9ld %14.0f\n", scenarios[s].name, median(means),
                 median(ratios), median(p999) / 1000, worst / 1000, rounds, median(rates));
  }
  std::fprintf(report, "\n");
  for (std::size_t s = 1; s < n; ++s) {
    std::vector<double> ratios;
    double worst = 0;
    for (std::size_t p = 0; p < runs[s].size(); ++p) {
      ratios.push_back(runs[s][p].mean_ns / runs[alone][p].mean_ns);
      worst = std::max(worst, runs[s][p].worst_ns);
    }
    const double ratio = median(ratios);
    // The verdicts use the unrounded values, so a ratio of 2.004 prints as 2.00 and still misses.
    // The worst round is in nanoseconds, hence 1e6 for 1 ms.
    std::fprintf(report, "  round %-34s mean / alone %6.2f  budget <= 2  %s; worst %8.1f us  budget <= 1 ms  %s\n",
                 scenarios[s].name, ratio, verdict(ratio <= 2), worst / 1000, verdict(worst <= 1e6));
  }
  std::fclose(report);
  return 0;
}
