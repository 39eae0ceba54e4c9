// SPDX-License-Identifier: Apache-2.0
// One evaluation of a threshold rule, as the host gathers them for its batch
// check. The plug-in only counts, passes on and clears vectors of these, but it
// destroys the elements, so this declaration must match the host's.
#pragma once

#include <cstdint>
#include <string>

struct rule_value {
  std::int32_t rule_id = 0;
  std::int32_t signal_id = 0;
  std::string name;
  std::string expression;
  double value = 0.0;
  std::int32_t level = 0;
  std::string unit;
  std::string message;
  std::int64_t timestamp = 0;
  bool triggered = false;
};
