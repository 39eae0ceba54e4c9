#include "probe/host_loop.h"

#include <signal.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include "plugin/qrm710_codes.h"
#include "probe/device_calls.h"
#include "probe/snapshot_keys.h"
#include "probe/views.h"

namespace {

volatile std::sig_atomic_t stop_flag = 0;

void on_signal(int) { stop_flag = 1; }

std::string updated(const Json::Value* snapshot) {
  if (snapshot == nullptr || !snapshot->isObject() || !(*snapshot)[update_time_key].isString()) return "?";
  return (*snapshot)[update_time_key].asString();
}

}  // namespace

bool stop_requested() { return stop_flag != 0; }

void install_stop_handlers() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);  // a meter hanging up must not end the probe
}

Probe::Probe(Options options)
    : o_(std::move(options)), display_(o_.json, Display::terminal(), o_.slaves.empty() ? 1 : o_.slaves.size()) {}

Outcome Probe::run() {
  const Json::Value settings = read_settings();
  const kvxlink::Settings line_settings = start_line();
  load_plugin();
  if (o_.scan) return scan(line_settings, settings);
  create_meters(settings);
  open_link(line_settings);
  const std::size_t unconfirmed = do_writes();
  if (!o_.no_poll) poll_rounds();
  report();
  const bool polled =
      !o_.no_poll && (o_.rounds > 0 || std::any_of(meters_.begin(), meters_.end(), [](const Meter& meter) {
                        return meter.tally.completed + meter.tally.failed > 0;
                      }));
  return decide(meters_, polled, unconfirmed, o_.writes.size() * meters_.size());
}

// Several meters: each line says which one it is about.
std::string Probe::prefix(const Meter& meter) const { return meters_.size() > 1 ? meter.label + ": " : ""; }

// Every write to every meter, in the order given. Returns how many were not
// confirmed.
std::size_t Probe::do_writes() {
  std::size_t unconfirmed = 0;
  for (const Write& write : o_.writes)
    for (Meter& meter : meters_)
      if (!do_write(meter, write)) ++unconfirmed;
  return unconfirmed;
}

bool Probe::do_write(Meter& meter, const Write& write) {
  const int result = issue_write(*meter.device, write);
  link_->service(*meter.modbus);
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
// a time on the line.
void Probe::poll_rounds() {
  display_.note(units_note);
  const auto period = std::chrono::milliseconds(o_.interval_ms);
  auto next = std::chrono::steady_clock::now();
  for (long long round = 1; (o_.rounds == 0 || round <= o_.rounds) && !stop_requested(); ++round) {
    if (round > 1) {
      next = std::max(next + period, std::chrono::steady_clock::now());
      wait_until(next);
    }
    for (std::size_t i = 0; i < meters_.size() && !stop_requested(); ++i) poll(i, round);
    if (stop_requested()) break;
    display_.pass_done();
  }
}

void Probe::wait_until(std::chrono::steady_clock::time_point when) const {
  while (!stop_requested() && std::chrono::steady_clock::now() < when) {
    const auto left = when - std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
  }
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
  meter.tally.count(before, link_->stats(), ms, done);
  const std::string fresh = freshness(*meter.device);
  const std::string answer = "Get_Value: " + fresh + " (" + freshness_meaning(fresh) + ")";
  const std::string heading = prefix(meter) + "round " + std::to_string(round);
  if (!done) {
    const bool link_said = link_->stats().errors != before.errors || link_->stats().interrupted != before.interrupted;
    const std::string why = link_said ? link_->last_error() : "the driver did not complete the round";
    meter.tally.last_failure = why;
    display_.round(index, heading + " failed after " + ms_text(ms) + ": " + why + "; " + answer, "");
    return false;
  }
  const std::string text = o_.json ? snapshot_text(*meter.device) : std::string();
  const Json::Value* snapshot = snapshot_value(*meter.device);
  display_.round(index, heading + " completed in " + ms_text(ms) + ", updated " + updated(snapshot) + ", " + answer,
                 o_.json ? text : render(o_.view, snapshot));
  return true;
}

void Probe::report() {
  long long completed = 0;
  long long failed = 0;
  for (const Meter& meter : meters_) {
    completed += meter.tally.completed;
    failed += meter.tally.failed;
    if (meters_.size() > 1) display_.note(meter.label + ": " + tally_text(meter.tally));
  }
  for (const std::string& line : line_report(link_->stats(), completed, failed)) display_.note(line);
}
