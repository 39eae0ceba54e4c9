// SPDX-License-Identifier: Apache-2.0
#include "probe/polling_mode.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "meter/qrm710_codes.h"
#include "probe/device_calls.h"
#include "probe/local_time.h"
#include "probe/meter_writes.h"
#include "probe/screen_sink.h"
#include "probe/snapshot_keys.h"
#include "probe/stop.h"
#include "probe/views.h"

namespace {

std::string updated(const Json::Value* snapshot) {
  if (snapshot == nullptr || !snapshot->isObject() || !(*snapshot)[update_time_key].isString()) return "?";
  return (*snapshot)[update_time_key].asString();
}

// "0.4 s", "12 s", "3 min 5 s": how long ago, as a field engineer reads it.
std::string age_text(std::chrono::steady_clock::duration age) {
  const double seconds = std::chrono::duration<double>(age).count();
  char text[48];
  if (seconds < 10)
    std::snprintf(text, sizeof text, "%.1f s", seconds);
  else if (seconds < 600)
    std::snprintf(text, sizeof text, "%.0f s", seconds);
  else
    std::snprintf(text, sizeof text, "%.0f min", seconds / 60);
  return text;
}

std::unique_ptr<RoundSink> screen(Session& s, std::size_t meters) {
  return std::make_unique<ScreenSink>(s.display, meters, s.options.view, !s.options.json);
}

}  // namespace

// The CSV log is opened once the devices took their settings, before the
// line: a file that cannot take the rows ends the run before anything is
// polled.
PollingMode::PollingMode(Session& session)
    : s_(session),
      line_(session),
      sinks_(screen(session, line_.meters().size()), session.options, {RoundKind::driver, session.evidence}) {
  progress_.writes = s_.options.writes.size() * line_.meters().size();
  progress_.rounds = s_.options.rounds;
  progress_.meters = line_.meters().size();
}

Outcome PollingMode::run() {
  line_.open();
  const std::size_t unconfirmed = MeterWrites(s_, line_).run(progress_, interrupted_);
  if (!s_.options.no_poll && !interrupted_ && may_go_on()) poll_rounds();
  RunEnd end{interrupted_ ? interruption_text(stop_cause(), progress_) : "", report(), outcome(unconfirmed)};
  sinks_.finished(end);
  return end.outcome;
}

Outcome PollingMode::outcome(std::size_t unconfirmed) {
  if (!s_.source.answered()) return {exit_replay, s_.source.failure()};
  if (!s_.evidence.written()) return {exit_evidence, s_.evidence.failure()};
  return decide(line_.meters(), progress_.polling, unconfirmed, progress_.writes);
}

// A stop ends the rounds at once, between two meters or in the wait for the
// next round.
void PollingMode::poll_rounds() {
  const Options& o = s_.options;
  const std::size_t meters = line_.meters().size();
  progress_.polling = true;
  s_.display.note(units_note);
  const auto period = std::chrono::milliseconds(o.interval_ms);
  auto next = std::chrono::steady_clock::now();
  for (long long round = 1; o.rounds == 0 || round <= o.rounds; ++round) {
    if (round > 1) {
      next = std::max(next + period, std::chrono::steady_clock::now());
      if (!sleep_unless_stopped(next)) break;
    }
    progress_.round = round;
    std::size_t polled = 0;
    while (polled < meters && !stop_requested() && may_go_on() && (poll(polled, round) || !progress_.cut_short))
      ++polled;
    // The meter a stop cut short, or the next one.
    progress_.at = polled < meters ? line_.meters()[polled].label : "";
    if (polled == meters) progress_.rounds_done = round;
    if (stop_requested() || !may_go_on()) break;
  }
  // The rounds asked for all ran: a stop that comes now interrupts nothing.
  interrupted_ = stop_requested() && (o.rounds == 0 || progress_.rounds_done < o.rounds);
}

// The run ends, with the line that says why, once the replaying meter met a
// request its capture does not answer, or an evidence file could not be
// written.
bool PollingMode::may_go_on() { return s_.source.answered() && s_.evidence.written(); }

bool PollingMode::poll(std::size_t index, long long round) {
  Meter& meter = line_.meters()[index];
  kvxlink::Link& link = line_.link();
  const kvxlink::Stats before = link.stats();
  const auto start = std::chrono::steady_clock::now();
  const bool done = kvxlink::poll_round(*meter.modbus, link);
  // The meter's own time: the line's wait for quiet before its requests (after
  // another meter's failure, say) is the line's, not this meter's.
  const double line_ms = link.stats().line_wait_ms - before.line_wait_ms;
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() - line_ms;
  const RoundStamp at{
      RoundKind::driver, iso_time(std::chrono::system_clock::now()), index, meter.slave, meter.label, round};
  const std::string heading = at.time + " " + line_.prefix(meter) + "round " + std::to_string(round);
  if (!done && stop_requested()) {
    // Neither completed nor failed: the stop ended it.
    meter.tally.count_requests(before, link.stats());
    progress_.cut_short = true;
    sinks_.failed({at, heading + " cut short by " + stop_signal_name() + " after " + ms_text(ms), "", true});
    return false;
  }
  meter.tally.count(before, link.stats(), ms, done);
  if (!done) {
    const bool link_said = link.stats().errors != before.errors || link.stats().interrupted != before.interrupted;
    const std::string why = link_said ? link.last_error() : "the driver did not complete the round";
    meter.tally.last_failure = why;
    sinks_.failed(
        {at, heading + " failed after " + ms_text(ms) + ": " + why + "; " + value_gloss(meter, false), why, false});
    return false;
  }
  meter.last_completed = std::chrono::steady_clock::now();
  completed(index, ms, at, heading);
  return true;
}

void PollingMode::completed(std::size_t index, double ms, const RoundStamp& at, const std::string& heading) {
  Meter& meter = line_.meters()[index];
  RoundCompleted event;
  event.at = at;
  event.snapshot = snapshot_value(*meter.device);
  event.line = heading + " completed in " + ms_text(ms) + ", updated " + updated(event.snapshot) + ", " +
               value_gloss(meter, true);
  KVXSPDevice* device = meter.device.get();
  event.snapshot_text.read = [device] { return snapshot_text(*device); };
  sinks_.completed(event);
}

// What the driver's value query answers, and what that means here: after a
// failed round the driver's data are still "fresh" for a minute, so the gloss
// says how old the last completed round is instead.
std::string PollingMode::value_gloss(Meter& meter, bool completed) {
  const std::string& message = meter.value_query.answer(*meter.device);
  std::string gloss = freshness_meaning(message);
  if (!completed && meter.tally.completed > 0) {
    const std::string age =
        "last good round " + age_text(std::chrono::steady_clock::now() - meter.last_completed) + " ago";
    gloss = message == qrm710::value_unsupported ? age : gloss + ", " + age;
  }
  return "Get_Value: " + message + " (" + gloss + ")";
}

// Each meter's tally when several share the line, then the line's.
std::vector<std::string> PollingMode::report() const {
  const std::vector<Meter>& meters = line_.meters();
  std::vector<std::string> lines;
  long long completed = 0;
  long long failed = 0;
  for (const Meter& meter : meters) {
    completed += meter.tally.completed;
    failed += meter.tally.failed;
    if (meters.size() > 1) lines.push_back(meter.label + ": " + tally_text(meter.tally));
  }
  std::vector<std::string> line = line_report(line_.link().stats(), completed, failed);
  // The summary says when the run ended.
  line.front() = iso_time(std::chrono::system_clock::now()) + " " + line.front();
  lines.insert(lines.end(), line.begin(), line.end());
  return lines;
}
