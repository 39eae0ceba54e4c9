// SPDX-License-Identifier: Apache-2.0
// One request and its answer, kept in step with the line: nothing is sent
// into a line that is still talking, the answer's bytes are cut into a frame
// by the frame's own header and judged against the request before anything of
// them reaches a device, nothing stale is taken for an answer, and every
// failure says which of its causes it was.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "link/kvxlink.h"
#include "link/line_talk.h"

namespace kvxlink {
namespace {

using frames::Cut;
using frames::Fault;

// A request and its answer, at most, on the line: what waiting for quiet must
// allow for besides the quiet itself before it calls the line busy.
constexpr int longest_exchange_chars = 2 * modbus::max_rtu_adu_size;
// Tries that heard nothing whose answers are still looked out for.
constexpr std::size_t silent_kept = 4;

Clock::duration ms(double value) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(value));
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Thrown-away bytes looked through for late answers: as many as a request's
// reader holds.
void keep_bounded(std::vector<std::uint8_t>& kept, const std::uint8_t* bytes, std::size_t length) {
  constexpr std::size_t most = 4 * modbus::max_tcp_adu_size;
  const std::size_t room = most - std::min(kept.size(), most);
  kept.insert(kept.end(), bytes, bytes + std::min(length, room));
}

std::string ms_text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", value);
  return text;
}

// What a peer that is no Modbus peer sent, when it is text (a web server's
// status line); empty otherwise.
std::string sample_text(const std::uint8_t* bytes, int length) {
  std::string text;
  int printable = 0;
  for (int i = 0; i < length && text.size() < 40; ++i) {
    if (bytes[i] == '\r' || bytes[i] == '\n') break;
    const bool plain = bytes[i] >= 0x20 && bytes[i] < 0x7F;
    text += plain ? static_cast<char>(bytes[i]) : '.';
    printable += plain ? 1 : 0;
  }
  return printable >= 4 && 4 * printable >= 3 * static_cast<int>(text.size()) ? text : std::string();
}

std::string mismatch_hint(Fault fault) {
  switch (fault) {
    case Fault::unit:
      return ": another device answered (two with one id, or an answer that came late)";
    case Fault::transaction:
      return ": the answer to another request (an answer that came late, or a gateway that mixes them up)";
    default:
      return ": not the answer to this request";
  }
}

const char* const silent_hint_rtu = "check the unit id, line settings, A/B wiring; `--scan` finds meters";
const char* const silent_hint_tcp = "check the unit id and the gateway's settings; `--scan` finds meters";
const char* const garbled_hint = "usually line speed or parity; try `--scan --scan-lines`";
const char* const noise_hint =
    "noise on the line, not its speed or parity (frames at this setting have passed their CRC); check the cable, "
    "its termination and grounding";
// Behind a serial device server the line's settings are the server's.
const char* const silent_hint_rtu_tcp =
    "check the unit id, the device server's serial settings, A/B wiring; `--scan` finds meters";
const char* const garbled_hint_rtu_tcp = "usually the device server's line speed or parity";

}  // namespace

// What came of one request so far: the bytes not yet judged and how much was
// heard in all. Only the first `length` bytes are ever read: the rest is left
// uncleared, since a reader is made for every request.
class Link::Reader {
 public:
  static constexpr int capacity = 4 * modbus::max_tcp_adu_size;

  void take(const std::uint8_t* in, int n) {
    std::memcpy(bytes + length, in, static_cast<std::size_t>(n));
    length += n;
    heard += static_cast<std::size_t>(n);
  }
  void drop(int n) {
    std::memmove(bytes, bytes + n, static_cast<std::size_t>(length - n));
    length -= n;
  }
  int room() const { return capacity - length; }
  // Heard, besides the late answers of earlier tries.
  std::size_t own() const { return heard - attributed; }

  std::uint8_t bytes[capacity];
  int length = 0;
  std::size_t heard = 0;
  std::size_t attributed = 0;
};

// Frames put aside while one request waits. `held`: one of them would also
// have done for this request's answer, so a frame after it that no other
// silent try could have sent and that does not repeat it is this request's.
class Link::Aside {
 public:
  bool repeats(const std::uint8_t* frame, int size) const {
    return size == size_ && std::memcmp(frame, last_, static_cast<std::size_t>(size)) == 0;
  }
  void keep(const std::uint8_t* frame, int size, bool alike) {
    held = held || alike;
    std::memcpy(last_, frame, static_cast<std::size_t>(size));
    size_ = size;
  }

