// SPDX-License-Identifier: Apache-2.0
// What was heard on an RTU line that the link did not ask for: another
// master's requests (and its meters' answers), told by their CRC, so that a
// failure can say another master is talking instead of blaming the speed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvxlink::line {

struct Talk {
  std::size_t bytes = 0;
  int requests = 0;        // whole RTU requests, their CRC holding
  int answers = 0;         // whole RTU answers (reads of registers or bits, write echoes, exceptions)
  std::vector<int> units;  // the units the requests went to, in order, each once
};

// The whole RTU frames in `bytes`, looked for at every offset: a request
// where its length and CRC hold, else an answer; bytes between are noise.
Talk talk_in(const std::uint8_t* bytes, std::size_t length);

// "heard 325 bytes: 12 requests to units 5, 7 and 11 answers" (the frames
// only where there were any).
std::string talk_text(const Talk& talk);

}  // namespace kvxlink::line
