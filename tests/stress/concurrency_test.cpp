// SPDX-License-Identifier: Apache-2.0
// Rounds completed on the poller's thread while clients, on threads of their
// own, read the snapshot text (801), the snapshot's address (803), the command
// status and single values, flat out. Round n answers every register word with
// n, so a snapshot that mixed two rounds, or a half-written record, shows
// members of different n. Run under ThreadSanitizer to prove the sharing
// race-free; the rounds never wait for a client's build or text, so the run
// ends as soon as the poller's rounds are done whatever the clients do.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "device/latest_value.h"
#include "meter/qrm710.h"
#include "tests/stress/client_threads.h"
#include "tests/support/register_oracle.h"
#include "tests/support/rounds.h"
#include "tests/support/stdout_capture.h"

namespace {

constexpr int rounds = 20000;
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

// Cycles through the client calls, starting at its own one, until the poller
// is done; 801 texts must show rounds in order.
void client(QRM710& meter, int first, stress::ClientThreads& clients, const std::atomic<bool>& done,
            std::atomic<long>& rounds_seen) {
  std::vector<char> text(8192);
  int last_round = 0;
  std::string fault;
  for (int call = first; !done.load() && fault.empty(); ++call) {
    int size = -1;
    switch (call % 4) {
      case 0: {
        if (meter.DeviceIoControl(801, nullptr, 0, text.data(), static_cast<int>(text.size()), size) != 0) {
          fault = "801 refused a large buffer";
          break;
        }
        const Seen seen = check_text(text.data(), size);
        if (!seen.fault.empty()) {
          fault = seen.fault;
        } else if (seen.round < last_round) {
          fault = "round " + std::to_string(seen.round) + " after round " + std::to_string(last_round);
        } else {
          if (seen.round > 0) ++rounds_seen;
          last_round = seen.round;
        }
        break;
      }
      case 1: {
        const Json::Value* address = nullptr;
        if (meter.DeviceIoControl(803, nullptr, 0, &address, sizeof address, size) != 0 ||
            size != static_cast<int>(sizeof address) || address != &meter.snapshot)
          fault = "803 did not hand over the snapshot's address";
        break;
      }
      case 2: {
        std::int32_t status = 0;
        if (meter.DeviceIoControl(0, nullptr, 0, &status, sizeof status, size) != 0 || size != 4 ||
            status != qrm710::pending)
          fault = "status read gave " + std::to_string(status);
        break;
      }
      case 3:
        try {
          meter.Get_Value(0, "A相电压");
          fault = "Get_Value returned a value";
        } catch (const std::out_of_range& e) {
          const std::string why = e.what();
          if (why != "数据未就绪" && why != "不支持变量") fault = "Get_Value: " + why;
        }
        break;
    }
  }
  if (!fault.empty()) clients.report(fault);
}

TEST(Concurrency, EverySnapshotShowsOneRoundWhileRoundsCompleteOnAnotherThread) {
  stress::LongRunMeter run(7);
  QRM710& meter = run.meter;

  std::vector<std::string> faults;
  std::atomic<long> rounds_seen{0};
  std::string poller_fault;
  {
    // Failures are reported once stdout is back.
    support::StdoutCapture quiet("/dev/null");
    stress::ClientThreads clients;
    for (int r = 0; r < readers; ++r)
      clients.start([&, r](stress::ClientThreads& self, const std::atomic<bool>& done) {
        client(meter, r, self, done, rounds_seen);
      });

    for (int n = 1; n <= rounds && poller_fault.empty(); ++n)
      if (!support::poll_round(meter, words_of_round(64, n), words_of_round(8, n)).completed())
        poller_fault = "round " + std::to_string(n) + " did not complete";
    clients.stop();
    faults = clients.faults();
  }

  EXPECT_EQ(poller_fault, "");
  for (const std::string& fault : faults) ADD_FAILURE() << fault;
  EXPECT_GT(rounds_seen.load(), 0) << "no client saw a completed round";

  // Once the poller is idle the snapshot is the last round's.
  std::vector<char> text(8192);
  int size = -1;
  ASSERT_EQ(meter.DeviceIoControl(801, nullptr, 0, text.data(), static_cast<int>(text.size()), size), 0);
  const Seen last = check_text(text.data(), size);
  EXPECT_EQ(last.fault, "");
  EXPECT_EQ(last.round, rounds);
}

// A client holding the snapshot lock for as long as it likes (a long text, a
// descheduled thread) holds up no round: rounds complete while it holds it,
// and the next build shows the last of them. The wait is bounded; a round
// that waited for the lock would never finish while the test holds it.
TEST(Concurrency, RoundsCompleteWhileAClientHoldsTheSnapshotLock) {
  stress::LongRunMeter run(8);
  QRM710& meter = run.meter;
  support::StdoutCapture quiet("/dev/null");
  std::unique_lock<std::mutex> client(meter.snapshot_mutex);
  auto rounds_done = std::async(std::launch::async, [&meter] {
    for (int n = 1; n <= 3; ++n)
      if (!support::poll_round(meter, words_of_round(64, n), words_of_round(8, n)).completed()) return false;
    return true;
  });
  const bool finished = rounds_done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  client.unlock();
  EXPECT_TRUE(finished) << "a round waited for the snapshot lock";
  EXPECT_TRUE(rounds_done.get());
  std::vector<char> text(8192);
  int size = -1;
  ASSERT_EQ(meter.DeviceIoControl(801, nullptr, 0, text.data(), static_cast<int>(text.size()), size), 0);
  EXPECT_EQ(check_text(text.data(), size).round, 3);
}

// The hand-over itself, flat out: every value the reader takes is whole (a
// value of n in every word) and newer than the one before.
TEST(Concurrency, TheHandOverGivesWholeValuesInOrder) {
  struct Value {
    long words[40];
  };
  constexpr long values = 200000;
  LatestValue<Value> handover;
  std::atomic<bool> written{false};
  std::string fault;
  std::thread reader([&] {
    long last = 0;
    for (bool more = true; more && fault.empty();) {
      more = !written.load();
      if (!handover.take()) continue;
      const Value& v = handover.latest();
      for (long word : v.words)
        if (word != v.words[0]) fault = "a value mixed " + std::to_string(word) + " and " + std::to_string(v.words[0]);
      if (v.words[0] <= last) fault = std::to_string(v.words[0]) + " after " + std::to_string(last);
      last = v.words[0];
    }
    if (fault.empty() && last != values) fault = "the last value taken is " + std::to_string(last);
  });
  for (long n = 1; n <= values; ++n) {
    Value& v = handover.next();
    for (long& word : v.words) word = n;
    handover.publish();
  }
  written = true;
  reader.join();
  EXPECT_EQ(fault, "");
}

}  // namespace
