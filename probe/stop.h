// SPDX-License-Identifier: Apache-2.0
// SIGINT and SIGTERM as the probe hears them: a flag its loops test between
// steps, and a descriptor that becomes readable at the signal, so that a wait
// (the interval between rounds, the link's waits on the line) can wake on it
// at once instead of running out its time.
#pragma once

#include <chrono>
#include <functional>
#include <string>

// Handlers for SIGINT and SIGTERM (each once: a second of the same signal
// ends the probe at once), and SIGPIPE and SIGXFSZ ignored. Throws
// std::system_error when the descriptor cannot be made.
void install_stop_handlers();

bool stop_requested();
// The probe stops itself as at a signal: its --json reader went away.
void stop_for_closed_output();
// "SIGINT" or "SIGTERM"; empty before a stop.
const char* stop_signal_name();
// What stopped the probe, to start the line that says so: "interrupted by
// SIGINT", "stopped (standard output closed)".
std::string stop_cause();
// Readable from the moment a stop is requested (never read empty: it stays
// readable). -1 before install_stop_handlers().
int stop_fd();

// True once the stop came from the --json reader going away, not a signal.
bool output_closed();

// Sleeps until `when`; false when a stop came first.
bool sleep_unless_stopped(std::chrono::steady_clock::time_point when);
// The wait under it: sleeps until `when` unless `fd` is or becomes readable
// (then false at once). fd -1: a plain sleep.
bool sleep_unless_readable(int fd, std::chrono::steady_clock::time_point when);

// Runs `start` with SIGINT and SIGTERM blocked in this thread, so that a
// thread it starts inherits the mask and leaves the stop signals to this one.
bool with_stop_signals_blocked(const std::function<bool()>& start);
