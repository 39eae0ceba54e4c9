// SPDX-License-Identifier: Apache-2.0
#include "probe/meters.h"

#include <charconv>
#include <cstdio>

namespace {

// The separator goes in front of each item but the first: "unit 1" and "unit 2" give "unit 1, unit
// 2", no items an empty text.
std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

}  // namespace

// printf's "%.1f" through std::to_chars, which writes the same digits at a
// fraction of the cost; a number too long for the buffer goes to printf.
std::string ms_text(double ms) {
  char text[32];
  const std::to_chars_result done = std::to_chars(text, text + sizeof text - 3, ms, std::chars_format::fixed, 1);
  // In fixed notation a double can need over 300 digits. to_chars() then reports an error, and
  // snprintf() cuts the text to the 31 characters that fit before the terminator.
  if (done.ec != std::errc()) {
    std::snprintf(text, sizeof text, "%.1f ms", ms);
    return text;
  }
  // to_chars() writes no terminator, so the end comes from done.ptr: 12.34 gives "12.3 ms".
  return std::string(text, done.ptr) + " ms";
}

// Failed rounds count in the times as completed ones do, so min, avg and max cover both.
void MeterTally::count(const kvxlink::Stats& before, const kvxlink::Stats& after, double ms, bool done) {
  ++(done ? completed : failed);
  count_requests(before, after);
  // The sum is 1 on the first round, as it was raised just above. That round must set the minimum,
  // which starts at 0 and would otherwise never be undercut.
  if (completed + failed == 1 || ms < round_min_ms) round_min_ms = ms;
  if (ms > round_max_ms) round_max_ms = ms;
  round_total_ms += ms;
}

// The counters run for the whole line, so a round's share is the difference: requests going from
// 10 to 14 add 4. `after` must be the later reading, since the unsigned difference would wrap
// round.
void MeterTally::count_requests(const kvxlink::Stats& before, const kvxlink::Stats& after) {
  requests += after.requests - before.requests;
  answered += after.answered - before.answered;
  errors += after.errors - before.errors;
  for (int i = 0; i < kvxlink::cause_count; ++i) by_cause[i] += after.failed[i] - before.failed[i];
}

// `failed` is indexed by the cause's number and needs an entry for each failure cause. Causes with
// a count of 0 are left out.
std::string errors_text(std::uint64_t errors, const std::uint64_t* failed) {
  std::string causes;
  for (kvxlink::Cause cause : kvxlink::failure_causes) {
    const std::uint64_t n = failed[static_cast<int>(cause)];
    if (n > 0)
      causes += (causes.empty() ? "" : ", ") + std::string(kvxlink::cause_name(cause)) + " " + std::to_string(n);
  }
  return "errors " + std::to_string(errors) + (causes.empty() ? "" : " (" + causes + ")");
}

std::string tally_text(const MeterTally& t) {
  const long long rounds = t.completed + t.failed;
  std::string text = "rounds " + std::to_string(t.completed) + " completed, " + std::to_string(t.failed) +
                     " failed; requests " + std::to_string(t.requests) + ", answered " + std::to_string(t.answered) +
                     ", " + errors_text(t.errors, t.by_cause);
  // With no rounds the average would divide by zero. Two completed and one failed round taking 36
  // ms together give an average of 12.0 ms.
  if (rounds > 0)
    text += "; round time min " + ms_text(t.round_min_ms) + ", avg " + ms_text(t.round_total_ms / rounds) + ", max " +
            ms_text(t.round_max_ms);
  return text;
}

std::vector<std::string> line_report(const kvxlink::Stats& s, long long completed, long long failed) {
  char latency[128];
  std::snprintf(latency, sizeof latency, "latency: min %.2f ms, avg %.2f ms, max %.2f ms (%llu answers)",
                s.latency_min_ms, s.latency_avg_ms(), s.latency_max_ms,
                static_cast<unsigned long long>(s.latency_samples));
  std::string requests = "requests: " + std::to_string(s.requests) + ", answered " + std::to_string(s.answered) + ", " +
                         errors_text(s.errors, s.failed);
  // Retries and interruptions are named only when there were some, reconnects even at 0.
  if (s.retries > 0) requests += ", retries " + std::to_string(s.retries);
  if (s.interrupted > 0) requests += ", interrupted " + std::to_string(s.interrupted);
  requests += ", reconnects " + std::to_string(s.reconnects);
  std::vector<std::string> lines = {
      "rounds: " + std::to_string(completed) + " completed, " + std::to_string(failed) + " failed",
      requests,
      latency,
  };
  // Not in any meter's round time.
  if (s.line_wait_ms >= 0.05)
    lines.push_back("line time: " + ms_text(s.line_wait_ms) + " waiting for a quiet line before requests");
  return lines;
}

// The first case that holds decides, so a meter without a completed round outranks an unconfirmed
// write. With three meters that completed 5, 0 and 0 rounds, `none` holds two labels and the
// outcome is exit_some_meters, "2 of 3 meters completed no round". Writes decide only when nothing
// was polled or every meter completed a round.
Outcome decide(const std::vector<Meter>& meters, bool polled, std::size_t unconfirmed, std::size_t writes) {
  std::vector<std::string> none;
  long long failed = 0;
  std::string last;
  for (const Meter& meter : meters) {
    if (meter.tally.completed > 0) continue;
    none.push_back(meter.label);
    // Adds up only the meters that completed nothing; failed rounds of the others are not in the
    // message.
    failed += meter.tally.failed;
    // The last in the order of the meters, not in time.
    if (!meter.tally.last_failure.empty()) last = meter.tally.last_failure;
  }
  const std::string why = last.empty() ? "" : "; the last: " + last;
  if (polled && none.size() == meters.size())
    return {exit_no_rounds, "no round completed (" + std::to_string(failed) + " failed" + why + ")"};
  if (polled && !none.empty())
    return {exit_some_meters, std::to_string(none.size()) + " of " + std::to_string(meters.size()) +
                                  " meters completed no round: " + joined(none) + why};
  if (unconfirmed > 0)
    return {exit_unconfirmed, std::to_string(unconfirmed) + " of " + std::to_string(writes) + " writes not confirmed"};
  return {exit_ok, ""};
}
