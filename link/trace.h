// SPDX-License-Identifier: Apache-2.0
// --debug: what crossed the line, one line an event, as the tap sees it:
//   21:32:01.123456 tx unit 1: 01 03 15 81 00 40 51 F2
//   21:32:01.270931 rx unit 1: 01 03 80 ... (answer from unit 5, not 1)
// local time to the microsecond, the direction or event, the bytes in hex.
#pragma once

#include <cstdio>
#include <string>

#include "link/tap.h"

namespace kvxlink {

class Trace : public Tap {
 public:
  explicit Trace(std::FILE* out) : out_(out) {}
  void event(const TapEvent& event) override;

  // The line event() writes, without its newline.
  static std::string line(const TapEvent& event);

 private:
  std::FILE* out_;
};

}  // namespace kvxlink
