// SPDX-License-Identifier: Apache-2.0
#include "tests/monitor/describe.h"

namespace line_script {

std::string describe(const monitor::Exchange& e) {
  // Address and count are read only when a request was heard; otherwise "?" takes the lead and
  // both are left out.
  std::string words = e.has_request ? std::to_string(e.unit) + " " + std::to_string(e.function) + " " +
                                          std::to_string(e.address) + " " + std::to_string(e.count)
                                    : "? " + std::to_string(e.unit) + " " + std::to_string(e.function);
  words += std::string(" ") + monitor::status_name(e.status);
  // The code follows the status directly and "paused" comes last, so an exception 2 with a pause
  // ends in "exception 2 paused".
  if (e.status == monitor::Status::exception) words += " " + std::to_string(e.exception);
  if (e.paused) words += " paused";
  return words;
}

std::vector<std::string> describe(const std::vector<monitor::Exchange>& exchanges) {
  std::vector<std::string> all;
  // Overload resolution picks the single-exchange version here; order is kept, and no exchanges
  // give an empty list.
  for (const monitor::Exchange& e : exchanges) all.push_back(describe(e));
  return all;
}

std::string faults(const std::vector<monitor::Frame>& frames) {
  std::string letters;
  for (const monitor::Frame& f : frames) {
    // There is no default: a fault without a case would add no letter, and later letters would no
    // longer match their frames' positions.
    switch (f.fault) {
      case monitor::Fault::none:
        letters += 'G';
        break;
      case monitor::Fault::crc:
        letters += 'C';
        break;
      case monitor::Fault::truncated:
        letters += 'T';
        break;
      case monitor::Fault::noise:
        letters += 'N';
        break;
    }
  }
  return letters;
}

}  // namespace line_script
