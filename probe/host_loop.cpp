// SPDX-License-Identifier: Apache-2.0
#include "probe/host_loop.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "meter/qrm710_codes.h"
#include "probe/device_calls.h"
#include "probe/json_stream.h"
#include "probe/local_time.h"
#include "probe/snapshot_fields.h"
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

// The view that says the same in fewer lines than the one in use.
std::string shorter_view(const Options& o) { return o.view == View::table ? "--view phases" : ""; }

}  // namespace

Probe::Probe(Options options)
    : o_(std::move(options)),
      display_(Display::terminal() && !o_.json, o_.slaves.empty() ? 1 : o_.slaves.size(), shorter_view(o_)) {}

Outcome Probe::run() {
  const Json::Value settings = read_settings();
  const kvxlink::Settings line_settings = start_line();
  load_plugin();
  if (o_.scan) return scan(line_settings, settings);
  if (o_.read_address >= 0) return read_meters(settings, line_settings);
  create_meters(settings);
  start_csv();
  open_link(line_settings);
  const std::size_t unconfirmed = do_writes();
  if (!o_.no_poll && !interrupted_ && may_go_on()) poll_rounds();
  if (interrupted_) std::cerr << "qrm710-probe: " << interruption() << std::endl;
  report();
  if (!replay_failure_.empty()) return {exit_replay, replay_failure_};
  if (!evidence_written()) return {exit_evidence, evidence_failure_};
  return decide(meters_, progress_.polling, unconfirmed, o_.writes.size() * meters_.size());
}

// Several meters: each line says which one it is about.
std::string Probe::prefix(const Meter& meter) const { return meters_.size() > 1 ? meter.label + ": " : ""; }

// Every write to every meter, in the order given. Returns how many were not
// confirmed, those a stop kept from being sent included.
std::size_t Probe::do_writes() {
  std::size_t unconfirmed = 0;
  for (const Write& write : o_.writes)
    for (Meter& meter : meters_) {
      interrupted_ = interrupted_ || stop_requested();
      if (interrupted_ || !do_write(meter, write)) ++unconfirmed;
      if (!interrupted_) ++progress_.writes_sent;
    }
  return unconfirmed;
}

bool Probe::do_write(Meter& meter, const Write& write) {
  const int result = issue_write(*meter.device, write);
  link_->service(*meter.modbus);
  replay_answered();
  const std::int32_t status = command_status(*meter.device);
  const kvxlink::Cause cause = link_->last_cause();
  const bool refused = cause == kvxlink::Cause::exception || cause == kvxlink::Cause::no_device;
  const std::string meaning = status == qrm710::confirmed       ? "confirmed"
                              : status == qrm710::not_confirmed ? "not confirmed: the meter's answer does not match"
                              : refused                         ? link_->last_reason()
                                                                : "no answer judged: " + link_->last_error();
  display_.note(prefix(meter) + (write.run ? "write-run " : "write ") + write.text + " (code " +
                std::to_string(write_code(write)) + ", result " + std::to_string(result) + "): status " +
                std::to_string(status) + ", " + meaning);
  return status == qrm710::confirmed;
}

// Rounds as the gateway's line runs them: the meters in turn, one request at
// a time on the line. A stop ends them at once, between two meters or in the
// wait for the next round.
void Probe::poll_rounds() {
  progress_.polling = true;
  display_.note(units_note);
  const auto period = std::chrono::milliseconds(o_.interval_ms);
  auto next = std::chrono::steady_clock::now();
  for (long long round = 1; o_.rounds == 0 || round <= o_.rounds; ++round) {
    if (round > 1) {
      next = std::max(next + period, std::chrono::steady_clock::now());
      if (!sleep_unless_stopped(next)) break;
    }
    progress_.round = round;
    std::size_t polled = 0;
    while (polled < meters_.size() && !stop_requested() && may_go_on() && (poll(polled, round) || !progress_.cut_short))
      ++polled;
    // The meter a stop cut short, or the next one.
    progress_.at = polled < meters_.size() ? meters_[polled].label : "";
    if (polled == meters_.size()) {
      progress_.rounds_done = round;
      display_.pass_done();
    }
    if (stop_requested() || !may_go_on()) break;
  }
  // The rounds asked for all ran: a stop that comes now interrupts nothing.
  interrupted_ = stop_requested() && (o_.rounds == 0 || progress_.rounds_done < o_.rounds);
}

// The run ends, with the line that says why, once the replaying meter met a
// request its capture does not answer, or an evidence file could not be
// written: a field session that keeps no record would only seem to.
bool Probe::may_go_on() { return replay_answered() && evidence_written(); }

bool Probe::evidence_written() {
  if (evidence_failure_.empty() && capture_ && !capture_->error().empty())
    evidence_failure_ = "--capture " + capture_->error();
  return evidence_failure_.empty();
}

// False once the replaying meter met a request its capture holds no answer
// to.
bool Probe::replay_answered() {
  if (!replay_ || !replay_failure_.empty()) return replay_failure_.empty();
  const std::string missing = replay_->unanswered();
  if (missing.empty()) return true;
  replay_failure_ = "--sim-replay " + o_.replay_file + " holds no answer to " + missing + " from unit " +
                    std::to_string(replay_->unit()) + " (it answers: " + replay_->answerable() + ")";
  return false;
}

