// SPDX-License-Identifier: Apache-2.0
// A read device identification answer as the identification tests' devices
// send it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace identification_page {

using Bytes = std::vector<std::uint8_t>;
using Objects = std::vector<std::pair<int, std::string>>;

constexpr int none = -1;  // no more follows

// The answer's PDU: more follows from `next`, unless it is `none`.
inline Bytes page(int category, int conformity, int next, const Objects& objects) {
  Bytes pdu{0x2B,
            0x0E,
            static_cast<std::uint8_t>(category),
            static_cast<std::uint8_t>(conformity),
            static_cast<std::uint8_t>(next != none ? 0xFF : 0),
            static_cast<std::uint8_t>(next != none ? next : 0),
            static_cast<std::uint8_t>(objects.size())};
  for (const auto& [id, text] : objects) {
    pdu.push_back(static_cast<std::uint8_t>(id));
    pdu.push_back(static_cast<std::uint8_t>(text.size()));
    pdu.insert(pdu.end(), text.begin(), text.end());
  }
  return pdu;
}

}  // namespace identification_page
