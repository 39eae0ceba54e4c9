// SPDX-License-Identifier: Apache-2.0
#include "probe/probe.h"

#include <json/value.h>

#include "probe/failure.h"
#include "probe/monitoring_mode.h"
#include "probe/polling_mode.h"
#include "probe/reading_mode.h"
#include "probe/scanning_mode.h"
#include "probe/session.h"
#include "probe/settings_file.h"

namespace {

// The view that says the same in fewer lines than the one in use.
std::string shorter_view(const Options& o) { return o.view == View::table ? "--view phases" : ""; }

// Without a settings file the devices get an empty JSON object, not a null value.
Json::Value read_settings(const Options& o) {
  Json::Value settings(Json::objectValue);
  std::string error;
  if (!o.settings_file.empty() && !read_settings_file(o.settings_file, settings, error))
    throw Failure(exit_settings, error);
  return settings;
}

}  // namespace

// The later initialisers read o_ because `options` has been moved from; o_ must therefore stay
// declared before those members.
Probe::Probe(Options options, OutputTee* log)
    : o_(std::move(options)),
      display_(Display::terminal() && !o_.json, o_.slaves.empty() ? 1 : o_.slaves.size(), shorter_view(o_)),
      source_(o_),
      evidence_(o_, log) {}

// Settings are read first, so a bad file ends the run before the source starts or the plug-in
// loads. host_ has to be filled before the session dereferences it.
Outcome Probe::run() {
  const Json::Value settings = read_settings(o_);
  const kvxlink::Settings line = source_.start();
  host_.emplace(o_);
  Session session{o_, settings, line, source_, *host_, evidence_, display_};
  // The first match wins: monitoring beats scanning, and both beat a read.
  if (o_.monitor) return MonitoringMode(session).run();
  if (o_.scan) return ScanningMode(session).run();
  // Address 0 can be read, so a negative one means no read was asked for.
  if (o_.read_address >= 0) return ReadingMode(session).run();
  return PollingMode(session).run();
}
