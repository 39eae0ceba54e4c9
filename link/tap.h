// SPDX-License-Identifier: Apache-2.0
// What crossed the line, as the link saw it, for whoever keeps or shows it:
// a capture file, the --debug trace. The link tells its tap of every frame it
// sends or receives, of bytes it heard that made no frame, and of what
// happened on the line without bytes (a connection opened or lost, a request
// that timed out). A tap must not throw and must not call back into the link.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kvxlink {

struct TapEvent {
  enum class Kind {
    opened,     // the line was opened or connected: endpoints below
    closed,     // the line was closed or lost; `text` says why
    sent,       // a whole request frame, as written to the line
    received,   // a whole answer frame, as read (checked or not: `text` says what was wrong, empty when nothing)
    discarded,  // bytes heard that made no frame, or that no request waited for
    timeout,    // a request got no (complete) answer in time; `text` says which
  };
  Kind kind = Kind::sent;
  // Wall-clock time of the event (of the last byte, for bytes).
  std::chrono::system_clock::time_point when;
  const std::uint8_t* bytes = nullptr;  // valid during the call only
  std::size_t length = 0;
  int unit = -1;  // the unit id the request went to, when there is one
  std::string text;

  // opened, Modbus TCP: both ends as IPv4 addresses in host byte order, and
  // ports (the probe's end is the local one). Zero on RTU.
  std::uint32_t local_address = 0;
  std::uint16_t local_port = 0;
  std::uint32_t remote_address = 0;
  std::uint16_t remote_port = 0;
  bool rtu = false;
};

class Tap {
 public:
  virtual ~Tap() = default;
  virtual void event(const TapEvent& event) = 0;
};

}  // namespace kvxlink
