// SPDX-License-Identifier: Apache-2.0
// A device's queued request as the PDU the link puts on the line: the one
// place the link's framing meets the host's requests.
#pragma once

#include "link/frames.h"
#include "runtime/requests.h"

namespace kvxlink {

// The caller has checked the request against Modbus limits.
frames::Pdu from_request(const runtime::Request& request);

}  // namespace kvxlink