  bool held = false;

 private:
  std::uint8_t last_[modbus::max_tcp_adu_size] = {};
  int size_ = 0;
};

Cause Link::exchange(int unit, const frames::Pdu& request, Kind kind, int timeout_ms, int late_ms, Answer& answer) {
  unit_ = unit;
  request_ = &request;
  const Clock::time_point before = port_->now();
  const std::uint64_t reconnects = stats_.reconnects;
  if (port_->interrupted()) return fail(Cause::interrupted, "interrupted", false, timeout_ms);
  if (!ensure_open()) {
    stats_.line_wait_ms += ms_between(before, port_->now());
    // last_error() says why the line did not open.
    if (port_->interrupted()) return fail(Cause::interrupted, "interrupted", false, timeout_ms);
    return fail(Cause::line_down, last_error_, false, timeout_ms);
  }
  const Cause ready = line_ready(timeout_ms);
  // TCP's look for stale input is no wait; a connection made again is.
  if (!tcp() || stats_.reconnects != reconnects) stats_.line_wait_ms += ms_between(before, port_->now());
  if (ready != Cause::none) return ready;

  std::uint8_t frame[modbus::max_tcp_adu_size];
  const std::uint8_t to = static_cast<std::uint8_t>(unit);
  const int length =
      tcp() ? frames::tcp_frame(++transaction_, to, request, frame) : frames::rtu_frame(to, request, frame);
  // The link's clock for the answer starts before the request goes out.
  const Clock::time_point start = port_->now();
  sent_ = start;
  std::string error;
  if (!port_->send(frame, length, error)) return fail(Cause::line_down, "cannot send: " + error, false, timeout_ms);
  tell(TapEvent::Kind::sent, frame, static_cast<std::size_t>(length), unit, "");
  return receive(unit, request, kind, timeout_ms, late_ms, start, answer);
}

line::Discard Link::discard_sink() {
  return [this](const std::uint8_t* bytes, std::size_t length) {
    stats_.discarded += length;
    tell(TapEvent::Kind::discarded, bytes, length, -1, "");
  };
}

