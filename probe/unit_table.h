// SPDX-License-Identifier: Apache-2.0
// The monitor's per-unit table as text: the screen redraws it, the summary
// ends with it.
#pragma once

#include <string>
#include <vector>

#include "monitor/unit_stats.h"

// A heading, then a line a unit; a last line for frames no request was heard
// for, when there were any.
std::vector<std::string> unit_table(const monitor::UnitStats& stats);
