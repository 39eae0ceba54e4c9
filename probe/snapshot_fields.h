// SPDX-License-Identifier: Apache-2.0
// The CSV log's measurement columns: every member of the driver's snapshot
// under its stable id, in the driver's order (snapshot_keys.h), with its value
// as the driver's 801 text writes it.
#pragma once

#include <string>
#include <vector>

// "phase_a_voltage", ..., "update_time".
std::vector<std::string> snapshot_ids();

// The members' values in snapshot_ids()' order, each as the 801 text has it:
// a number's own digits (never read into a double and printed again, which
// could change them), a text member's characters without its quotes. Empty
// for a member the text lacks; all empty when the text is no JSON object.
std::vector<std::string> snapshot_fields(const std::string& text);
