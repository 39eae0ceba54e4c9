// SPDX-License-Identifier: Apache-2.0
// The link driving the meter's polling rounds against a meter whose every
// answer the input decides: fair (whole or in pieces, early or near the
// deadline), late, dripped past the timeout, with one field wrong, behind or
// followed by garbage, twice, an exception, or a hang-up; the link's thread
// held up before it sees an answer; over Modbus TCP, RTU at 9600 baud or RTU
// frames over TCP (a serial device server), on a line in virtual time
// (tests/link/virtual_line.h): nothing sleeps, so a timeout of 100 ms costs an
// input nothing.
//
// Each fair answer carries the number of the request it answers (word i of
// the answer to request n is n << 8 | i); the words of a frame meant to fail
// a check have the high bit set. After every round: a round that completed
// published exactly one record, made of the answers to that round's own two
// requests, in order, both fair and in time, and newer than the last one
// published; a round that failed published nothing.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <json/value.h>

#include "fuzz/fuzz_codec.h"
#include "fuzz/fuzzed_meter.h"
#include "fuzz/seed_corpus.h"
#include "link/kvxlink.h"
#include "meter/qrm710.h"
#include "standin/standin.h"
#include "tests/link/virtual_line.h"
#include "tests/support/stdout_capture.h"

namespace {

using Framing = MeterSide::Framing;
using Request = MeterSide::Request;
using Writes = std::vector<MeterSide::Write>;
using fuzzed_meter::Act;
using fuzzed_meter::Action;

constexpr int timeout_ms = 100;

[[noreturn]] void broken(const char* what, long long detail) {
  std::fprintf(stderr, "invariant broken: %s (%lld)\n", what, detail);
  std::abort();
}

void require(bool holds, const char* what, long long detail = 0) {
  if (!holds) broken(what, detail);
}

// QRM710_FUZZ_TRACE=1 when replaying an input: its plan and the link's trace
// (--debug's) on standard error.
bool traced() {
  static const bool on = std::getenv("QRM710_FUZZ_TRACE") != nullptr;
  return on;
}

// The link's transport for each line of fuzzed_meter::Line.
constexpr kvxlink::Settings::Transport transports[] = {
    kvxlink::Settings::Transport::tcp,
    kvxlink::Settings::Transport::rtu,
    kvxlink::Settings::Transport::rtu_tcp,
};

// The meter as the input would have it, and the line to it.
class Session {
 public:
  Session(fuzzed_meter::Line line, std::vector<Action> actions)
      : framing_(line == fuzzed_meter::Line::tcp ? Framing::tcp : Framing::rtu),
        actions_(std::move(actions)),
        line_(framing_, line == fuzzed_meter::Line::rtu ? VirtualLine::Carrier::serial : VirtualLine::Carrier::socket,
              [this](const Request& r) { return respond(r); }) {
    kvxlink::Settings settings;
    settings.timeout_ms = timeout_ms;
    settings.transport = transports[static_cast<int>(line)];
    settings.device = "/dev/virtual";
    settings.baud = 9600;
    settings.debug = traced();
    link_ = std::make_unique<kvxlink::Link>(settings, line_.port());
  }
  ~Session() { link_.reset(); }

  bool start() { return link_->open(); }
  kvxlink::Link& link() { return *link_; }
  VirtualLine& line() { return line_; }
  // Every request the meter saw, on every connection.
  const std::vector<Request>& requests() const { return line_.requests(); }
  Act act_of(int serial) const {
    return serial >= 1 && serial <= static_cast<int>(actions_.size()) ? actions_[serial - 1].act : Act::fair;
  }

  // The device heard of a failure: a late answer goes out some time after
  // the link gave up on it, once the meter's earlier answers are out.
  void on_failure() {
    if (late_.empty()) return;
    line_.write(late_delay_, late_);
    late_.clear();
  }

