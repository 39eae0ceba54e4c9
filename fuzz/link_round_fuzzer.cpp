// The link driving the meter's polling rounds against a meter whose every
// answer the input decides: fair, in pieces, late, dripped past the timeout,
// with one field wrong, behind or followed by garbage, twice, an exception,
// or a hang-up; over Modbus TCP on a socketpair or RTU on a pty. Short
// timeouts keep an input to some tens of milliseconds.
//
// Each fair answer carries the number of the request it answers (word i of
// the answer to request n is n << 8 | i); the words of a frame meant to fail
// a check have the high bit set. After every round: a round that completed
// published exactly one record, made of the answers to that round's own two
// requests, in order, both fair and in time, and newer than the last one
// published; a round that failed published nothing.
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <json/value.h>

#include "fuzz/fuzz_codec.h"
#include "fuzz/fuzzed_meter.h"
#include "fuzz/seed_corpus.h"
#include "link/kvxlink.h"
#include "meter/qrm710.h"
#include "standin/standin.h"
#include "tests/link/meter_side.h"
#include "tests/support/stdout_capture.h"

namespace {

using Framing = MeterSide::Framing;
using Bytes = MeterSide::Bytes;
using Request = MeterSide::Request;
using Writes = std::vector<MeterSide::Write>;
using Clock = std::chrono::steady_clock;
using fuzzed_meter::Act;
using fuzzed_meter::Action;

constexpr int timeout_ms = 8;

[[noreturn]] void broken(const char* what, long long detail) {
  std::fprintf(stderr, "invariant broken: %s (%lld)\n", what, detail);
  std::abort();
}

void require(bool holds, const char* what, long long detail = 0) {
  if (!holds) broken(what, detail);
}

// The meter as the input would have it, and the line to it.
class Session {
 public:
  Session(Framing framing, std::vector<Action> actions) : framing_(framing), actions_(std::move(actions)) {}
  ~Session() {
    join_late();
    link_.reset();
    line_.stop();
    if (master_ >= 0) close(master_);
  }

  bool start(SPModbus& device) {
    kvxlink::Settings settings;
    settings.timeout_ms = timeout_ms;
    if (framing_ == Framing::tcp) {
      link_ = std::make_unique<kvxlink::Link>(settings);
      return link_->adopt([this] {
        join_late();  // it may write to the meter's end of the old connection
        return line_.connect_pair();
      });
    }
    termios raw{};
    cfmakeraw(&raw);
    char name[128] = {};
    int slave = -1;
    if (openpty(&master_, &slave, name, &raw, nullptr) != 0) return false;
    close(slave);
    settings.transport = kvxlink::Settings::Transport::rtu;
    settings.device = name;
    settings.baud = 115200;
    settings.slave = device.slave_id;
    link_ = std::make_unique<kvxlink::Link>(settings);
    if (!link_->open()) return false;
    line_.serve(master_);
    return true;
  }

  kvxlink::Link& link() { return *link_; }
  // Every request the meter saw, on every connection.
  std::vector<Request> requests() const { return line_.requests(); }
  Act act_of(int serial) const {
    return serial >= 1 && serial <= static_cast<int>(actions_.size()) ? actions_[serial - 1].act : Act::fair;
  }

  // The device heard of a failure: a late answer goes out a few milliseconds
  // after the link gave up on it, well within the quiet it then waits for.
  void on_failure() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (late_.empty()) return;
    join_late();
    const Clock::time_point failed = Clock::now();
    late_writer_ = std::thread([this, bytes = std::move(late_), fd = line_.meter_fd(), failed, delay = late_delay_] {
      std::this_thread::sleep_for(delay);
      if (Clock::now() - failed > std::chrono::milliseconds(timeout_ms - 2)) late_slipped_ = true;
      if (write(fd, bytes.data(), bytes.size()) < 0) {
        // the link has hung up (TCP): the late answer goes nowhere
      }
    });
    late_.clear();
  }
  // The late writer was held up past the link's quiet: what followed cannot
  // be judged by the in-step checks.
  bool late_slipped() const { return late_slipped_; }

 private:
  void join_late() {
    if (late_writer_.joinable()) late_writer_.join();
  }

  Writes respond(const Request& r) {
    const Action fair{};
    const Action& a = r.serial <= static_cast<int>(actions_.size()) ? actions_[r.serial - 1] : fair;
    fuzzed_meter::Response response = fuzzed_meter::respond(framing_, a, r, timeout_ms);
    if (response.hang_up && framing_ == Framing::tcp) shutdown(line_.meter_fd(), SHUT_RDWR);
    if (!response.late.empty()) {
      std::lock_guard<std::mutex> lock(mutex_);
      late_ = std::move(response.late);
      late_delay_ = response.late_delay;
    }
    return response.writes;
  }

  Framing framing_;
  std::vector<Action> actions_;
  MeterLine line_{framing_, [this](const Request& r) { return respond(r); }};
  std::unique_ptr<kvxlink::Link> link_;
  int master_ = -1;
  std::mutex mutex_;
  Bytes late_;
  std::chrono::milliseconds late_delay_{0};
  std::thread late_writer_;
  std::atomic<bool> late_slipped_{false};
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
  int seen_earlier = 0;    // ... when the round before began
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
  // An answer the meter wrote only after the link had moved on to the next
  // request (the meter's thread was held up that long) arrives where nothing
  // on the line can tell it from that request's answer: such rounds are
  // exempt from the in-step checks, not from the ones above.
  const std::vector<Request> seen = session.requests();
  if (session.late_slipped()) {
    r.last_published = m;
    return;
  }
  for (const Request& q : seen)
    if (q.serial > r.seen_earlier && q.overtaken) {
      r.last_published = m;
      return;
    }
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
  // A late answer written after the link hung up must not end the run.
  std::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  fuzz_codec::Decoder in(provider);
  fuzzed_meter::Plan input;
  fields(in, input);
  const int rounds = input.rounds;
  Session session(input.rtu ? Framing::rtu : Framing::tcp, std::move(input.actions));
  Meter meter;
  meter.session = &session;
  meter.InitSetting(Json::Value(Json::objectValue));
  if (!session.start(meter)) return 0;
  Record record;
  for (int round = 0; round < rounds; ++round) {
    standin::clear_calls();
    record.seen_earlier = record.seen;
    record.seen = static_cast<int>(session.requests().size());
    const bool done = kvxlink::poll_round(meter, session.link());
    check_round(session, meter, done, record);
  }
  meter.session = nullptr;
  return 0;
}