// TCP: input before a request can only be the rest of something that went
// wrong; a fresh connection leaves it behind. RTU: the line must have been
// quiet for t3.5 (a whole timeout after a failure that heard bytes; after a
// try that heard nothing, a whole timeout once bytes come); what arrives
// meanwhile is discarded and the wait begins again.
Cause Link::line_ready(int timeout_ms) {
  // What is thrown away may hold the late answers of silent tries.
  std::vector<std::uint8_t> thrown;
  const line::Discard discard = discard_sink();
  const line::Discard keep = [&thrown, &discard](const std::uint8_t* bytes, std::size_t length) {
    discard(bytes, length);
    keep_bounded(thrown, bytes, length);
  };
  if (tcp()) {
    const line::Quiet stale = line::discard_pending(*port_, keep);
    note_late_answers(thrown.data(), thrown.size());
    if (stale.result == line::Quiet::Result::interrupted)
      return fail(Cause::interrupted, "interrupted", true, timeout_ms);
    if (stale.result == line::Quiet::Result::quiet && stale.discarded == 0 && !stale_) return Cause::none;
    if (open()) return Cause::none;
    if (port_->interrupted()) return fail(Cause::interrupted, "interrupted", false, timeout_ms);
    return fail(Cause::line_down, last_error_, false, timeout_ms);
  }
  forget_silent(port_->now());
  const double gap = frame_gap_ms();
  double quiet = std::max(quiet_ms_, gap);
  // This request is alike to a try of its unit that heard nothing, and the
  // unit has been silent only that once (a request lost, a meter that took
  // too long): its answer could still come and not be told from this one's.
  // The line then waits until it no longer can, as after any failure. A unit
  // silent twice in a row is taken for absent: t3.5, and the answer of the
  // silent try, if it comes after all, is told apart as it comes.
  for (const Silent& s : silent_)
    if (s.unit == unit_ && silent_streak_[s.unit & 0xFF] < 2 && frames::same_answer_shape(s.request, *request_))
      quiet = std::max(quiet, ms_between(heard_, s.until));
  // The line just opened: another master may be talking, with pauses shorter
  // than a frame. A frame's time of quiet shows it is not.
  const double char_time = line::char_ms(settings_.baud, settings_.data_bits, settings_.parity, settings_.stop_bits);
  const bool first = listen_first_;
  if (first) quiet = std::max(quiet, modbus::max_rtu_adu_size * char_time);
  const double after_bytes = std::max(
      {quiet_after_bytes_ms_, gap, first ? quiet : 0.0, silent_.empty() ? 0.0 : static_cast<double>(timeout_ms)});
  const double longest = longest_exchange_chars * char_time;
  const Clock::time_point give_up =
      port_->now() + ms(3 * std::max(after_bytes, static_cast<double>(timeout_ms)) + longest);
  const line::Quiet q = line::wait_quiet(*port_, heard_, quiet, after_bytes, give_up, keep);
  note_late_answers(thrown.data(), thrown.size());
  listen_first_ = false;
  hear_other_master(thrown, first);
  heard_ = q.last_byte;
  // Bytes came that no request waited for: whoever was silent may be alive.
  if (q.discarded > 0) std::fill(std::begin(silent_streak_), std::end(silent_streak_), 0);
  forget_silent(port_->now());
  switch (q.result) {
    case line::Quiet::Result::quiet:
      quiet_ms_ = quiet_after_bytes_ms_ = gap;
      return Cause::none;
    case line::Quiet::Result::busy:
      return fail(Cause::busy,
                  "the line does not go quiet (" + std::to_string(q.discarded) +
                      " bytes discarded): another master on the line, or a device that keeps talking",
                  true, timeout_ms);
    case line::Quiet::Result::broken:
      return fail(Cause::line_down, q.error, false, timeout_ms);
    case line::Quiet::Result::interrupted:
      return fail(Cause::interrupted, "interrupted", true, timeout_ms);
  }
  return Cause::none;
}

// Past the deadline the link may listen on for `late_ms` (see listens_late):
// only a whole answer that passes every check changes the outcome then, to a
// late answer with the timeout that would have done; anything else ends the
// request as it stood at the deadline.
Cause Link::receive(int unit, const frames::Pdu& request, Kind kind, int timeout_ms, int late_ms,
                    Clock::time_point start, Answer& answer) {
  const Clock::time_point deadline = start + ms(timeout_ms);
  Clock::time_point until = deadline;
  const frames::Expect expect{framing(), transaction_, static_cast<std::uint8_t>(unit), &request};
  Reader reader;
  Aside aside;
  std::unique_ptr<Reader> at_deadline;  // what had come by the deadline, once listening on past it
  const auto as_at_deadline = [&]() {
    const std::size_t own = reader.own() - at_deadline->own();
    stats_.discarded += static_cast<std::uint64_t>(own);
    if (reader.length > at_deadline->length)
      tell(TapEvent::Kind::discarded, reader.bytes + at_deadline->length,
           static_cast<std::size_t>(reader.length - at_deadline->length), -1, "after the timeout");
    return timed_out(*at_deadline, aside.held, expect, timeout_ms);
  };
  std::string error;
  for (;;) {
    while (reader.length > 0) {
      const Cut cut = frames::cut_answer(framing(), reader.bytes, reader.length);
      if (cut.state == Cut::State::more) break;
      if (cut.state == Cut::State::whole && !tcp()) crc_passed_ = true;
      if (at_deadline && cut.state != Cut::State::whole) return as_at_deadline();
      if (cut.state == Cut::State::not_frame) return garbled(reader, deadline, timeout_ms);
      if (cut.state == Cut::State::not_modbus) return not_modbus(reader, timeout_ms);
      const double took = ms_between(start, port_->now());
      const frames::Verdict verdict = frames::check_answer(expect, reader.bytes, cut.size);
      if (put_aside(reader, cut.size, start, verdict, aside)) continue;
      const bool fits = verdict.fault == Fault::none || verdict.fault == Fault::exception;
      // The deadline holds by the link's own clock too: an answer that was
      // late is late even if this thread saw it only after the fact.
      if (took > timeout_ms && fits) return late_answer(reader, cut.size, took, timeout_ms);
      if (at_deadline) return as_at_deadline();
      if (took > timeout_ms) {
        tell(TapEvent::Kind::received, reader.bytes, static_cast<std::size_t>(cut.size), unit, "late");
        return fail(
            Cause::late,
            "answer complete only after " + ms_text(took) + ", past the " + std::to_string(timeout_ms) + " ms timeout",
            true, timeout_ms);
      }
      return taken(reader, cut.size, verdict, kind, unit, took, timeout_ms, answer);
    }
    if (reader.room() == 0) return at_deadline ? as_at_deadline() : garbled(reader, deadline, timeout_ms);
    const Clock::time_point now = port_->now();
    if (now >= deadline && !at_deadline) {
      if (aside.held || !listens_late(reader, expect, late_ms))
        return timed_out(reader, aside.held, expect, timeout_ms);
      at_deadline = std::make_unique<Reader>(reader);
      until = deadline + ms(late_ms);
    }
    if (at_deadline && now >= until) return as_at_deadline();
    if (port_->wait(until) == Port::Wait::interrupted) return fail(Cause::interrupted, "interrupted", true, timeout_ms);
    std::uint8_t chunk[512];
    const std::size_t most = std::min(sizeof chunk, static_cast<std::size_t>(reader.room()));
    const long n = port_->read(chunk, most, error);
    if (n < 0) return fail(Cause::line_down, error, reader.own() > 0, timeout_ms);
    if (n > 0) reader.take(chunk, static_cast<int>(n));
  }
}

