// SPDX-License-Identifier: Apache-2.0
// An exchange the line monitor heard, as the probe tells it: one line for a
// person, one JSON object for --json, one CSV row for --csv.
#pragma once

#include <string>
#include <vector>

#include "monitor/exchange.h"

// "slave 7 read holding registers, address 5505, count 64: answered, latency
// 12.3 ms" after `time`.
std::string exchange_line(const std::string& time, const monitor::Exchange& exchange);

// "answered", "exception 2, illegal data address", "no answer (...)", ...
std::string status_text(const monitor::Exchange& exchange);

// {"time": ..., "kind": "exchange", "unit": 7, "function": 3, "address": 5505,
// "count": 64, "status": "answered", "latency_ms": 12.3, ...} on one line.
std::string exchange_json(const std::string& time, const monitor::Exchange& exchange);

// --csv's columns for exchanges, and one row's fields in their order.
std::vector<std::string> exchange_columns();
std::vector<std::string> exchange_fields(const std::string& time, const monitor::Exchange& exchange);

// "12.3" (milliseconds, one decimal).
std::string latency_ms_text(monitor::Micros us);
