// SPDX-License-Identifier: Apache-2.0
// What the runtime tells an observer of the calls a driver makes into the
// host. The probe installs none: the framework's operations then do their work
// and nothing else. A test installs a recorder that logs the calls, chooses
// the results and makes operations fail.
#pragma once

#include <cstdint>
#include <string>

#include <json/forwards.h>

#include "host/ttime.h"

class KVXVDevice;

namespace runtime {

// One call into the host. Pointers are the caller's and valid only while the
// observer is told of the call.
struct HostCall {
  const KVXVDevice* device = nullptr;  // null for the free function get_ttime
  const char* op = "";                 // "SendSP", "modbus_read_registers", ...
  long long args[3] = {};              // integer arguments, in order
  int arg_count = 0;
  const std::string* name = nullptr;       // a check's name
  const std::string* condition = nullptr;  // CheckThreshold's condition
  double number = 0.0;                     // a check's value
  const unsigned char* bytes = nullptr;    // a record handed over
  unsigned int length = 0;
  const std::uint16_t* words = nullptr;  // register values of a write
  unsigned int word_count = 0;
  const Json::Value* settings = nullptr;  // InitSetting's
};

class Observer {
 public:
  virtual ~Observer() = default;
  // Told before the operation does its work. Returns the result the host
  // gives (`result` is the runtime's own; booleans as 0 or 1). May throw, as
  // a failing host operation would.
  virtual long long called(const HostCall& call, long long result) = 0;
  // get_ttime: true, with `fields` set, to give these fields instead of the
  // conversion.
  virtual bool calendar(ttime& fields) = 0;
  // The device is being destroyed.
  virtual void forget(const KVXVDevice& device) = 0;
};

// Installs the process's observer (null: none). Installed before the devices
// it observes are driven, removed after.
void observe(Observer* observer);
Observer* observer();

}  // namespace runtime
