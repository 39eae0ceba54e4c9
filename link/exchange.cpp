// One request and its answer, kept in step with the line: nothing is sent
// into a line that is still talking, nothing stale is taken for an answer, and
// nothing of an answer reaches a device before it matched its request.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <modbus/modbus.h>

#include "link/kvxlink.h"

namespace kvxlink {
namespace {

using frames::Framing;
using line::Clock;

// A request and its answer, at most, on the line: what waiting for quiet must
// allow for besides the quiet itself before it calls the line busy.
constexpr int longest_exchange_chars = 2 * 256;

Clock::duration ms(double value) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(value));
}

std::string exception_text(int code) {
  std::string text = "exception " + std::to_string(code);
  const int error = MODBUS_ENOBASE + code;
  if (code >= 1 && code <= MODBUS_EXCEPTION_GATEWAY_TARGET) text += std::string(" (") + modbus_strerror(error) + ")";
  return text;
}

void dump(const std::uint8_t* bytes, int length) {
  for (int i = 0; i < length; ++i) std::printf("[%.2X]", bytes[i]);
  std::printf("\n");
}

}  // namespace

Link::Outcome Link::exchange(const std::string& what, int unit, const frames::Pdu& request, int timeout_ms,
                             Answer& answer) {
  what_ = what;
  if (!ensure_open()) return Outcome::line_error;  // last_error() says why the line did not open
  Outcome failure = Outcome::line_error;
  if (!line_ready(timeout_ms, failure)) return failure;
  modbus_set_response_timeout(ctx_, static_cast<std::uint32_t>(timeout_ms / 1000),
                              static_cast<std::uint32_t>((timeout_ms % 1000) * 1000));
  const Clock::time_point sent = Clock::now();
  if (!send(unit, request)) return fail(Outcome::line_error, std::strerror(errno), timeout_ms);
  return receive(unit, request, timeout_ms, sent, answer);
}

// TCP: input before a request can only be the rest of something that went
// wrong; a fresh connection leaves it behind. RTU: the line must have been
// quiet for t3.5 (a whole timeout after a failure); what arrives meanwhile is
// discarded and the wait begins again.
bool Link::line_ready(int timeout_ms, Outcome& failure) {
  const int fd = modbus_get_socket(ctx_);
  if (settings_.transport == Settings::Transport::tcp) {
    const line::Quiet stale = line::discard_pending(fd, true);
    stats_.discarded += stale.discarded;
    if (stale.result == line::Quiet::Result::quiet && stale.discarded == 0) return true;
    if (open()) return true;
    failure = Outcome::line_error;
    return false;
  }
  const double longest = longest_exchange_chars *
                         line::char_ms(settings_.baud, settings_.data_bits, settings_.parity, settings_.stop_bits);
  const double quiet = quiet_ms_ > frame_gap_ms() ? quiet_ms_ : frame_gap_ms();
  const Clock::time_point give_up = Clock::now() + ms(3 * (quiet > timeout_ms ? quiet : timeout_ms) + longest);
  const line::Quiet q = line::wait_quiet(fd, heard_, quiet, give_up, false);
  stats_.discarded += q.discarded;
  heard_ = q.last_byte;
  switch (q.result) {
    case line::Quiet::Result::quiet:
      quiet_ms_ = frame_gap_ms();
      return true;
    case line::Quiet::Result::busy:
      failure = fail(Outcome::busy, "the line does not go quiet (" + std::to_string(q.discarded) + " bytes discarded)",
                     timeout_ms);
      return false;
    case line::Quiet::Result::broken:
      failure = fail(Outcome::line_error, std::strerror(q.error), timeout_ms);
      return false;
  }
  return false;
}

bool Link::send(int unit, const frames::Pdu& request) {
  if (settings_.transport == Settings::Transport::tcp) {
    // libmodbus sends raw requests under transaction id 0, which would leave
    // nothing to tell one answer from another: the link frames them itself.
    std::uint8_t frame[frames::max_adu_size];
    const int length = frames::tcp_frame(++transaction_, static_cast<std::uint8_t>(unit), request, frame);
    if (settings_.debug) dump(frame, length);
    return line::send_all(modbus_get_socket(ctx_), frame, length);
  }
  // The slave id filters what libmodbus takes as an RTU answer.
  modbus_set_slave(ctx_, unit);
  std::uint8_t raw[1 + frames::max_pdu_size];
  raw[0] = static_cast<std::uint8_t>(unit);
  std::memcpy(raw + 1, request.bytes, static_cast<std::size_t>(request.length));
  return modbus_send_raw_request(ctx_, raw, request.length + 1) >= 0;
}

Link::Outcome Link::receive(int unit, const frames::Pdu& request, int timeout_ms, Clock::time_point sent,
                            Answer& answer) {
  const int rc = modbus_receive_confirmation(ctx_, answer.frame);
  const int error = errno;
  const Clock::time_point end = Clock::now();
  heard_ = end;
  if (rc < 0 && error == ETIMEDOUT)
    return fail(Outcome::timeout, "no answer within " + std::to_string(timeout_ms) + " ms", timeout_ms);
  if (rc < 0 && (error == EMBBADCRC || error == EMBBADDATA || error == EMBBADEXC || error == EMBBADSLAVE))
    return fail(Outcome::rejected, modbus_strerror(error), timeout_ms);
  if (rc < 0) return fail(Outcome::line_error, modbus_strerror(error), timeout_ms);
  const double took = std::chrono::duration<double, std::milli>(end - sent).count();
  // The deadline holds by the link's own clock too: an answer that was late
  // is late even if the thread saw it only after the fact.
  if (took > timeout_ms)
    return fail(Outcome::timeout, "answer not complete within " + std::to_string(timeout_ms) + " ms", timeout_ms);

  const bool tcp = settings_.transport == Settings::Transport::tcp;
  frames::Verdict verdict;
  if (!tcp && rc == 0) {
    // libmodbus received the frame but ignored it: another slave's.
    verdict = {frames::Fault::unit, answer.frame[0], unit};
  } else {
    const frames::Expect expect{tcp ? Framing::tcp : Framing::rtu, transaction_, static_cast<std::uint8_t>(unit),
                                &request};
    verdict = frames::check_answer(expect, answer.frame, rc);
  }
  if (verdict.fault == frames::Fault::exception) {
    latency(took);
    ++stats_.exceptions;
    last_error_ = what_ + ": " + exception_text(verdict.got);
    quiet_ms_ = frame_gap_ms();
    return Outcome::exception;
  }
  if (verdict.fault != frames::Fault::none) return fail(Outcome::rejected, frames::describe(verdict), timeout_ms);
  latency(took);
  quiet_ms_ = frame_gap_ms();
  answer.length = rc;
  return Outcome::answered;
}

// After anything but a checked answer the line is out of step: TCP leaves the
// connection behind, RTU waits for a whole timeout of quiet before the next
// request, so that a late answer is discarded and not taken for that one's.
// A line that failed is opened again at the next request.
Link::Outcome Link::fail(Outcome outcome, const std::string& why, int timeout_ms) {
  last_error_ = what_ + ": " + why;
  if (outcome == Outcome::timeout) ++stats_.timeouts;
  if (outcome == Outcome::rejected) ++stats_.rejected;
  heard_ = Clock::now();
  quiet_ms_ = timeout_ms > frame_gap_ms() ? timeout_ms : frame_gap_ms();
  if (settings_.transport == Settings::Transport::tcp || outcome == Outcome::line_error) close();
  return outcome;
}

}  // namespace kvxlink
