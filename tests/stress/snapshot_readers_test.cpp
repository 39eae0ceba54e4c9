// SPDX-License-Identifier: Apache-2.0
// Clients that hold the 803 address and read the device's JSON value in place,
// without the lock, as the interface lets them, while other clients' 801 and
// 803 calls rebuild the snapshot after each new round. A rebuild must free or
// move nothing such a reader may be copying: under AddressSanitizer a freed
// update-time text shows up as a heap-use-after-free in the reader.
//
// A reader is expected to finish one read within a polling round (the
// driver keeps the previous update-time text alive until the next rebuild).
// The poller rebuilds after each round itself, then waits for every reader to
// finish the read it is in before it completes the next round, so the test
// holds readers to exactly that and no more; reads still overlap every
// rebuild the other clients make.
//
// Readers take the address only after the first round and build: the first
// build turns the null value into an object, which no in-place reader can
// follow.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "meter/qrm710.h"
#include "standin/standin.h"
#include "tests/stress/client_threads.h"
#include "tests/support/register_oracle.h"
#include "tests/support/rounds.h"
#include "tests/support/stdout_capture.h"

#if defined(__SANITIZE_THREAD__)
#define QRM710_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QRM710_TSAN 1
#endif
#endif

#if defined(QRM710_TSAN)
// The in-place read without the lock is the interface's own design: a build
// writes the members while such a reader copies them, and ThreadSanitizer
// rightly calls that a race. Suppressed for reads made in that reader's loop
// alone; every other access in this program (and every other program) is
// still checked.
extern "C" const char* __tsan_default_suppressions() { return "race:read_803_value_unlocked\n"; }
#endif

namespace {

constexpr int rounds = 5000;
constexpr int readers = 3;
constexpr int rebuilders = 2;

// "2024-5-7 9:3:1": digits and the separators, nothing else.
bool looks_like_update_time(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || c == '-' || c == ' ' || c == ':')) return false;
  return true;
}

// One read as a client does it: a copy of the whole value, then each member
// copied on its own. Returns what is wrong with what it saw. Not inlined, so
// the reader's loop below is named in every stack of a read.
__attribute__((noinline)) std::string one_read(const Json::Value& value) {
  const Json::Value whole = value;
  if (!whole.isObject() || whole.size() != oracle::snapshot_members()) return "the copy is not the full snapshot";
  for (auto member = value.begin(); member != value.end(); ++member) {
    const Json::Value copy = *member;
    if (copy.isString()) {
      if (member.name() != oracle::update_time().key) return "text under " + member.name();
      if (!looks_like_update_time(copy.asString())) return "update time " + copy.asString();
    } else if (!copy.isDouble()) {
      return "not a number under " + member.name();
    }
  }
  return "";
}

// Readers count the reads they start and finish, so the poller can wait for
// the ones in progress.
struct Reader {
  std::atomic<long> started{0};
  std::atomic<long> finished{0};
};

__attribute__((noinline)) void read_803_value_unlocked(Reader& self, const Json::Value* value,
                                                       stress::ClientThreads& clients, const std::atomic<bool>& done) {
  while (!done.load()) {
    self.started.fetch_add(1);
    const std::string fault = one_read(*value);
    self.finished.fetch_add(1);
    if (!fault.empty()) return clients.report(fault);
  }
}

// 801 and 803 in turn, flat out: a build after every round.
void rebuild(QRM710& meter, int which, stress::ClientThreads& clients, const std::atomic<bool>& done) {
  std::vector<char> text(8192);
  for (long call = which; !done.load(); ++call) {
    int size = -1;
    if (call % 2 == 0) {
      if (meter.DeviceIoControl(801, nullptr, 0, text.data(), static_cast<int>(text.size()), size) != 0)
        return clients.report("801 refused a large buffer");
    } else {
      const Json::Value* address = nullptr;
      if (meter.DeviceIoControl(803, nullptr, 0, &address, sizeof address, size) != 0 || address != &meter.snapshot)
        return clients.report("803 did not hand over the snapshot's address");
    }
  }
}

// Waits, boundedly, until every reader has finished the read it was in.
bool readers_between_reads(std::vector<Reader>& all) {
  std::vector<long> in_progress;
  for (Reader& r : all) in_progress.push_back(r.started.load());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (std::size_t i = 0; i < all.size(); ++i)
    while (all[i].finished.load() < in_progress[i]) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
  return true;
}

// The poller's own 801 after each round: the round's rebuild has happened
// before the poller counts the reads in progress, so a read it does not wait
// for can only hold this round's text, which the next rebuild keeps alive.
// Left to the rebuilders alone, the rebuild could come after the count, and a
// read started in between would span two rebuilds: more than a round.
bool build_now(QRM710& meter) {
  std::vector<char> text(8192);
  int size = -1;
  return meter.DeviceIoControl(801, nullptr, 0, text.data(), static_cast<int>(text.size()), size) == 0;
}

bool complete_round(QRM710& meter, int n) {
  // A text of its own for every round, as if a second had passed.
  const ttime stamp{static_cast<std::uint16_t>(2024 + n / 3600),
                    5,
                    7,
                    static_cast<std::uint8_t>(n / 60 % 24),
                    static_cast<std::uint8_t>(n % 60),
                    static_cast<std::uint8_t>(n % 60)};
  standin::fix_calendar(&stamp);
  const std::vector<std::uint16_t> measure(64, static_cast<std::uint16_t>(n));
  const std::vector<std::uint16_t> energy(8, static_cast<std::uint16_t>(n));
  return support::poll_round(meter, measure, energy).completed();
}

TEST(SnapshotReaders, InPlaceReadersSurviveRebuildsAfterEveryRound) {
  stress::LongRunMeter run(9);
  QRM710& meter = run.meter;

  std::vector<std::string> faults;
  std::string poller_fault;
  {
    support::StdoutCapture quiet("/dev/null");
    ASSERT_TRUE(complete_round(meter, 1));
    const Json::Value* value = nullptr;
    int size = -1;
    ASSERT_EQ(meter.DeviceIoControl(803, nullptr, 0, &value, sizeof value, size), 0);
    ASSERT_TRUE(value->isObject());

    std::vector<Reader> state(readers);
    stress::ClientThreads clients;
    for (Reader& r : state)
      clients.start([&r, value](stress::ClientThreads& self, const std::atomic<bool>& done) {
        read_803_value_unlocked(r, value, self, done);
      });
    for (int b = 0; b < rebuilders; ++b)
      clients.start(
          [&meter, b](stress::ClientThreads& self, const std::atomic<bool>& done) { rebuild(meter, b, self, done); });

    for (int n = 2; n <= rounds && poller_fault.empty(); ++n) {
      if (!readers_between_reads(state))
        poller_fault = "a reader did not finish a read within 30 s";
      else if (!complete_round(meter, n))
        poller_fault = "round " + std::to_string(n) + " did not complete";
      else if (!build_now(meter))
        poller_fault = "the poller's 801 after round " + std::to_string(n) + " was refused";
    }
    clients.stop();
    faults = clients.faults();
    standin::fix_calendar(nullptr);
  }

  EXPECT_EQ(poller_fault, "");
  for (const std::string& fault : faults) ADD_FAILURE() << fault;
  // The last round is what a reader sees once everything is quiet.
  int size = -1;
  const Json::Value* value = nullptr;
  ASSERT_EQ(meter.DeviceIoControl(803, nullptr, 0, &value, sizeof value, size), 0);
  EXPECT_EQ((*value)[oracle::registers()[0].key].asDouble(), static_cast<double>(rounds));
  EXPECT_EQ(one_read(*value), "");
}

}  // namespace
