// SPDX-License-Identifier: Apache-2.0
#include "link/capture_streams.h"

#include "modbus/protocol.h"

namespace kvxlink::capture {
namespace {

using modbus::exception_bit;
constexpr std::size_t mbap_size = modbus::mbap_size;

Exchange exchange_of(const Pending& request) {
  Exchange e;
  e.unit = request.unit;
  e.function = request.function;
  e.address = request.address;
  e.count = request.count;
  return e;
}

// The answer's length an RTU request implies, CRC included (not an exception's).
std::size_t rtu_answer_length(const Pending& request) {
  const int bytes = modbus::read_byte_count(request.function, request.count);
  return static_cast<std::size_t>(modbus::rtu_answer_size(request.function, bytes));
}

}  // namespace

bool request_fields(const std::uint8_t* pdu, std::size_t length, std::uint8_t& function, int& address, int& count) {
  if (length < 5) return false;
  function = pdu[0];
  address = be16(pdu + 1);
  // Function, address, then a count or a value; a multiple write's byte count
  // and values after.
  if (modbus::is_read(function) || modbus::is_single_write(function)) {
    count = modbus::is_read(function) ? be16(pdu + 3) : 1;
    return length == 5;
  }
  if (modbus::is_multiple_write(function)) {
    count = be16(pdu + 3);
    return length >= 6 && length == 6u + pdu[5];
  }
  return false;
}

void TcpSessions::segment(const TcpSegment& s) {
  const Endpoint source{s.source, s.source_port};
  const Endpoint destination{s.destination, s.destination_port};
  const bool source_low = source < destination;
  const auto key = source_low ? std::make_pair(source, destination) : std::make_pair(destination, source);
  Flow& flow = flows_[key];
  flow.low = key.first;
  flow.high = key.second;
  const int from = source_low ? 0 : 1;
  // The end a connection is opened to is the server.
  if ((s.flags & tcp_syn) != 0) flow.server = (s.flags & tcp_ack) != 0 ? from : 1 - from;
  if (flow.server < 0) flow.server = flow.low.second <= flow.high.second ? 0 : 1;
  take(flow, from, s);
  if ((s.flags & (tcp_fin | tcp_rst)) != 0) close(flow, from);
}

// The stream from one end: bytes in sequence order, each once.
void TcpSessions::take(Flow& flow, int from, const TcpSegment& s) {
  Stream& stream = flow.streams[from];
  if ((s.flags & tcp_syn) != 0) {
    stream = Stream{};
    stream.synced = true;
    stream.next = s.seq + 1;
    return;
  }
  if (s.length == 0) return;
  if (!stream.synced) {
    stream.synced = true;
    stream.next = s.seq;
  }
  const std::int32_t ahead = static_cast<std::int32_t>(s.seq - stream.next);
  std::size_t skip = 0;
  if (ahead > 0) {
    // A gap: what was before it is lost, the stream starts again here.
    stream.buffer.clear();
  } else if (ahead < 0) {
    skip = static_cast<std::size_t>(-static_cast<std::int64_t>(ahead));
    if (skip >= s.length) return;  // all of it seen before
  }
  stream.buffer.insert(stream.buffer.end(), s.payload + skip, s.payload + s.length);
  stream.next = s.seq + static_cast<std::uint32_t>(s.length);
  frames(flow, from, s.time);
}

// Modbus/TCP frames off the front of a stream. Where the bytes are no
// Modbus/TCP header (noise, another protocol) the frame is looked for one
// byte further on: a false start still has to match a request to count.
void TcpSessions::frames(Flow& flow, int from, double time) {
  Bytes& buffer = flow.streams[from].buffer;
  std::size_t at = 0;
  while (buffer.size() - at >= mbap_size) {
    const std::uint8_t* header = buffer.data() + at;
    const int length = be16(header + modbus::mbap_length_at);
    if (be16(header + modbus::mbap_protocol_at) != 0 || length < modbus::min_mbap_length ||
        length > modbus::max_mbap_length) {
      ++at;
      continue;
    }
    const std::size_t size = static_cast<std::size_t>(modbus::tcp_frame_size(length));
    if (buffer.size() - at < size) break;
    frame(flow, from, header, size, time);
    at += size;
  }
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
}

void TcpSessions::frame(Flow& flow, int from, const std::uint8_t* bytes, std::size_t length, double time) {
  const std::uint16_t transaction = be16(bytes + modbus::mbap_transaction_at);
  const int unit = bytes[modbus::mbap_unit_at];
  const std::uint8_t* pdu = bytes + mbap_size;
  const std::size_t pdu_length = length - mbap_size;
  if (from != flow.server) {
    Pending request;
    if (!request_fields(pdu, pdu_length, request.function, request.address, request.count)) return;
    request.order = requests_++;
    request.unit = unit;
    request.time = time;
    flow.pending[transaction] = request;
    return;
  }
  const auto found = flow.pending.find(transaction);
  if (found == flow.pending.end()) return;
  const Pending& request = found->second;
  if (unit != request.unit || (pdu[0] & ~exception_bit) != request.function) return;
  Numbered answered{request.order, exchange_of(request)};
  answered.exchange.outcome = Exchange::Outcome::answered;
  answered.exchange.answer.assign(pdu, pdu + pdu_length);
  answered.exchange.delay_ms = (time - request.time) * 1000.0;
  out_.push_back(std::move(answered));
  flow.pending.erase(found);
}

// What the connection left unanswered got no answer; the streams start anew
// (a new connection may reuse the ports).
void TcpSessions::close(Flow& flow, int closer) {
  for (const auto& [transaction, request] : flow.pending) {
    Numbered lost{request.order, exchange_of(request)};
    lost.exchange.outcome = closer == flow.server ? Exchange::Outcome::hung_up : Exchange::Outcome::timeout;
    out_.push_back(std::move(lost));
  }
  flow.pending.clear();
  flow.streams[0] = Stream{};
  flow.streams[1] = Stream{};
}

bool RtuFrames::answers(const std::uint8_t* bytes, std::size_t length) const {
  if (!pending_ || bytes[0] != pending_->unit) return false;
  if (bytes[1] == (pending_->function | exception_bit)) return length == modbus::rtu_exception_size;
  if (bytes[1] != pending_->function || length != rtu_answer_length(*pending_)) return false;
  // A read's byte count must be that of its request.
  return !modbus::is_read(pending_->function) ||
         bytes[modbus::rtu_answer_byte_count_at] == length - modbus::rtu_answer_size(pending_->function, 0);
}

void RtuFrames::packet(const std::uint8_t* bytes, std::size_t length, double time) {
  if (length == 0) {
    if (pending_) out_.push_back({pending_->order, exchange_of(*pending_)});
    pending_.reset();
    return;
  }
  if (length < 4 || !modbus::crc_holds(bytes, length)) return;  // noise
  if (answers(bytes, length)) {
    Numbered answered{pending_->order, exchange_of(*pending_)};
    answered.exchange.outcome = Exchange::Outcome::answered;
    answered.exchange.answer.assign(bytes + 1, bytes + length - 2);
    answered.exchange.delay_ms = (time - pending_->time) * 1000.0;
    out_.push_back(std::move(answered));
    pending_.reset();
    return;
  }
  Pending request;
  if (!request_fields(bytes + 1, length - 3, request.function, request.address, request.count)) return;
  request.order = requests_++;
  request.unit = bytes[0];
  request.time = time;
  pending_ = request;
}

}  // namespace kvxlink::capture
