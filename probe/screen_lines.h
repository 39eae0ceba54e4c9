// SPDX-License-Identifier: Apache-2.0
// A line as a redrawn terminal screen shows it: a screen drawn over in place
// cannot let the terminal wrap a long line (the rows would no longer be
// where the next drawing puts them), so the probe wraps it itself, at
// blanks, within the terminal's width, and the cause and hint at a failure
// line's end stay in view. The date and offset of a leading time go (the
// screen is now; --json and --csv keep the full time).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// "2026-12-19T06:46:48.121+01:00 round 4 ..." as "06:46:48.121 round 4 ...";
// any other line as it is.
std::string short_time(const std::string& line);

// `line` (short_time()'d) in rows of at most `columns` terminal columns,
// broken at blanks, each row after the first indented by two; a word longer
// than a row is cut across rows.
std::vector<std::string> screen_lines(const std::string& line, std::size_t columns);
