// SPDX-License-Identifier: Apache-2.0
// qrm710.so loaded the way the gateway's host loads it: dlopen, then
// get_providers, then the first provider that makes serial-port devices.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/kvx_device.h"
#include "host/provider.h"

class Plugin {
 public:
  // Throws std::runtime_error saying why the library gives no device provider.
  explicit Plugin(const std::string& path);
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  const KVXSPDeviceProvider& provider() const { return *provider_; }

 private:
  void* handle_ = nullptr;
  std::vector<std::shared_ptr<Provider>> providers_;
  const KVXSPDeviceProvider* provider_ = nullptr;
};

// Devices are the caller's to delete, through the virtual destructor; every
// one must be gone before the Plugin is.
struct DeviceDeleter {
  void operator()(KVXSPDevice* device) const { delete device; }
};
using DevicePtr = std::unique_ptr<KVXSPDevice, DeviceDeleter>;

// The plug-in next to the probe or one directory up (the build tree), else the
// one the qrm710 package installs, found from the probe's directory.
std::string default_plugin();
