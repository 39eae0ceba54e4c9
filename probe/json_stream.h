// SPDX-License-Identifier: Apache-2.0
// --json: standard output as a stream of one JSON object a line, one a round,
// and nothing else. The process's standard output is taken over for it before
// anything is printed; descriptor 1 then points at standard error, so that the
// probe's own lines, the driver's console lines (written to the process's
// standard output) and libmodbus's debug dump go there instead.
#pragma once

#include <string>

class JsonStream {
 public:
  // Keeps standard output on a descriptor of its own and points descriptor 1
  // at standard error. Throws std::system_error when a descriptor cannot be
  // duplicated.
  static void take_stdout();

  // {"time": ..., "meter": 17, "round": 3, "status": "completed", "snapshot": {...}}
  // with `time` (local_time.h's) and `text` (the driver's 801 text) spliced
  // in as they are; or, failed, "reason" (`text`) and "cause" (`cause`)
  // instead of the snapshot. False when the stream cannot be written (its
  // reader went away).
  static bool round(const std::string& time, int meter, long long round, bool completed, const std::string& text,
                    const std::string& cause = {});

  // One object of another kind (--read's registers), `object` on one line
  // without its line feed. False as round().
  static bool object(const std::string& object);
};
