// SPDX-License-Identifier: Apache-2.0
#include "probe/meter_line.h"

#include "probe/failure.h"

// Makes the devices first and the link only in open(), so link() may not be used before that. The
// capture is started and its tap set before the link opens.
MeterLine::MeterLine(Session& session) : s_(session), meters_(session.host.create_meters(session.settings)) {}

void MeterLine::open() {
  // The first meter's fields stand for the whole line, so there must be at least one meter.
  kvxlink::Settings line_settings = kvxlink::with_device_line(s_.line, *meters_.front().modbus);
  link_ = std::make_unique<kvxlink::Link>(line_settings);
  s_.evidence.start_capture();
  link_->set_tap(s_.evidence.tap());
  if (!link_->open()) throw Failure(exit_unreachable, link_->last_error());
  for (const Meter& meter : meters_) {
    line_settings.slave = meter.slave;
    s_.display.note("meter: " + s_.source.description() + line_settings.describe() + ", driver " +
                    meter.device->DeviceType() + ", device id " + std::to_string(meter.device->DataId()));
  }
}

std::string MeterLine::prefix(const Meter& meter) const { return meters_.size() > 1 ? meter.label + ": " : ""; }
