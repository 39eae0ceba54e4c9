// SPDX-License-Identifier: Apache-2.0
#include "tests/link/virtual_line.h"

#include <algorithm>

namespace {

// Far from the clock's zero, so that no time computed back from it wraps.
constexpr std::chrono::hours epoch_offset(24);
// The wall clock the tap sees: 2026-12-18 12:00:00 UTC, then virtual time.
constexpr std::chrono::seconds wall_epoch(1797595200);

}  // namespace

// The port a link drives, with no state of its own: time, queued bytes and the open flag all live
// in the VirtualLine. Its destructor closes the line, so the line must outlive each port made from
// it.
class VirtualLine::VirtualPort : public kvxlink::Port {
 public:
  explicit VirtualPort(VirtualLine& line) : line_(line) {}
  ~VirtualPort() override { line_.close(); }

  Clock::time_point now() const override { return line_.now_; }
  // Taking epoch_offset off again makes the line's start fall on wall_epoch: at now_ = 24 h + 100
  // ms the wall clock shows 12:00:00.1.
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::time_point(
        wall_epoch +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(line_.now_ - Clock::time_point(epoch_offset)));
  }
  bool open(std::string& error) override { return line_.open(error); }
  void close() override { line_.close(); }
  bool is_open() const override { return line_.open_; }
  kvxlink::Endpoints endpoints() const override {
    kvxlink::Endpoints ends;
    if (!line_.socket_) return ends;
    ends.local_address = ends.remote_address = 0x7F000001;
    ends.local_port = 40000;
    ends.remote_port = 502;
    return ends;
  }
  bool send(const std::uint8_t* frame, int length, std::string& error) override {
    if (line_.send(frame, length)) return true;
    error = "Broken pipe";
    return false;
  }
  Wait wait(Clock::time_point deadline) override { return line_.wait(deadline); }
  long read(std::uint8_t* into, std::size_t most, std::string& error) override { return line_.read(into, most, error); }
  bool interrupted() const override { return line_.interrupted(); }

 private:
  VirtualLine& line_;
};

// Without a carrier named, TCP framing runs on a socket and anything else on a serial line; RTU
// over a socket needs the other constructor.
VirtualLine::VirtualLine(Framing framing, MeterSide::Script script)
    : VirtualLine(framing, framing == Framing::tcp ? Carrier::socket : Carrier::serial, std::move(script)) {}

VirtualLine::VirtualLine(Framing framing, Carrier carrier, MeterSide::Script script)
    : framing_(framing),
      socket_(carrier == Carrier::socket),
      script_(std::move(script)),
      now_(epoch_offset),
      busy_until_(now_) {}

VirtualLine::~VirtualLine() = default;

std::unique_ptr<kvxlink::Port> VirtualLine::port() { return std::make_unique<VirtualPort>(*this); }

void VirtualLine::refuse_openings(int count, const std::string& error) {
  refusals_ = count;
  refusal_ = error;
}

void VirtualLine::interrupt(std::chrono::microseconds after) { interrupt_at_ = now_ + after; }

// Does nothing on a serial carrier, which has no peer to close it.
void VirtualLine::hang_up(std::chrono::microseconds after) {
  if (socket_) hang_up_at_ = now_ + after;
}

// Bytes never overtake those already scheduled: with the line busy until +50 ms, a write asked for
// at +20 ms arrives at +50 ms.
void VirtualLine::write(std::chrono::microseconds after, const Bytes& bytes) {
  schedule(std::max(now_ + after, busy_until_), bytes);
}

// Keeps due_ sorted by time, with equal times in the order they were added, as next_due() and
// read() look only at the front. An empty write is dropped, since it would wake wait() with
// nothing to read.
void VirtualLine::schedule(Clock::time_point at, const Bytes& bytes) {
  if (bytes.empty()) return;
  const auto where =
      std::upper_bound(due_.begin(), due_.end(), at, [](Clock::time_point t, const Due& d) { return t < d.at; });
  due_.insert(where, Due{at, bytes});
  busy_until_ = std::max(busy_until_, at);
}

