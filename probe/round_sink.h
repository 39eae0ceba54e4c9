// SPDX-License-Identifier: Apache-2.0
// Where what a round produced goes: the screen, the JSON stream, the CSV log,
// the probe's log (the screen's events, logged_screen.h).
// A mode tells every output the same events (a round completed, a round
// failed, the run finished) and each keeps what it keeps. A new output is one
// more implementation, made from its option's row (options.h's Output); a
// new kind of event (a line monitor's exchange) is one more member here with
// an empty default, stamped like a round (RoundStamp), so that the outputs
// that do not keep it need no change.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <json/value.h>

#include "probe/exit_codes.h"

class Evidence;
struct RegisterRun;
namespace monitor {
struct Exchange;
}

// What a round reads: the driver's polling round, or registers read without
// the driver (--read).
enum class RoundKind { driver, registers };

// Which meter, which round and when it ended: the same clock reading on the
// round's line, its JSON object and its CSV row.
struct RoundStamp {
  RoundKind kind = RoundKind::driver;
  std::string time;       // iso_time
  std::size_t meter = 0;  // the meter's place on the line
  int unit = 0;
  std::string label;  // "slave 5" on RTU, "unit 5" on TCP
  long long round = 0;
};

// The driver's 801 text, asked of the device only by an output that keeps
// it, and only once a round.
struct SnapshotText {
  std::function<std::string()> read;
  const std::string& get() const {
    if (!done && read) text = read();
    done = true;
    return text;
  }

 private:
  mutable bool done = false;
  mutable std::string text;
};

struct RoundCompleted {
  RoundStamp at;
  std::string line;  // what a person reads about it
  // A driver's round: the driver's snapshot value in place (803; null when
  // refused) and its text.
  const Json::Value* snapshot = nullptr;
  SnapshotText snapshot_text;
  // --read: the registers read.
  const RegisterRun* registers = nullptr;
};

struct RoundFailed {
  RoundStamp at;
  std::string line;    // what a person reads about it
  std::string reason;  // why, as the link or the driver says it
  std::string cause;   // the same as a name (round_cause.h)
  // A stop cut it short: neither completed nor failed, so no record keeps it.
  bool stopped = false;
};

struct RunEnd {
  std::string stop;                 // what a stop interrupted; empty without one
  std::vector<std::string> report;  // the summary's lines
  Outcome outcome;                  // the exit code, and why when not 0
};

// One exchange the line monitor heard: a request and what became of it, or a
// frame no request was heard for. `time` is the request's start.
struct ExchangeHeard {
  std::string time;  // iso_time
  std::string line;  // what a person reads about it
  const monitor::Exchange* exchange = nullptr;
};

// What an output may need when it is made: which rounds it will see, where
// to say that a file it keeps could not be written, and whether the run
// hears exchanges (the monitor: --csv then keeps a row an exchange).
struct OutputPlace {
  RoundKind kind;
  Evidence& evidence;
  bool exchanges = false;
};

class RoundSink {
 public:
  virtual ~RoundSink() = default;
  virtual void completed(const RoundCompleted& round) = 0;
  virtual void failed(const RoundFailed& round) = 0;
  virtual void finished(const RunEnd& end) = 0;
  // Only the monitor hears exchanges; an output that keeps none ignores them.
  virtual void exchange(const ExchangeHeard&) {}
};
