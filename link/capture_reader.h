// SPDX-License-Identifier: Apache-2.0
// Reading Modbus out of a capture: ours (--capture) or one made by tcpdump or
// Wireshark, pcap or pcapng (libpcap reads both), on Ethernet, Linux cooked
// (v1 and v2), BSD loopback or raw IP, Modbus/TCP on any port over IPv4 or
// IPv6; or our RTU captures (link type 147). What comes out is each request
// and what became of it, in the order the requests were made.
//
// Modbus/TCP: each connection's two byte streams are put together again from
// the TCP segments (retransmissions skipped, a gap starts the stream afresh),
// cut into Modbus/TCP frames, and each answer is paired with the request of
// its transaction id. The server is the end a connection was opened to (the
// lower port when the opening is not in the capture). A request still
// unanswered when its connection closes timed out, or, when the meter closed
// it, was hung up on; one still unanswered at the end of the capture is left
// out (the capture ended, not the meter).
//
// RTU: a frame with a good CRC that follows a request and answers it (same
// unit and function, the length its request implies) is its answer; an empty
// packet after a request marks a timeout; anything else that is not a
// request is noise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "link/capture_packets.h"

struct pcap;

namespace kvxlink::capture {

struct Exchange {
  enum class Outcome {
    answered,  // values, an echo or an exception: `answer` holds its PDU
    timeout,   // no answer came
    hung_up,   // the meter closed the connection instead of answering
  };
  int unit = 0;
  std::uint8_t function = 0;
  int address = 0;
  int count = 0;
  Outcome outcome = Outcome::timeout;
  Bytes answer;           // function code first, no framing
  double delay_ms = 0.0;  // from the request's last byte to the answer's
};

struct Recording {
  bool rtu = false;
  std::vector<Exchange> exchanges;  // in the order the requests were made
  std::size_t packets = 0;
};

enum class Problem {
  none,
  unreadable,  // not a capture, or it cannot be opened
  truncated,   // a packet is cut off, or the file is damaged after the header
  link_type,   // not a link type that carries Modbus here
  no_modbus,   // packets, but not one Modbus request
};

struct Result {
  Problem problem = Problem::none;
  std::string message;  // what is wrong, for a line that starts with the file's name
};

// The request's fields, for a PDU a client sends: read coils, discrete inputs,
// holding or input registers, write one coil or register, write several.
// False for anything else or a PDU of the wrong size.
bool request_fields(const std::uint8_t* pdu, std::size_t length, std::uint8_t& function, int& address, int& count);

Result read_capture(const std::string& path, Recording& out);
// From a capture libpcap has opened (the fuzzer's: a buffer through fmemopen).
Result read_capture(pcap* handle, Recording& out);

}  // namespace kvxlink::capture
