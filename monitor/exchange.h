// SPDX-License-Identifier: Apache-2.0
// One exchange heard on the line: a master's request and what became of it,
// or a frame that belongs to no request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "monitor/micros.h"

namespace monitor {

enum class Status {
  answered,   // the answer fits the request
  exception,  // the unit answered with an exception (`exception` holds its code)
  no_answer,  // nothing within the timeout, or the master asked again first
  crc_error,  // what came back failed its CRC or was cut short; or bytes that form no frame
  garbled,    // a CRC-good answer that does not fit the request, or one no request was heard for
  broadcast,  // a request to unit 0, which no unit answers
};

// "answered", "exception", "no_answer", "crc_error", "garbled", "broadcast".
const char* status_name(Status status);

struct Exchange {
  Micros time_us = 0;  // the request's start on the line (the frame's, without a request)
  bool has_request = false;
  int unit = 0;
  int function = 0;  // without the exception bit
  int address = 0;
  int count = 0;  // registers or bits; for a single write, the value written
  Status status = Status::no_answer;
  int exception = 0;  // its code, for Status::exception
  // From the end of the request to the start of the answer, when one came.
  bool has_latency = false;
  Micros latency_us = 0;
  // A frame of it paused longer than t1.5 between two of its bytes.
  bool paused = false;
  // The answer's registers, for an answered read of registers.
  std::vector<std::uint16_t> registers;
  // The registers a write of a run carried.
  std::vector<std::uint16_t> written;
  std::vector<std::uint8_t> request;  // the frame's bytes, as heard
  std::vector<std::uint8_t> answer;   // what came back, good or bad
  // Why it is a CRC error or garbled, in a few words.
  std::string detail;
};

}  // namespace monitor