bool VirtualLine::open(std::string& error) {
  if (refusals_ > 0) {
    --refusals_;
    error = refusal_;
    return false;
  }
  if (socket_) {
    // A new connection: nothing of the old one comes on it.
    due_.clear();
    hang_up_at_ = Clock::time_point::max();
    busy_until_ = now_;
  }
  // Half a request from before the opening must not be joined to the first one after it.
  pending_request_.clear();
  open_ = true;
  return true;
}

// A serial line keeps its queued bytes over a close, as the far end goes on talking; on a socket
// they are lost with the connection.
void VirtualLine::close() {
  open_ = false;
  if (socket_) due_.clear();
}

// Answers are scheduled here, at once, for later virtual times. A frame may come in pieces: what
// does not yet make a request stays in pending_request_.
bool VirtualLine::send(const std::uint8_t* frame, int length) {
  if (!open_ || now_ >= hang_up_at_) return false;
  now_ += send_time_;
  pending_request_.insert(pending_request_.end(), frame, frame + length);
  MeterSide::Request request;
  while (MeterSide::take_request(framing_, pending_request_, request)) {
    // Counts from 1 over the line's whole life, since open() does not clear requests_.
    request.serial = static_cast<int>(requests_.size()) + 1;
    request.arrived = now_;
    // Each delay runs from the write before it: delays of 20 and 30 ms on an idle line arrive 20
    // and 50 ms after the request.
    Clock::time_point at = std::max(now_, busy_until_);
    for (const MeterSide::Write& w : script_(request)) {
      at += w.delay;
      schedule(at, w.bytes);
    }
    request.answered = at;
    requests_.push_back(request);
  }
  return true;
}

VirtualLine::Clock::time_point VirtualLine::next_due() const {
  return due_.empty() ? Clock::time_point::max() : due_.front().at;
}

// Never sleeps: it moves now_ to the earliest of the deadline, the next bytes, the hang-up and the
// interrupt. An interrupt is reported ahead of input, and input ahead of the deadline.
kvxlink::Port::Wait VirtualLine::wait(Clock::time_point deadline) {
  const auto ready = [this] { return next_due() <= now_ || now_ >= hang_up_at_; };
  if (interrupted()) return kvxlink::Port::Wait::interrupted;
  if (ready()) return kvxlink::Port::Wait::input;
  const Clock::time_point wake = std::min({deadline, next_due(), hang_up_at_, interrupt_at_});
  // A deadline already past must not turn the clock back.
  now_ = std::max(now_, wake);
  if (next_due() <= now_) {
    // The hold-up is spent once, on the first bytes waited for, and may carry now_ past the
    // deadline; the result is still input.
    now_ += held_up_;
    held_up_ = std::chrono::microseconds(0);
  }
  if (interrupted()) return kvxlink::Port::Wait::interrupted;
  return ready() ? kvxlink::Port::Wait::input : kvxlink::Port::Wait::deadline;
}

// Gathers bytes from as many due writes as fit; taken marks how far a partly read one got. A
// return of 0 means nothing has arrived yet.
long VirtualLine::read(std::uint8_t* into, std::size_t most, std::string& error) {
  std::size_t n = 0;
  while (n < most && !due_.empty() && due_.front().at <= now_) {
    Due& first = due_.front();
    const std::size_t part = std::min(most - n, first.bytes.size() - first.taken);
    std::copy(first.bytes.begin() + static_cast<long>(first.taken),
              first.bytes.begin() + static_cast<long>(first.taken + part), into + n);
    n += part;
    first.taken += part;
    if (first.taken == first.bytes.size()) due_.pop_front();
  }
  // Bytes that were due are handed over first; the closed connection is reported only by a read
  // that finds none.
  if (n == 0 && socket_ && now_ >= hang_up_at_) {
    error = "the peer closed the connection";
    return -1;
  }
  return static_cast<long>(n);
}
