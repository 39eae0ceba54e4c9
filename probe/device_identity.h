// SPDX-License-Identifier: Apache-2.0
// Who a device a scan found says it is, where it says: the objects of read
// device identification (function 43, MEI type 14) and the bytes of report
// server id (function 17). Both are optional in Modbus: a device that
// refuses them, or does not answer, is just not identified.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "link/kvxlink.h"

struct DeviceIdentity {
  // Object id and its bytes as the device sent them, in the order of ids.
  std::vector<std::pair<int, std::string>> objects;
  // The report's bytes after its byte count: server id, run indicator and
  // whatever the device adds, which only the device's manual lays out.
  std::vector<std::uint8_t> server_id;
  bool server_id_answered = false;

  bool empty() const { return objects.empty() && !server_id_answered; }
};

// One answer of read device identification, taken into `identity`. `next`:
// the object to ask from when the device has more to send; -1 when it has
// not, or when the answer makes no sense to go on from (an object asked
// again, a next object that does not move forward). `conformity`: the
// device's conformity level.
void take_identification(const std::vector<std::uint8_t>& pdu, DeviceIdentity& identity, int& next, int& conformity);

// Asks `unit` with `timeout_ms` a try: the basic objects, the regular ones
// where the device's conformity level offers them, then its server id. At
// most a few requests; stops at once when the link is interrupted.
DeviceIdentity identify(kvxlink::Link& link, int unit, int timeout_ms);

// `vendor "Acme", product code "PM-3", revision "2.1"; server id
// 50796d6f647573ff ("Pymodbus")`. Bytes other than printable ASCII show as
// \xNN, so a device cannot write to the terminal. Empty when the device said
// nothing.
std::string identity_text(const DeviceIdentity& identity);

// Into a scan's JSON find: "identification" (the objects by the protocol's
// names, "object 128" for the device's own; bytes past ASCII read as
// Latin-1), "server_id" (hex) and "server_id_text" (its printable runs).
void add_identity(Json::Value& find, const DeviceIdentity& identity);