// Whether a request that has heard no whole answer by its deadline listens on
// for a late one: when the meter is in the middle of an answer, or has not
// been silent before (a dead unit keeps costing one timeout a try). Scanning
// listens on never (late_ms 0): its tries' late answers are heard during the
// tries after them.
bool Link::listens_late(const Reader& reader, const frames::Expect& expect, int late_ms) const {
  if (late_ms <= 0) return false;
  if (reader.own() == 0) return reader.length == 0 && silent_streak_[unit_ & 0xFF] == 0;
  return frames::starts_like_answer(expect, reader.bytes, reader.length);
}

// A whole, checked answer after the deadline: the request failed, and the
// time it took says which timeout would have done.
Cause Link::late_answer(Reader& reader, int size, double took, int timeout_ms) {
  tell(TapEvent::Kind::received, reader.bytes, static_cast<std::size_t>(size), unit_, "late");
  reader.drop(size);
  if (reader.length > 0) {
    stats_.discarded += static_cast<std::uint64_t>(reader.length);
    tell(TapEvent::Kind::discarded, reader.bytes, static_cast<std::size_t>(reader.length), -1, "after the answer");
  }
  char seen[32];
  std::snprintf(seen, sizeof seen, "%.0f", took);
  return fail(Cause::late,
              std::string("answer ") + seen + " ms after the request: try --timeout " +
                  std::to_string(suggested_timeout_ms(took)),
              true, timeout_ms);
}

// Bytes heard before the first request, or requests among bytes thrown away
// before any request: another master on the line, which a failure then
// names instead of the line speed.
void Link::hear_other_master(const std::vector<std::uint8_t>& thrown, bool first) {
  if (thrown.empty()) return;
  const line::Talk talk = line::talk_in(thrown.data(), thrown.size());
  if (!first && talk.requests == 0) return;
  other_master_ = (talk.requests > 0 ? std::string("another master is talking on this line (")
                                     : std::string("the line was not quiet before the first request (")) +
                  line::talk_text(talk) + (first ? " before the first request)" : " between requests)");
}

// Thrown-away bytes that hold whole answers to silent tries: those tries'
// late answers.
void Link::note_late_answers(const std::uint8_t* bytes, std::size_t length) {
  const frames::Verdict none_of_ours{Fault::function, 0, 0};
  for (std::size_t at = 0; at < length && !silent_.empty();) {
    const Cut cut = frames::cut_answer(framing(), bytes + at, static_cast<int>(length - at));
    bool alike = false;
    Silent which;
    if (cut.state == Cut::State::whole &&
        late_answer_to_silent(bytes + at, cut.size, port_->now(), none_of_ours, alike, which)) {
      note_late(which);
      at += static_cast<std::size_t>(cut.size);
    } else {
      ++at;
    }
  }
}

