// SPDX-License-Identifier: Apache-2.0
#include "probe/monitor_screen.h"

#include <iostream>

#include "probe/unit_table.h"
#include "probe/views.h"

namespace {

// Turns the events of a listening run into terminal output in one of two styles fixed at
// construction. Without redraw an event is written to stdout at once and nothing is kept. With
// redraw the events update recent_ and rounds_, and draw rebuilds the whole body from these and
// the unit statistics. The statistics are held by reference, so the caller has to update them
// before it reports an exchange.
constexpr std::size_t recent_lines = 8;
// A busy line is redrawn a few times a second, not once an exchange.
constexpr auto redraw_every = std::chrono::milliseconds(250);

}  // namespace

MonitorScreen::MonitorScreen(Display& display, const monitor::UnitStats& stats, View view, bool redraw, bool bodies)
    : display_(display), stats_(stats), view_(view), redraw_(redraw), bodies_(bodies) {}

void MonitorScreen::exchange(const ExchangeHeard& heard) {
  if (!redraw_) {
    std::cout << heard.line << '\n' << std::flush;
    return;
  }
  recent_.push_back(heard.line);
  if (recent_.size() > recent_lines) recent_.pop_front();
  draw(false);
}

void MonitorScreen::completed(const RoundCompleted& round) {
  const std::string body = bodies_ ? render(view_, round.snapshot) : std::string();
  if (!redraw_) {
    std::cout << round.line << '\n' << body << std::flush;
    return;
  }
  // A unit's newer round, completed or failed, replaces its older one, and the map keeps the units
  // in number order on the screen.
  rounds_[round.at.unit] = round.line + '\n' + body;
  draw(true);
}

void MonitorScreen::failed(const RoundFailed& round) {
  if (!redraw_) {
    std::cout << round.line << '\n' << std::flush;
    return;
  }
  rounds_[round.at.unit] = round.line + '\n';
  draw(true);
}

void MonitorScreen::finished(const RunEnd& end) {
  if (redraw_) draw(true);
  if (!end.stop.empty()) std::cerr << "qrm710-probe: " << end.stop << std::endl;
  for (const std::string& line : end.report) display_.note(line);
}

void MonitorScreen::draw(bool now) {
  const auto at = std::chrono::steady_clock::now();
  // A skipped exchange stays in recent_ and shows at the next draw, unless eight newer ones have
  // pushed it out by then.
  if (!now && at - drawn_ < redraw_every) return;
  drawn_ = at;
  std::string body;
  for (const std::string& line : unit_table(stats_)) body += line + '\n';
  body += "last exchanges:\n";
  for (const std::string& line : recent_) body += "  " + line + '\n';
  for (const auto& unit : rounds_) body += unit.second;
  display_.round(0, "line", "listening (SIGINT ends it with the summary)", body);
  display_.pass_done();
}