 private:
  Writes respond(const Request& r) {
    const Action fair{};
    const Action& a = r.serial <= static_cast<int>(actions_.size()) ? actions_[r.serial - 1] : fair;
    fuzzed_meter::Response response = fuzzed_meter::respond(framing_, a, r, timeout_ms);
    if (response.hang_up) line_.hang_up();
    if (!response.late.empty()) {
      late_ = std::move(response.late);
      late_delay_ = response.late_delay;
    }
    if (a.held_up > 0) line_.hold_up_next_wait(std::chrono::microseconds(a.held_up * timeout_ms * 100));
    return response.writes;
  }
  Framing framing_;
  std::vector<Action> actions_;
  VirtualLine line_;
  std::unique_ptr<kvxlink::Link> link_;
  MeterSide::Bytes late_;
  std::chrono::microseconds late_delay_{0};
};

// The meter driver, telling the session of every failed request.
class Meter : public QRM710 {
 public:
  Session* session = nullptr;
  int on_error() override {
    if (session != nullptr) session->on_failure();
    return QRM710::on_error();
  }
};

// What the rounds so far have shown.
struct Record {
  int last_published = 0;  // request number of the last measurement block published
  int seen = 0;            // requests the meter had seen when the round began
};

void check_round(const Session& session, const Meter& meter, bool done, Record& r) {
  std::vector<standin::Call> published;
  for (const standin::Call& call : standin::calls(meter))
    if (call.op == "SendSP") published.push_back(call);
  if (!done) {
    require(published.empty(), "a failed round published a record", static_cast<long long>(published.size()));
    return;
  }
  require(published.size() == 1, "a completed round published once", static_cast<long long>(published.size()));
  const std::vector<unsigned char>& record = published[0].bytes;
  require(record.size() == sizeof(QRM710_Data_t), "record size", static_cast<long long>(record.size()));
  std::uint16_t measure[qrm710_measure_words];
  std::uint16_t energy[qrm710_energy_words];
  std::memcpy(measure, record.data() + offsetof(QRM710_Data_t, measure), sizeof measure);
  std::memcpy(energy, record.data() + offsetof(QRM710_Data_t, energy), sizeof energy);
  const int m = measure[0] >> 8;
  const int e = energy[0] >> 8;
  for (unsigned i = 0; i < qrm710_measure_words; ++i)
    require(measure[i] == ((m << 8) | i), "the measurement block is one answer", i);
  for (unsigned i = 0; i < qrm710_energy_words; ++i)
    require(energy[i] == ((e << 8) | i), "the energy block is one answer", i);
  require(m < 0x80 && e < 0x80, "a frame that failed a check was published", (m << 8) | e);
  const std::vector<Request>& seen = session.requests();
  require(e == m + 1, "measurement and energy answer the same round's requests", (m << 8) | e);
  require(m > r.seen && e <= static_cast<int>(seen.size()), "answers to this round's requests", m);
  require(fuzzed_meter::fair_and_in_time(session.act_of(m)) && fuzzed_meter::fair_and_in_time(session.act_of(e)),
          "an answer that was late or meant to fail was published", (m << 8) | e);
  require(m > r.last_published, "a round published again", m);
  r.last_published = m;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  seed_corpus::write_if_asked(*argc, *argv, fuzzed_meter::seeds);
  // The driver prints its "rvSize is" and error lines; libFuzzer reports on stderr.
  static support::StdoutCapture quiet("/dev/null");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  fuzz_codec::Decoder in(provider);
  fuzzed_meter::Plan input;
  fields(in, input);
  const int rounds = input.rounds;
  if (traced())
    for (const Action& a : input.actions)
      std::fprintf(stderr, "act %d field %d pieces %d value %d garbage %zu delay %d held up %d\n",
                   static_cast<int>(a.act), static_cast<int>(a.field), a.pieces, a.value, a.garbage.size(), a.delay,
                   a.held_up);
  Session session(input.line, std::move(input.actions));
  Meter meter;
  meter.session = &session;
  meter.InitSetting(Json::Value(Json::objectValue));
  if (!session.start()) return 0;
  Record record;
  for (int round = 0; round < rounds; ++round) {
    standin::clear_calls();
    record.seen = static_cast<int>(session.requests().size());
    const bool done = kvxlink::poll_round(meter, session.link());
    check_round(session, meter, done, record);
    session.line().pass(std::chrono::milliseconds(1));  // the host's own time between rounds
  }
  meter.session = nullptr;
  return 0;
}
