// SPDX-License-Identifier: Apache-2.0
#include "probe/logged_screen.h"

// Gives each event to two sinks in turn: the real screen, while a Mute on the tee is alive, then
// logged_, whose display prints into text_. The inner braces end the Mute before the log's part
// begins. keep() moves the text to the log and syncs it.
LoggedScreen::LoggedScreen(std::unique_ptr<ScreenSink> screen, OutputTee& tee)
    : screen_(std::move(screen)), tee_(tee), display_(false, 1, "", text_, text_), logged_(screen_->on(display_)) {}

void LoggedScreen::completed(const RoundCompleted& round) {
  {
    OutputTee::Mute shown(tee_);
    screen_->completed(round);
  }
  logged_->completed(round);
  keep();
}

void LoggedScreen::failed(const RoundFailed& round) {
  {
    OutputTee::Mute shown(tee_);
    screen_->failed(round);
  }
  logged_->failed(round);
  keep();
}

void LoggedScreen::finished(const RunEnd& end) {
  {
    OutputTee::Mute shown(tee_);
    screen_->finished(end);
  }
  logged_->finished(end);
  keep();
}

void LoggedScreen::keep() {
  std::string lines = text_.str();
  // Emptied, or the next event would log this text again.
  text_.str("");
  if (!lines.empty() && lines.back() != '\n') lines += '\n';
  tee_.log().write(lines);
  tee_.log().sync();
}
