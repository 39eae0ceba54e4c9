// SPDX-License-Identifier: Apache-2.0
// What a host asks of a meter device through its virtual operations: the
// value query, the snapshot codes, the status read and the writes.
#pragma once

#include <cstdint>
#include <string>

#include <json/value.h>

#include "host/kvx_device.h"
#include "probe/options.h"

// Get_Value's answer: the message it threw (this driver serves no values).
std::string freshness(const KVXSPDevice& device);
// "not ready", "stale", "fresh" for the driver's three messages.
const char* freshness_meaning(const std::string& message);

// The snapshot as the driver's compact JSON text (code 801), line feed included.
std::string snapshot_text(KVXSPDevice& device);
// The device's snapshot value itself (code 803): the probe runs in the driver's
// process, as the host does, so it reads the value in place instead of parsing
// the 801 text back. Null when the driver refuses.
const Json::Value* snapshot_value(KVXSPDevice& device);

std::int32_t command_status(KVXSPDevice& device);

// Hands the write to the driver (code 206 or 210); returns DeviceIoControl's
// result. The answer comes later, through the link.
int issue_write(KVXSPDevice& device, const Write& write);
int write_code(const Write& write);
