// SPDX-License-Identifier: Apache-2.0
#include "monitor/pairer.h"

#include <algorithm>
#include <utility>

#include "modbus/protocol.h"

namespace monitor {
namespace {

// Where a request's fields are in its RTU frame.
constexpr std::size_t unit_at = 0;
constexpr std::size_t function_at = 1;
constexpr std::size_t address_at = 2;
constexpr std::size_t count_at = 4;
// The data of a multiple write starts right after its byte count.
constexpr std::size_t written_at = modbus::rtu_request_byte_count_at + 1;
// An exception frame carries its code where a request has its address.
constexpr std::size_t exception_code_at = 2;
constexpr std::size_t registers_at = modbus::rtu_answer_byte_count_at + 1;

// The XOR makes a mask of the other seven bits, so 0x83 becomes 3.
int without_exception_bit(std::uint8_t function) { return function & (0xFF ^ modbus::exception_bit); }

// What a CRC-good frame of a waiting request's unit and function is to it.
enum class Fit { answer, new_request, garbled };

// Judges by length alone whether a frame could be a request. It reads the function byte unchecked,
// so it is for CRC-good frames, which the framer cuts no shorter than 4 bytes.
bool request_shaped(const std::vector<std::uint8_t>& b) {
  const int function = b[function_at];
  const std::size_t size = b.size();
  if ((function & modbus::exception_bit) != 0) return false;
  if (modbus::is_read(function) || modbus::is_single_write(function))
    return size == static_cast<std::size_t>(modbus::rtu_request_size(function, 0));
  // The size test must come first: it keeps the byte count from being read past the end.
  if (modbus::is_multiple_write(function))
    return size > modbus::rtu_request_byte_count_at &&
           size == static_cast<std::size_t>(modbus::rtu_request_size(function, b[modbus::rtu_request_byte_count_at]));
  return true;  // a function without a known length: whatever silence cut
}

std::string length_words(std::size_t size, int due) {
  return std::to_string(size) + " bytes where " + std::to_string(due) + " were due";
}

// Judges a frame that find has matched to a waiting request by unit and function; `detail` is
// filled only for garbled. The answer is tried before a new request because both can have the same
// length: a read of 20 coils is asked in 8 bytes and answered in 8, with a byte count of 3.
Fit fit(const Exchange& request, const std::vector<std::uint8_t>& b, std::string& detail) {
  const int function = request.function;
  const std::size_t size = b.size();
  if (modbus::is_read(function)) {
    const int byte_count = modbus::read_byte_count(function, request.count);
    const int due = modbus::rtu_answer_size(function, byte_count);
    if (size == static_cast<std::size_t>(due) && b[modbus::rtu_answer_byte_count_at] == byte_count) return Fit::answer;
    if (request_shaped(b)) return Fit::new_request;
    const int said = b[modbus::rtu_answer_byte_count_at];
    detail = said != byte_count
                 ? "byte count " + std::to_string(said) + " where " + std::to_string(byte_count) + " was asked"
                 : length_words(size, due);
    return Fit::garbled;
  }
  if (modbus::is_single_write(function)) {
    // The echo equals the request byte for byte, so the same request heard twice is taken as
    // request and answer.
    if (b == request.request) return Fit::answer;
    detail = size == request.request.size() ? "the echo differs from the request"
                                            : length_words(size, static_cast<int>(request.request.size()));
    return Fit::garbled;
  }
  if (modbus::is_multiple_write(function)) {
    const int due = modbus::rtu_answer_size(function, 0);
    // An answer to a multiple write repeats address and count. The size is compared first, so both
    // fields are there when they are read.
    if (size == static_cast<std::size_t>(due) && modbus::be16(&b[address_at]) == request.address &&
        modbus::be16(&b[count_at]) == request.count)
      return Fit::answer;
    if (request_shaped(b)) return Fit::new_request;
    detail =
        size == static_cast<std::size_t>(due) ? "the answer names another address or count" : length_words(size, due);
    return Fit::garbled;
  }
  return Fit::answer;  // a function the monitor cannot judge: its unit answered it
}

Exchange from_request(const Frame& frame) {
  const std::vector<std::uint8_t>& b = frame.bytes;
  Exchange e;
  e.time_us = frame.start_us;
  e.has_request = true;
  e.unit = b[unit_at];
  e.function = b[function_at];
  if (b.size() >= address_at + 2) e.address = modbus::be16(&b[address_at]);
  // A function of unknown length can come in a frame of 4 bytes, which has none at this position;
  // the count then stays 0.
  if (b.size() >= count_at + 2) e.count = modbus::be16(&b[count_at]);
  if (e.function == modbus::fc_write_multiple_registers) {
    // The CRC is left out of the data: two registers make a frame of 13 bytes, so `end` is 11 and
    // the loop reads at 7 and 9.
    const std::size_t end = b.size() - modbus::crc_size;
    for (std::size_t at = written_at; at + 2 <= end; at += 2) e.written.push_back(modbus::be16(&b[at]));
  }
  e.paused = frame.paused;
  // Kept whole because fit compares a single write's echo with it.
  e.request = b;
  return e;
}

const char* fault_words(Fault fault) {
  switch (fault) {
    case Fault::crc:
      return "the CRC fails";
    case Fault::truncated:
      return "cut short";
    case Fault::noise:
    case Fault::none:
      break;
  }
  return "noise";
}

}  // namespace

Pairer::Pairer(Micros timeout_us) : timeout_us_(timeout_us) {}

void Pairer::frame(const Frame& frame, std::vector<Exchange>& out) {
  // Time moves to the frame's start, not its end: an answer that began within the timeout still
  // finds its request however long it takes, and one that began later does not.
  expire(frame.start_us, out);
  // Tested first because a bad frame may be a single byte, which has no function to look at.
  if (!frame.ok())
    bad_frame(frame, out);
  else if ((frame.bytes[function_at] & modbus::exception_bit) != 0)
    exception(frame, out);
  else
    good_frame(frame, out);
}

void Pairer::expire(Micros now_us, std::vector<Exchange>& out) {
  for (std::size_t i = 0; i < waiting_.size();) {
    // The limit itself is still in time: with a timeout of 1000000 us, a request that ended at
    // 5000 waits at 1005000 and is given up at 1005001.
    if (waiting_[i].request_end_us + timeout_us_ >= now_us) {
      ++i;
      continue;
    }
    out.push_back(std::move(waiting_[i].exchange));
    out.back().status = Status::no_answer;
    // The next request moves into slot i, so i is not advanced here.
    waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

// A frame broken on the way is the answer of the request it names by its
// first two bytes, if one waits; it is never decoded.
void Pairer::bad_frame(const Frame& frame, std::vector<Exchange>& out) {
  std::string detail = fault_words(frame.fault);
  if (frame.fault == Fault::truncated) detail += " at " + std::to_string(frame.bytes.size()) + " bytes";
  if (frame.bytes.size() > function_at) {
    // The exception bit is taken off so that a damaged exception also finds its request, which is
    // stored without that bit.
    const std::size_t at = find(frame.bytes[unit_at], without_exception_bit(frame.bytes[function_at]));
    if (at < waiting_.size()) {
      settle(at, frame, Status::crc_error, out, std::move(detail));
      return;
    }
  }
  unpaired(frame, Status::crc_error, std::move(detail), out);
}

void Pairer::exception(const Frame& frame, std::vector<Exchange>& out) {
  const int function = without_exception_bit(frame.bytes[function_at]);
  const std::size_t at = find(frame.bytes[unit_at], function);
  if (at < waiting_.size()) {
    // Set before settle, which moves the exchange out of the waiting list.
    waiting_[at].exchange.exception = frame.bytes[exception_code_at];
    settle(at, frame, Status::exception, out);
    return;
  }
  unpaired(frame, Status::exception, "an exception no request was heard for", out);
  // unpaired has just appended the exchange, so back() is the one that gets the code.
  out.back().exception = frame.bytes[exception_code_at];
}

// An RTU frame does not say whether it is a request or an answer. A waiting request of the same
// unit and function makes fit decide; without one, a frame shaped like a request opens an exchange
// and any other is reported as garbled.
void Pairer::good_frame(const Frame& frame, std::vector<Exchange>& out) {
  const std::size_t at = find(frame.bytes[unit_at], frame.bytes[function_at]);
  if (at == waiting_.size()) {
    if (request_shaped(frame.bytes))
      open(frame, out);
    else
      unpaired(frame, Status::garbled, "an answer no request was heard for", out);
    return;
  }
  std::string detail;
  switch (fit(waiting_[at].exchange, frame.bytes, detail)) {
    case Fit::answer:
      settle(at, frame, Status::answered, out);
      return;
    case Fit::garbled:
      settle(at, frame, Status::garbled, out, std::move(detail));
      return;
    case Fit::new_request:
      // The old request leaves the list before the new one enters, so no two requests of the same
      // unit and function wait together and find can stop at its first match.
      out.push_back(std::move(waiting_[at].exchange));
      out.back().status = Status::no_answer;
      out.back().detail = "asked again before an answer";
      waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(at));
      open(frame, out);
      return;
  }
}

void Pairer::open(const Frame& frame, std::vector<Exchange>& out) {
  Exchange request = from_request(frame);
  // A broadcast is complete at once and never waits, so it cannot run out as no_answer.
  if (request.unit == 0) {
    request.status = Status::broadcast;
    out.push_back(std::move(request));
    return;
  }
  // The timeout and the latency both count from the end of the request, so that time is stored
  // beside the exchange.
  waiting_.push_back(Waiting{std::move(request), frame.end_us});
}

// Closes the waiting request at `at`, which must be a valid index, with the frame that came back,
// good or bad. The end time is read before the erase, since the entry is gone after it.
void Pairer::settle(std::size_t at, const Frame& answer, Status status, std::vector<Exchange>& out,
                    std::string detail) {
  Exchange e = std::move(waiting_[at].exchange);
  e.has_latency = true;
  // Times worked out from late reads can overlap: a request end of 5000 and an answer start of
  // 4800 give 0, not -200.
  e.latency_us = std::max<Micros>(0, answer.start_us - waiting_[at].request_end_us);
  waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(at));
  e.status = status;
  e.paused = e.paused || answer.paused;
  e.answer = answer.bytes;
  e.detail = std::move(detail);
  // Status::answered comes only from fit, which has matched a read's size to its count, so the
  // loop stays inside the frame; registers start at bytes 3, 5, 7 and so on.
  if (status == Status::answered && modbus::is_register_read(e.function))
    for (int i = 0; i < e.count; ++i) e.registers.push_back(modbus::be16(&answer.bytes[registers_at + 2 * i]));
  out.push_back(std::move(e));
}

// Reports a frame without a request: has_request stays false and the bytes go under `answer`. The
// size checks are needed because noise may be one byte long, which leaves the function at 0.
void Pairer::unpaired(const Frame& frame, Status status, std::string detail, std::vector<Exchange>& out) const {
  Exchange e;
  e.time_us = frame.start_us;
  if (!frame.bytes.empty()) e.unit = frame.bytes[unit_at];
  if (frame.bytes.size() > function_at) e.function = without_exception_bit(frame.bytes[function_at]);
  e.status = status;
  e.paused = frame.paused;
  e.answer = frame.bytes;
  e.detail = std::move(detail);
  out.push_back(std::move(e));
}

std::size_t Pairer::find(int unit, int function) const {
  for (std::size_t i = 0; i < waiting_.size(); ++i)
    if (waiting_[i].exchange.unit == unit && waiting_[i].exchange.function == function) return i;
  // The list's size stands for not found; callers compare with it before they index.
  return waiting_.size();
}

}  // namespace monitor
