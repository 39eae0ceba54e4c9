// SPDX-License-Identifier: Apache-2.0
#include "probe/replay_meter.h"

#include <cstring>

#include "modbus/protocol.h"

using modbus::exception_bit;
using modbus::mbap_size;

// Plays a capture back as a Modbus TCP meter. load() must succeed before start(), since it fills
// the script from which handle() takes the unit and the replies. The server then passes each
// request to handle(), which looks up the recorded outcome and has answer() frame any PDU for the
// client. unanswered_ is written while serving and read by callers on other threads, so mutex_
// guards it.
bool ReplayMeter::load(std::string& error) {
  kvxlink::capture::Recording recording;
  const kvxlink::capture::Result read = kvxlink::capture::read_capture(options_.path, recording);
  // Carries the verdict: the reader's message, or what take() puts there; anything but empty fails
  // the load.
  std::string why = read.message;
  if (read.problem == kvxlink::capture::Problem::none) script_.take(recording, options_.unit, why);
  if (!why.empty()) {
    error = "--sim-replay " + options_.path + ": " + why;
    return false;
  }
  rtu_ = recording.rtu;
  return true;
}

bool ReplayMeter::start(std::string& error) {
  return server_.start(
      "replaying meter",
      [this](const std::uint8_t* request, int length, LoopbackServer::Client& client) {
        handle(request, length, client);
      },
      error);
}

std::string ReplayMeter::unanswered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unanswered_;
}

void ReplayMeter::handle(const std::uint8_t* request, int length, LoopbackServer::Client& client) {
  // Like a meter behind a gateway: requests for other units go unanswered.
  if (length <= mbap_size || request[modbus::mbap_unit_at] != script_.unit()) return;
  // The length test above leaves at least one byte here, so pdu[0] can be read below.
  const std::uint8_t* pdu = request + mbap_size;
  std::uint8_t function = 0;
  int address = 0;
  int count = 0;
  if (!kvxlink::capture::request_fields(pdu, static_cast<std::size_t>(length - mbap_size), function, address, count)) {
    // The exception bit marks a refusal: function 3 goes back as 0x83.
    const std::uint8_t refusal[] = {static_cast<std::uint8_t>(pdu[0] | exception_bit), modbus::illegal_function};
    answer(request, refusal, sizeof refusal, client);
    return;
  }
  const std::optional<ReplayScript::Reply> reply = script_.next(function, address, count);
  if (!reply) {
    {
      // The inner block releases the lock before the send; only the first such request is kept.
      std::lock_guard<std::mutex> lock(mutex_);
      if (unanswered_.empty()) unanswered_ = modbus::request_words(function, address, count);
    }
    const std::uint8_t refusal[] = {static_cast<std::uint8_t>(function | exception_bit), modbus::illegal_data_address};
    answer(request, refusal, sizeof refusal, client);
    return;
  }
  using Outcome = kvxlink::capture::Exchange::Outcome;
  switch (reply->outcome) {
    case Outcome::timeout:
      return;  // swallowed: the master times out
    case Outcome::hung_up:
      client.hang_up();
      return;
    case Outcome::answered:
      // When the pause returns false, the request ends without an answer.
      if (options_.timing && reply->delay_ms > 0.0 && !client.pause(reply->delay_ms)) return;
      answer(request, reply->answer->data(), reply->answer->size(), client);
      return;
  }
}

// The recorded PDU under the request's own transaction id and unit.
void ReplayMeter::answer(const std::uint8_t* request, const std::uint8_t* pdu, std::size_t length,
                         LoopbackServer::Client& client) {
  std::uint8_t frame[modbus::max_tcp_adu_size];
  // Keeps the copy below inside `frame`; for an empty PDU nothing is sent.
  if (length == 0 || length > modbus::max_pdu_size) return;
  std::memcpy(frame, request, modbus::mbap_length_at);  // transaction and protocol id
  // The length field counts the unit byte and the PDU: a 5-byte PDU gives 6.
  modbus::put_be16(frame + modbus::mbap_length_at, static_cast<unsigned>(length + 1));
  frame[modbus::mbap_unit_at] = request[modbus::mbap_unit_at];
  std::memcpy(frame + mbap_size, pdu, length);
  client.send(frame, mbap_size + length);
}
