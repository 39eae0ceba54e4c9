// SPDX-License-Identifier: Apache-2.0
#include "link/request_pdu.h"

#include "host/kvx_device.h"

namespace kvxlink {

// The driver judges a run's echo by the host's number for the function.
static_assert(SPModbus::write_registers_function == modbus::fc_write_multiple_registers);

frames::Pdu from_request(const runtime::Request& request) {
  switch (request.kind) {
    case runtime::Request::Kind::read:
      return frames::read_registers(request.address, request.count);
    case runtime::Request::Kind::write_one:
      return frames::write_register(request.address, request.values.empty() ? 0 : request.values[0]);
    case runtime::Request::Kind::write_many:
      return frames::write_registers(request.address, request.values.data(), request.count);
  }
  return {};
}

}  // namespace kvxlink
