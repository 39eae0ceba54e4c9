// SPDX-License-Identifier: Apache-2.0
#include "probe/screen_sink.h"

#include "probe/register_view.h"
#include "probe/views.h"

ScreenSink::ScreenSink(Display& display, std::size_t meters, View view, bool bodies)
    : display_(display), meters_(meters), view_(view), bodies_(bodies) {}

void ScreenSink::completed(const RoundCompleted& round) {
  if (round.at.kind == RoundKind::registers) {
    if (bodies_ && round.registers != nullptr) display_.text(register_table(*round.registers));
    return;
  }
  display_.round(round.at.meter, round.at.label, round.line, bodies_ ? render(view_, round.snapshot) : std::string());
  passed(round.at);
}

void ScreenSink::failed(const RoundFailed& round) {
  if (round.at.kind == RoundKind::registers) {
    display_.note(round.line);
    return;
  }
  display_.round(round.at.meter, round.at.label, round.line, "");
  if (!round.stopped) passed(round.at);
}

void ScreenSink::finished(const RunEnd& end) {
  if (!end.stop.empty()) display_.error(end.stop);
  for (const std::string& line : end.report) display_.note(line);
}

std::unique_ptr<ScreenSink> ScreenSink::on(Display& display) const {
  return std::make_unique<ScreenSink>(display, meters_, view_, bodies_);
}

// The last meter's round, completed or failed, ends a pass: a stop that cuts
// a round short ends the run before the pass is through.
void ScreenSink::passed(const RoundStamp& at) {
  if (at.meter + 1 == meters_) display_.pass_done();
}