void Link::note_late(const Silent& which) {
  constexpr std::size_t most = 256;
  if (late_answers_.size() < most) late_answers_.push_back({which.unit, ms_between(which.sent, port_->now())});
}

std::vector<LateAnswer> Link::take_late_answers() {
  std::vector<LateAnswer> taken;
  taken.swap(late_answers_);
  return taken;
}

// The tries' late answers are read off the line until none can come.
void Link::hear_out() {
  forget_silent(port_->now());
  if (silent_.empty() || !port_->is_open()) return;
  Clock::time_point until = port_->now();
  for (const Silent& s : silent_) until = std::max(until, s.until);
  std::vector<std::uint8_t> heard;
  std::string error;
  while (!silent_.empty() && port_->now() < until) {
    if (port_->wait(until) == Port::Wait::interrupted) break;
    std::uint8_t chunk[512];
    const long n = port_->read(chunk, sizeof chunk, error);
    if (n < 0) break;
    if (n == 0) continue;
    const std::size_t got = static_cast<std::size_t>(n);
    stats_.discarded += got;
    tell(TapEvent::Kind::discarded, chunk, got, -1, "after the scan's last tries");
    keep_bounded(heard, chunk, got);
    note_late_answers(heard.data(), heard.size());
    heard_ = port_->now();
  }
}

// A silent try's late answer, or a repeat of one, is put aside: counted as
// discarded, never this request's.
bool Link::put_aside(Reader& reader, int size, Clock::time_point sent, const frames::Verdict& own, Aside& aside) {
  bool alike = false;
  Silent which;
  const bool again = aside.repeats(reader.bytes, size);
  if (!again && !late_answer_to_silent(reader.bytes, size, sent, own, alike, which)) return false;
  if (!again && !alike) note_late(which);
  tell(TapEvent::Kind::discarded, reader.bytes, static_cast<std::size_t>(size), -1,
       again   ? "the late answer to a try before, again"
       : alike ? "the late answer to a try before, or this one's: what follows decides"
               : "the late answer to a try before");
  stats_.discarded += static_cast<std::uint64_t>(size);
  reader.attributed += static_cast<std::size_t>(size);
  if (!again) aside.keep(reader.bytes, size, alike);
  reader.drop(size);
  return true;
}

// The frame at the front is this request's answer; what follows it is not.
Cause Link::taken(Reader& reader, int size, const frames::Verdict& verdict, Kind kind, int unit, double took,
                  int timeout_ms, Answer& answer) {
  const bool fits = verdict.fault == Fault::none || verdict.fault == Fault::exception;
  tell(TapEvent::Kind::received, reader.bytes, static_cast<std::size_t>(size), unit,
       fits ? std::string() : frames::describe(verdict));
  std::memcpy(answer.frame, reader.bytes, static_cast<std::size_t>(size));
  answer.length = size;
  reader.drop(size);
  if (reader.length > 0) {
    // Bytes after the answer: thrown away; TCP takes a fresh connection for
    // the next request, RTU keeps t3.5 after them.
    stats_.discarded += static_cast<std::uint64_t>(reader.length);
    tell(TapEvent::Kind::discarded, reader.bytes, static_cast<std::size_t>(reader.length), -1, "after the answer");
    stale_ = tcp();
  }
  heard_ = port_->now();
  return judged(verdict, kind, unit, took, timeout_ms);
}

// A frame that may be the answer to a try that heard nothing, in a request
// sent while that answer might still come: such a frame is never this
// request's. (When the request went out is what the link knows for sure;
// when the frame came, only when this thread got to read it.) `alike`: it
// would also pass for this request's answer, and only what follows can tell.
bool Link::late_answer_to_silent(const std::uint8_t* frame, int size, Clock::time_point sent,
                                 const frames::Verdict& own, bool& alike, Silent& which) {
  for (auto it = silent_.begin(); it != silent_.end(); ++it) {
    // Over TCP the transaction tells a try's answer, however late, on the
    // connection it was asked on.
    if (!tcp() && sent > it->until) continue;
    const frames::Expect theirs{framing(), it->transaction, static_cast<std::uint8_t>(it->unit), &it->request};
    const frames::Verdict verdict = frames::check_answer(theirs, frame, size);
    if (verdict.fault != Fault::none && verdict.fault != Fault::exception) continue;
    alike = own.fault == Fault::none || own.fault == Fault::exception;
    which = *it;
    silent_.erase(it);
    return true;
  }
  return false;
}

