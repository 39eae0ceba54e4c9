// SPDX-License-Identifier: Apache-2.0
// The host's plug-in interface: a library hands out providers, and a provider
// creates devices. Both classes are stateless and entirely inline, so every
// plug-in carries its own copy of them.
#pragma once

class KVXSPDevice;

class Provider {
 public:
  virtual ~Provider() = default;
};

class KVXSPDeviceProvider : public Provider {
 public:
  ~KVXSPDeviceProvider() override = default;
  // Returns a new device; the caller owns it and deletes it through its
  // virtual destructor.
  virtual KVXSPDevice* create() const = 0;
};
