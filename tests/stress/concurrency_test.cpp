// Rounds completed on the poller's thread while clients, on threads of their
// own, read the snapshot text (801), the snapshot's address (803), the command
// status and single values. Round n answers every register word with n, so a
// snapshot that mixed two rounds, or a half-written record, shows members of
// different n. Run under ThreadSanitizer to prove the sharing race-free.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "meter/qrm710.h"
#include "standin/standin.h"
#include "tests/support/register_oracle.h"
#include "tests/support/rounds.h"
#include "tests/support/stdout_capture.h"

namespace {

constexpr int rounds = 3000;
constexpr int readers = 4;

// Every register word of round n.
std::vector<std::uint16_t> words_of_round(std::size_t count, int n) {
  return std::vector<std::uint16_t>(count, static_cast<std::uint16_t>(n));
}

// Parses one 801 text and returns the round it shows (0 for the snapshot of
// no round yet), or a description of what is wrong with it.
struct Seen {
  int round = -1;
  std::string fault;
};

Seen check_text(const char* text, int size) {
  Seen seen;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(text, text + size, &value, &errors)) {
    seen.fault = "801 text does not parse: " + errors;
    return seen;
  }
  if (value.isNull()) {
    seen.round = 0;
    return seen;
  }
  if (!value.isObject() || value.size() != oracle::snapshot_members()) {
    seen.fault = "snapshot without the full key set: " + std::string(text, static_cast<std::size_t>(size));
    return seen;
  }
  const Json::Value& first = value[oracle::registers()[0].key];
  if (!first.isNumeric()) {
    seen.fault = "no voltage in the snapshot";
    return seen;
  }
  const int n = static_cast<int>(first.asDouble());
  // What round n must show, from the oracle's map.
  const std::vector<std::uint16_t> measure = words_of_round(64, n);
  const std::vector<std::uint16_t> energy = words_of_round(8, n);
  for (const oracle::Row& row : oracle::registers()) {
    const Json::Value& member = value[row.key];
    if (!member.isDouble() || member.asDouble() != oracle::value(row, measure.data(), energy.data())) {
      seen.fault = "round " + std::to_string(n) + " mixed with another under " + row.key + ": " +
                   std::string(text, static_cast<std::size_t>(size));
      return seen;
    }
  }
  const Json::Value& stamp = value[oracle::update_time().key];
  if (!stamp.isString() || stamp.asString().empty()) {
    seen.fault = "no update time";
    return seen;
  }
  seen.round = n;
  return seen;
}

class Clients {
 public:
  explicit Clients(QRM710& meter) : meter_(meter) {}

  // Cycles through the client calls, starting at its own one, until the
  // poller is done; 801 texts must show rounds in order.
  void run(int first, const std::atomic<bool>& done) {
    std::vector<char> text(8192);
    int last_round = 0;
    std::string fault;
    for (int call = first; !done.load() && fault.empty(); ++call) {
      int size = -1;
      switch (call % 4) {
        case 0: {
          if (meter_.DeviceIoControl(801, nullptr, 0, text.data(), static_cast<int>(text.size()), size) != 0) {
            fault = "801 refused a large buffer";
            break;
          }
          const Seen seen = check_text(text.data(), size);
          if (!seen.fault.empty()) {
            fault = seen.fault;
          } else if (seen.round < last_round) {
            fault = "round " + std::to_string(seen.round) + " after round " + std::to_string(last_round);
          } else {
            if (seen.round > 0) ++rounds_seen_;
            last_round = seen.round;
          }
          break;
        }
        case 1: {
          const Json::Value* address = nullptr;
          if (meter_.DeviceIoControl(803, nullptr, 0, &address, sizeof address, size) != 0 ||
              size != static_cast<int>(sizeof address) || address != &meter_.snapshot)
            fault = "803 did not hand over the snapshot's address";
          break;
        }
        case 2: {
          std::int32_t status = 0;
          if (meter_.DeviceIoControl(0, nullptr, 0, &status, sizeof status, size) != 0 || size != 4 ||
              status != command_pending)
            fault = "status read gave " + std::to_string(status);
          break;
        }
        case 3:
          try {
            meter_.Get_Value(0, "A相电压");
            fault = "Get_Value returned a value";
          } catch (const std::out_of_range& e) {
            const std::string why = e.what();
            if (why != "数据未就绪" && why != "不支持变量") fault = "Get_Value: " + why;
          }
          break;
      }
    }
    if (!fault.empty()) {
      std::lock_guard<std::mutex> lock(mutex_);
      faults_.push_back(fault);
    }
  }

  std::vector<std::string> faults() {
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_;
  }
  long rounds_seen() const { return rounds_seen_.load(); }

 private:
  QRM710& meter_;
  std::mutex mutex_;
  std::vector<std::string> faults_;
  std::atomic<long> rounds_seen_{0};
};

TEST(Concurrency, EverySnapshotShowsOneRoundWhileRoundsCompleteOnAnotherThread) {
  standin::set_recording(false);
  QRM710 meter;
  meter.device_id = 7;
  meter.InitSetting(Json::Value(Json::objectValue));

  Clients clients(meter);
  std::string poller_fault;
  {
    // Failures are reported once stdout is back.
    support::StdoutCapture quiet("/dev/null");
    std::atomic<bool> done{false};
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r)
      threads.emplace_back([&, r] {
        ++started;
        clients.run(r, done);
      });
    while (started.load() < readers) std::this_thread::yield();

    for (int n = 1; n <= rounds && poller_fault.empty(); ++n)
      if (!support::poll_round(meter, words_of_round(64, n), words_of_round(8, n)).completed())
        poller_fault = "round " + std::to_string(n) + " did not complete";
    done = true;
    for (std::thread& t : threads) t.join();
  }
  standin::set_recording(true);

  EXPECT_EQ(poller_fault, "");
  for (const std::string& fault : clients.faults()) ADD_FAILURE() << fault;
  EXPECT_GT(clients.rounds_seen(), 0) << "no client saw a completed round";

  // Once the poller is idle the snapshot is the last round's.
  std::vector<char> text(8192);
  int size = -1;
  ASSERT_EQ(meter.DeviceIoControl(801, nullptr, 0, text.data(), static_cast<int>(text.size()), size), 0);
  const Seen last = check_text(text.data(), size);
  EXPECT_EQ(last.fault, "");
  EXPECT_EQ(last.round, rounds);
}

}  // namespace
