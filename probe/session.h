// SPDX-License-Identifier: Apache-2.0
// What every mode of a run works with: the options, the device settings, the
// line as started, what it leads to, the plug-in, the evidence files and the
// screen.
#pragma once

#include <json/value.h>

#include "link/kvxlink.h"
#include "probe/display.h"
#include "probe/evidence.h"
#include "probe/meter_source.h"
#include "probe/options.h"
#include "probe/plugin_host.h"

struct Session {
  const Options& options;
  const Json::Value& settings;    // for InitSetting
  const kvxlink::Settings& line;  // before the devices' line fields
  MeterSource& source;
  const PluginHost& host;
  Evidence& evidence;
  Display& display;
};