bool Probe::poll(std::size_t index, long long round) {
  Meter& meter = meters_[index];
  const kvxlink::Stats before = link_->stats();
  const auto start = std::chrono::steady_clock::now();
  const bool done = kvxlink::poll_round(*meter.modbus, *link_);
  // The meter's own time: the line's wait for quiet before its requests (after
  // another meter's failure, say) is the line's, not this meter's.
  const double line_ms = link_->stats().line_wait_ms - before.line_wait_ms;
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() - line_ms;
  // When the round ended, as its line, its JSON object and its CSV row say.
  const std::string when = iso_time(std::chrono::system_clock::now());
  const std::string heading = when + " " + prefix(meter) + "round " + std::to_string(round);
  if (!done && stop_requested()) {
    // Neither completed nor failed: the stop ended it.
    meter.tally.count_requests(before, link_->stats());
    progress_.cut_short = true;
    display_.round(index, meter.label, heading + " cut short by " + stop_signal_name() + " after " + ms_text(ms), "");
    return false;
  }
  meter.tally.count(before, link_->stats(), ms, done);
  if (!done) {
    const bool link_said = link_->stats().errors != before.errors || link_->stats().interrupted != before.interrupted;
    const std::string why = link_said ? link_->last_error() : "the driver did not complete the round";
    meter.tally.last_failure = why;
    display_.round(index, meter.label,
                   heading + " failed after " + ms_text(ms) + ": " + why + "; " + value_gloss(meter, false), "");
    record(meter, when, round, false, why);
    return false;
  }
  meter.last_completed = std::chrono::steady_clock::now();
  published(index, round, ms, when, heading);
  return true;
}

// A completed round: its line and view, its JSON object and CSV row.
void Probe::published(std::size_t index, long long round, double ms, const std::string& when,
                      const std::string& heading) {
  Meter& meter = meters_[index];
  const Json::Value* snapshot = snapshot_value(*meter.device);
  display_.round(
      index, meter.label,
      heading + " completed in " + ms_text(ms) + ", updated " + updated(snapshot) + ", " + value_gloss(meter, true),
      o_.json ? std::string() : render(o_.view, snapshot));
  if (o_.json || csv_) record(meter, when, round, true, snapshot_text(*meter.device));
}

// With --json the round's object, with --csv its row: `text` is the driver's
// 801 text of a completed round, or why the round failed.
void Probe::record(const Meter& meter, const std::string& when, long long round, bool completed,
                   const std::string& text) {
  // The row on disk first: a reader of the stream that sees a round finds its
  // row there already.
  if (csv_ && evidence_failure_.empty()) {
    const CsvRow row{when,
                     std::to_string(meter.slave),
                     round,
                     completed ? "completed" : "failed",
                     completed ? std::string() : text,
                     completed ? snapshot_fields(text) : std::vector<std::string>()};
    std::string error;
    if (!csv_->write(row, error)) evidence_failure_ = "--csv " + error;
  }
  // A reader that went away (a pipe into head -1) ends the run as a stop does.
  if (o_.json && !JsonStream::round(when, meter.slave, round, completed, text)) stop_for_closed_output();
}

// What the driver's value query answers, and what that means here: after a
// failed round the driver's data are still "fresh" for a minute, so the gloss
// says how old the last completed round is instead.
std::string Probe::value_gloss(const Meter& meter, bool completed) const {
  const std::string message = freshness(*meter.device);
  std::string gloss = freshness_meaning(message);
  if (!completed && meter.tally.completed > 0) {
    const std::string age =
        "last good round " + age_text(std::chrono::steady_clock::now() - meter.last_completed) + " ago";
    gloss = message == qrm710::value_unsupported ? age : gloss + ", " + age;
  }
  return "Get_Value: " + message + " (" + gloss + ")";
}

// Which signal, where it found the run and what was done by then.
std::string Probe::interruption() const {
  const std::string by = stop_cause();
  const std::size_t writes = o_.writes.size() * meters_.size();
  if (progress_.writes_sent < writes)
    return by + " during the writes: " + std::to_string(progress_.writes_sent) + " of " + std::to_string(writes) +
           " sent, no round polled";
  if (!progress_.polling) return by + " after the writes, before polling";
  const std::string of = o_.rounds > 0 ? " of " + std::to_string(o_.rounds) : "";
  const std::string done = std::to_string(progress_.rounds_done) + of +
                           (progress_.rounds_done == 1 && of.empty() ? " round" : " rounds") + " done";
  if (progress_.rounds_done == progress_.round)
    return by + " waiting for round " + std::to_string(progress_.round + 1) + "; " + done;
  const std::string where = progress_.cut_short  ? ", " + progress_.at + "'s round cut short"
                            : meters_.size() > 1 ? ", before " + progress_.at
                                                 : "";
  return by + " in round " + std::to_string(progress_.round) + where + "; " + done;
}

void Probe::report() {
  long long completed = 0;
  long long failed = 0;
  for (const Meter& meter : meters_) {
    completed += meter.tally.completed;
    failed += meter.tally.failed;
    if (meters_.size() > 1) display_.note(meter.label + ": " + tally_text(meter.tally));
  }
  std::vector<std::string> lines = line_report(link_->stats(), completed, failed);
  // The summary says when the run ended.
  lines.front() = iso_time(std::chrono::system_clock::now()) + " " + lines.front();
  for (const std::string& line : lines) display_.note(line);
}
