// SPDX-License-Identifier: Apache-2.0
// A client issuing every control command (206, 210, 310, 320, status reads,
// 801, 803) and value queries on a thread of its own while the master's
// thread completes rounds and hands over every answer. The host interface
// lets a client call DeviceIoControl on its own thread, so the command state
// the client writes and the dispatcher reads and writes (exchange state,
// expected value, status) is shared memory: run under ThreadSanitizer, any
// unsynchronised access to it is a failure of this program.
//
// Answers are judged under whatever state is current when they are handed
// over, so which answer a write gets, and whether a round completes, depends
// on the interleaving and is not checked here; what every call returns must
// still be one of its documented outcomes, and once the client is gone the
// meter polls and writes as a fresh one does.
//
// On the host runtime alone (no test recorder): the recorder's lock on every
// host call would order the two threads' accesses far more often than a host
// does.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include "meter/qrm710.h"
#include "runtime/requests.h"
#include "tests/stress/client_threads.h"
#include "tests/support/register_oracle.h"
#include "tests/support/rounds.h"
#include "tests/support/stdout_capture.h"

namespace {

constexpr int rounds = 20000;
// Writes the client may have queued before it holds back: the master answers
// them between rounds, a few a round.
constexpr std::size_t queued_writes = 4;
constexpr int answers_between_rounds = 8;

// The client's input, one byte off the start of its buffer: clients' buffers
// need not be aligned.
class Input {
 public:
  void words(const std::vector<std::uint16_t>& values) {
    bytes_.assign(1 + 2 * values.size(), 0);
    if (!values.empty()) std::memcpy(bytes_.data() + 1, values.data(), 2 * values.size());
  }
  void text(const std::string& json) {
    bytes_.assign(1, 0);
    bytes_.insert(bytes_.end(), json.begin(), json.end());
  }
  const void* data() const { return bytes_.data() + 1; }
  int size() const { return static_cast<int>(bytes_.size() - 1); }

 private:
  std::vector<unsigned char> bytes_;
};

bool is_status(std::int32_t status) {
  return status == qrm710::pending || status == qrm710::confirmed || status == qrm710::not_confirmed;
}

// One client call, the call-th of the client's cycle; empty, or what is wrong
// with its outcome.
std::string client_call(QRM710& meter, long call, Input& in, std::vector<char>& out) {
  int size = -1;
  const auto control = [&](int code) {
    return meter.DeviceIoControl(code, in.data(), in.size(), out.data(), static_cast<int>(out.size()), size);
  };
  const bool may_write = runtime::requests(meter).size() < queued_writes;
  switch (call % 8) {
    case 0:
      if (!may_write) return "";
      in.words({5505, static_cast<std::uint16_t>(call)});
      return control(qrm710::write_register) == 0 ? "" : "206 refused";
    case 1:
      if (!may_write) return "";
      in.words({5069, 1, 2, static_cast<std::uint16_t>(call)});
      return control(qrm710::write_registers) == 0 ? "" : "210 refused";
    case 2:
      in.text(call % 16 == 2 ? "{\"signal_id\":1}" : "{");
      return control(qrm710::check_signal) == (call % 16 == 2 ? 0 : -1) ? "" : "310 misjudged its text";
    case 3:
      in.words({});
      return control(qrm710::command) == 0 ? "" : "320 refused";
    case 4: {
      std::int32_t status = 0;
      if (control(qrm710::status_read) != 0 || size != 4) return "status read failed";
      std::memcpy(&status, out.data(), sizeof status);
      return is_status(status) ? "" : "status " + std::to_string(status);
    }
    case 5: {
      if (control(qrm710::snapshot_text) != 0) return "801 refused a large buffer";
      Json::Value value;
      if (!Json::Reader().parse(out.data(), out.data() + size, value)) return "801 text does not parse";
      if (!value.isNull() && (!value.isObject() || value.size() != oracle::snapshot_members()))
        return "801 snapshot without the full key set";
      return "";
    }
    case 6: {
      const Json::Value* address = nullptr;
      if (control(qrm710::snapshot_value) != 0 || size != static_cast<int>(sizeof address)) return "803 failed";
      std::memcpy(&address, out.data(), sizeof address);
      return address == &meter.snapshot ? "" : "803 handed over another address";
    }
    default:
      try {
        meter.Get_Value(0, "A相电压");
        return "Get_Value returned a value";
      } catch (const std::out_of_range& e) {
        const std::string why = e.what();
        return why == qrm710::value_not_ready || why == qrm710::value_unsupported ? "" : "Get_Value: " + why;
      }
  }
}

// One round as the master drives it, then the writes queued meanwhile
// answered with their echo, a few at most.
void round_and_writes(QRM710& meter, int n) {
  support::poll_round(meter, std::vector<std::uint16_t>(64, static_cast<std::uint16_t>(n)),
                      std::vector<std::uint16_t>(8, static_cast<std::uint16_t>(n)));
  for (int i = 0; i < answers_between_rounds && runtime::requests(meter).size() > 0; ++i)
    support::deliver(meter, {SPModbus::write_registers_function, 3});
}

TEST(CommandsBesideRounds, EveryCommandFromAClientThreadWhileTheMasterHandsOverAnswers) {
  QRM710 meter;
  meter.device_id = 9;
  meter.InitSetting(Json::Value(Json::objectValue));

  std::vector<std::string> faults;
  std::atomic<long> calls{0};
  {
    // Failures are reported once stdout is back.
    support::StdoutCapture quiet("/dev/null");
    stress::ClientThreads clients;
    clients.start([&meter, &calls](stress::ClientThreads& self, const std::atomic<bool>& done) {
      Input in;
      std::vector<char> out(8192);
      for (long call = 0; !done.load(); ++call) {
        const std::string fault = client_call(meter, call, in, out);
        if (!fault.empty()) return self.report(fault);
        ++calls;
      }
    });
    for (int n = 1; n <= rounds; ++n) round_and_writes(meter, n);
    clients.stop();
    faults = clients.faults();
  }
  for (const std::string& fault : faults) ADD_FAILURE() << fault;
  EXPECT_GT(calls.load(), 0);

  // The client gone and its writes answered, the meter is as good as new:
  // a round completes, and a write's echo confirms it.
  support::StdoutCapture quiet("/dev/null");
  runtime::requests(meter).clear();
  EXPECT_TRUE(
      support::poll_round(meter, std::vector<std::uint16_t>(64, 7), std::vector<std::uint16_t>(8, 7)).completed());
  const std::uint16_t write[2] = {5505, 4321};
  int size = -1;
  ASSERT_EQ(meter.DeviceIoControl(qrm710::write_register, write, sizeof write, nullptr, 0, size), 0);
  EXPECT_EQ(support::deliver(meter, {4321}), 0);
  std::int32_t status = 0;
  ASSERT_EQ(meter.DeviceIoControl(qrm710::status_read, nullptr, 0, &status, sizeof status, size), 0);
  EXPECT_EQ(status, qrm710::confirmed);
}

}  // namespace