void Link::forget_silent(Clock::time_point now) {
  if (tcp()) return;  // kept with the connection: see late_answer_to_silent
  silent_.erase(std::remove_if(silent_.begin(), silent_.end(), [now](const Silent& s) { return s.until < now; }),
                silent_.end());
}

// A whole answer in time, checked against its request.
Cause Link::judged(const frames::Verdict& verdict, Kind kind, int unit, double took, int timeout_ms) {
  switch (verdict.fault) {
    case Fault::none:
    case Fault::exception:
      break;
    default:
      return fail(Cause::mismatched, frames::describe(verdict) + mismatch_hint(verdict.fault), true, timeout_ms);
  }
  latency(took);
  // In step again; a unit that answered answers no earlier request now.
  quiet_ms_ = quiet_after_bytes_ms_ = frame_gap_ms();
  silent_.erase(std::remove_if(silent_.begin(), silent_.end(), [unit](const Silent& s) { return s.unit == unit; }),
                silent_.end());
  silent_streak_[unit & 0xFF] = 0;
  if (verdict.fault == Fault::none) {
    last_cause_ = Cause::none;
    return Cause::none;
  }
  last_exception_ = verdict.got;
  const std::string code = modbus::exception_text(verdict.got);
  if (modbus::gateway_reports_no_device(verdict.got))
    return say(Cause::no_device, "the gateway reports no device at unit " + std::to_string(unit) + " (" + code + ")");
  return say(Cause::exception,
             std::string("the meter refused the ") + (kind == Kind::write ? "write: " : "read: ") + code);
}

// The deadline came before a whole answer: which of the causes it was.
Cause Link::timed_out(Reader& reader, bool held, const frames::Expect& expect, int timeout_ms) {
  const std::string within = "within " + std::to_string(timeout_ms) + " ms";
  if (held)
    return fail(Cause::late,
                "the one answer " + within +
                    " may be the late answer to the try before; discarded (no second "
                    "answer came)",
                true, timeout_ms);
  if (reader.own() == 0)
    return fail(Cause::silent,
                "no answer " + within + ": " +
                    (tcp()       ? silent_hint_tcp
                     : rtu_tcp() ? silent_hint_rtu_tcp
                                 : silent_hint_rtu),
                false, timeout_ms);
  if (frames::starts_like_answer(expect, reader.bytes, reader.length)) {
    const Cut cut = frames::cut_answer(framing(), reader.bytes, reader.length);
    stats_.discarded += static_cast<std::uint64_t>(reader.length);
    tell(TapEvent::Kind::discarded, reader.bytes, static_cast<std::size_t>(reader.length), -1, "not complete");
    return fail(Cause::late,
                "answer not complete " + within + " (" + std::to_string(reader.length) + " of " +
                    std::to_string(cut.size) +
                    " bytes): a slow meter, or a line that drops bytes; try a longer "
                    "--timeout",
                true, timeout_ms);
  }
  if (tcp()) return not_modbus(reader, timeout_ms);
  return garbled(reader, port_->now(), timeout_ms);
}

// RTU bytes that make no frame: heard out until the line pauses (or the
// deadline), so that the count says what came.
Cause Link::garbled(Reader& reader, Clock::time_point deadline, int timeout_ms) {
  stats_.discarded += static_cast<std::uint64_t>(reader.length);
  tell(TapEvent::Kind::discarded, reader.bytes, static_cast<std::size_t>(reader.length), -1, "no valid frame");
  const double gap = frame_gap_ms();
  const Clock::time_point now = port_->now();
  const line::Quiet rest = line::wait_quiet(*port_, now, gap, gap, deadline > now ? deadline : now, discard_sink());
  if (rest.result == line::Quiet::Result::interrupted) return fail(Cause::interrupted, "interrupted", true, timeout_ms);
  const std::size_t bytes = reader.own() + rest.discarded;
  const line::Talk talk = line::talk_in(reader.bytes, static_cast<std::size_t>(reader.length));
  if (talk.requests > 0) other_master_ = "another master is talking on this line (" + line::talk_text(talk) + ")";
  // Line speed or parity only while no frame on this setting has passed its
  // CRC: a meter that answered once and then sent noise has neither wrong.
  const std::string hint = !other_master_.empty() ? other_master_
                           : crc_passed_          ? noise_hint
                           : rtu_tcp()            ? garbled_hint_rtu_tcp
                                                  : garbled_hint;
  return fail(Cause::garbled, std::to_string(bytes) + " bytes, no valid answer: " + hint, true, timeout_ms);
}

