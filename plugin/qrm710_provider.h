// SPDX-License-Identifier: Apache-2.0
// The library's one provider: creates "qrm710" meter devices for the host.
#pragma once

#include "host/provider.h"

class QRM710Provider : public KVXSPDeviceProvider {
 public:
  // A new meter, owned by the caller.
  KVXSPDevice* create() const override;
};
