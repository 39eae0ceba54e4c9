// SPDX-License-Identifier: Apache-2.0
// Pairs the frames heard on a line into exchanges: an answer follows a
// request to the same unit and function (an exception answer carries the
// function's high bit, a write's echo repeats its request); a request not
// answered within the timeout has no answer; a request to unit 0 is a
// broadcast, which expects none; a request to a unit and function that still
// waits makes the earlier one unanswered (a master's retry is an exchange of
// its own). Pure: frames in, exchanges out, in the order they are settled.
#pragma once

#include <vector>

#include "monitor/exchange.h"
#include "monitor/frame.h"
#include "monitor/micros.h"

namespace monitor {

class Pairer {
 public:
  explicit Pairer(Micros timeout_us);

  // The next frame, in line order; the exchanges it settles go to `out`.
  void frame(const Frame& frame, std::vector<Exchange>& out);
  // Requests whose answer would have had to start before `now_us`: no answer.
  void expire(Micros now_us, std::vector<Exchange>& out);
  // Requests still waiting: how many.
  std::size_t waiting() const { return waiting_.size(); }

 private:
  struct Waiting {
    Exchange exchange;
    Micros request_end_us = 0;
  };

  void bad_frame(const Frame& frame, std::vector<Exchange>& out);
  void exception(const Frame& frame, std::vector<Exchange>& out);
  void good_frame(const Frame& frame, std::vector<Exchange>& out);
  void open(const Frame& frame, std::vector<Exchange>& out);
  void settle(std::size_t at, const Frame& answer, Status status, std::vector<Exchange>& out, std::string detail = {});
  void unpaired(const Frame& frame, Status status, std::string detail, std::vector<Exchange>& out) const;
  // The request waiting for this unit and function, or waiting_.size().
  std::size_t find(int unit, int function) const;

  Micros timeout_us_;
  std::vector<Waiting> waiting_;  // in the order they were asked
};

}  // namespace monitor
