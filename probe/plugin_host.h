// SPDX-License-Identifier: Apache-2.0
// The host's side of the plug-in: qrm710.so loaded, and its devices made and
// configured as the gateway's host makes them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "probe/meters.h"
#include "probe/options.h"
#include "probe/plugin_loader.h"

class PluginHost {
 public:
  // Loads the plug-in. Throws Failure.
  explicit PluginHost(const Options& options);

  // A device with its ids and line fields, then the device's own settings.
  // Throws Failure.
  DevicePtr create_device(const Json::Value& settings, int slave, unsigned int device_id) const;
  // One device a meter, each with its own unit id and device id.
  std::vector<Meter> create_meters(const Json::Value& settings) const;
  // The register the driver's polling reads first: a register every meter of
  // its kind answers.
  int first_polled_register(KVXSPDevice& device) const;

 private:
  const Options& o_;
  std::string path_;
  std::unique_ptr<Plugin> plugin_;
};
