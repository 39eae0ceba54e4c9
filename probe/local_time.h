// SPDX-License-Identifier: Apache-2.0
// The probe's local time as its lines, --json's "time" and the CSV carry it:
// ISO 8601 with milliseconds and the offset from UTC, so that a line read a
// week later, or on a desk in another time zone, still says when it was.
#pragma once

#include <chrono>
#include <string>

// "2026-12-18T19:58:58.123+01:00" (milliseconds truncated, not rounded).
std::string iso_time(std::chrono::system_clock::time_point when);