// TCP: a header no Modbus TCP peer sends, or bytes that start no answer.
Cause Link::not_modbus(Reader& reader, int timeout_ms) {
  std::string field;
  if (reader.length >= modbus::mbap_size) {
    const int protocol = modbus::be16(reader.bytes + modbus::mbap_protocol_at);
    const int length = modbus::be16(reader.bytes + modbus::mbap_length_at);
    field = protocol != 0 ? "answer with protocol id " + std::to_string(protocol) + ", not 0"
                          : "answer with length " + std::to_string(length) + ", which no Modbus frame has";
  } else {
    field = std::to_string(reader.length) + " bytes, no Modbus TCP header";
  }
  const std::string sent = sample_text(reader.bytes, reader.length);
  const std::string why = "the peer does not speak Modbus TCP" +
                          (sent.empty() ? std::string() : ": it sent \"" + sent + "\"") + " (" + field +
                          "); check the port (Modbus TCP is usually 502)";
  stats_.discarded += static_cast<std::uint64_t>(reader.length);
  tell(TapEvent::Kind::discarded, reader.bytes, static_cast<std::size_t>(reader.length), -1, "not Modbus TCP");
  return fail(Cause::not_modbus, why, true, timeout_ms);
}

// After anything but a checked answer the line is out of step: TCP leaves the
// connection behind; RTU, where bytes were heard, waits for a whole timeout
// of quiet before the next request, so that the rest is heard out and thrown
// away instead of being taken for that one's. After a try that heard nothing
// only t3.5 (but see line_ready for a request alike to it): the try's answer,
// should it still come, is known by its unit and shape, or by coming first. A
// line that failed is opened again at the next request.
Cause Link::fail(Cause cause, const std::string& why, bool heard, int timeout_ms) {
  say(cause, why);
  const Clock::time_point now = port_->now();
  heard_ = now;
  const double gap = frame_gap_ms();
  const double whole = std::max(static_cast<double>(timeout_ms), gap);
  // Its answer may still come within a timeout of the try's end, however
  // long the try listened: the next alike request waits for that.
  const bool keeps = cause == Cause::silent && (!tcp() || keep_on_silence_);
  if (keeps) {
    quiet_ms_ = gap;
    quiet_after_bytes_ms_ = whole;
    if (silent_.size() == silent_kept) silent_.erase(silent_.begin());
    // A scan's tries go to other units, whose answers its late one cannot be
    // taken for: it is looked out for a while longer.
    const int watch_ms = keep_on_silence_ ? 2 * timeout_ms : timeout_ms;
    silent_.push_back({unit_, *request_, transaction_, sent_, now + ms(watch_ms)});
  } else if (heard || cause == Cause::interrupted) {
    quiet_ms_ = quiet_after_bytes_ms_ = whole;
    silent_.clear();
    std::fill(std::begin(silent_streak_), std::end(silent_streak_), 0);
  } else {
    quiet_ms_ = gap;
    quiet_after_bytes_ms_ = whole;
  }
  if (cause == Cause::silent) {
    std::uint8_t& streak = silent_streak_[unit_ & 0xFF];
    if (streak < 255) ++streak;
  }
  if (cause == Cause::silent || cause == Cause::late) tell(TapEvent::Kind::timeout, nullptr, 0, unit_, why);
  // Over TCP a scan's silent try keeps the connection: its late answer, should
  // it come, carries the try's transaction.
  if ((tcp() && !keeps) || cause == Cause::line_down) close();
  return cause;
}

}  // namespace kvxlink
