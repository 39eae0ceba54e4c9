// SPDX-License-Identifier: Apache-2.0
// The meters of a run on their one line: a device of the plug-in each, and
// the link they share, one request at a time as on the gateway.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "link/kvxlink.h"
#include "probe/meters.h"
#include "probe/session.h"

class MeterLine {
 public:
  // Makes the devices. Throws Failure.
  explicit MeterLine(Session& session);

  // Opens the link with the line fields the host keeps on the devices, the
  // capture on it, and says what each meter is. Throws Failure.
  void open();

  std::vector<Meter>& meters() { return meters_; }
  const std::vector<Meter>& meters() const { return meters_; }
  kvxlink::Link& link() { return *link_; }
  const kvxlink::Link& link() const { return *link_; }

  // Several meters: each line says which one it is about ("slave 5: ").
  std::string prefix(const Meter& meter) const;

 private:
  Session& s_;
  // The devices outlive the link that served them.
  std::vector<Meter> meters_;
  std::unique_ptr<kvxlink::Link> link_;
};
