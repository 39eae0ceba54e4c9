// SPDX-License-Identifier: Apache-2.0
// What a replaying meter answers: one unit's exchanges out of a capture,
// grouped by request (function, address, count), each group played in the
// order it was recorded and from its start again after its last. Pure data,
// so the capture fuzzer reaches it without a socket.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "link/capture_reader.h"

class ReplayScript {
 public:
  struct Reply {
    kvxlink::capture::Exchange::Outcome outcome;
    const kvxlink::capture::Bytes* answer;  // the recorded PDU, when answered
    double delay_ms;
  };

  // The exchanges of `unit` (-1: of the one unit that answered anything).
  // False, with `error` saying why, when there is no such unit or several.
  bool take(const kvxlink::capture::Recording& recording, int unit, std::string& error);

  int unit() const { return unit_; }
  std::size_t exchanges() const { return exchanges_.size(); }

  // The next recorded outcome of this request; none when the capture holds
  // no such request of this unit.
  std::optional<Reply> next(std::uint8_t function, int address, int count);

  // "read 64 at 5505, read 8 at 5069": the requests it can answer.
  std::string requests() const;

 private:
  using Key = std::tuple<std::uint8_t, int, int>;
  struct Group {
    std::vector<std::size_t> exchanges;  // indices, in recorded order
    std::size_t next = 0;
  };

  int unit_ = -1;
  std::vector<kvxlink::capture::Exchange> exchanges_;
  std::map<Key, Group> groups_;
  std::vector<Key> order_;  // the groups in the order their first request came
};
