// SPDX-License-Identifier: Apache-2.0
// The runtime's bookkeeping for one device (KVXVDevice::host_context()).
#pragma once

#include <atomic>

#include "runtime/requests.h"

struct KVXDeviceContext {
  runtime::Requests requests;
  std::atomic<runtime::Master*> master{nullptr};  // answers inside the request call when set
  int depth = 0;                                  // requests being answered inside one another
};
