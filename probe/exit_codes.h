// SPDX-License-Identifier: Apache-2.0
// The probe's exit codes, listed by --help and docs/probe.md. Scripts of
// field engineers and the end-to-end tests key on them, so a code keeps its
// meaning once given out.
#pragma once

#include <string>

enum Exit : int {
  exit_ok = 0,
  exit_failure = 1,      // unexpected failure (the plug-in threw, out of memory)
  exit_usage = 2,        // bad command line
  exit_plugin = 3,       // qrm710.so cannot be loaded or gives no meter device
  exit_settings = 4,     // settings file unreadable or not JSON, or InitSetting refused it
  exit_unreachable = 5,  // the line cannot be opened: no such device, connection refused
  exit_no_rounds = 6,    // rounds were asked for and none completed
  exit_unconfirmed = 7,  // a write's status was not 1
  exit_simulator = 8,    // the simulated meter could not start
  exit_some_meters = 9,  // of several meters, some completed a round and some none
  exit_replay = 10,      // --sim-replay: the capture cannot be replayed, or holds no answer the driver needs
  exit_evidence = 11,    // an evidence file (--capture, --csv, --log) is refused, or cannot be created or written
  exit_no_traffic = 12,  // --monitor: the line carried no frame that passed its CRC
};

struct ExitMeaning {
  Exit code;
  const char* meaning;  // as --help lists it
};

constexpr ExitMeaning exit_meanings[] = {
    {exit_ok, "done"},
    {exit_failure, "unexpected failure"},
    {exit_usage, "bad arguments"},
    {exit_plugin, "plug-in cannot be loaded"},
    {exit_settings, "bad settings"},
    {exit_unreachable, "meter unreachable (line cannot be opened)"},
    {exit_no_rounds, "no round completed (--read: no registers)"},
    {exit_unconfirmed, "a write was not confirmed"},
    {exit_simulator, "simulated meter could not start"},
    {exit_some_meters, "some meters completed a round, some none"},
    {exit_replay, "the capture cannot be replayed"},
    {exit_evidence, "an evidence file (capture, CSV, log) refused or not written"},
    {exit_no_traffic, "--monitor: no frame on the line passed its CRC"},
};

// How a run ended: the exit code, and for a failure the line that says why.
struct Outcome {
  Exit code;
  std::string message;
};
