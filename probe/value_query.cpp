// SPDX-License-Identifier: Apache-2.0
#include "probe/value_query.h"

#include "host/kvx_device.h"
#include "probe/device_calls.h"

std::time_t ValueQuery::system_second() { return std::time(nullptr); }

// The answer stands for its second only when the clock read before and after
// the query agree: the driver read the time in between.
const std::string& ValueQuery::answer(const KVXSPDevice& device, Clock clock) {
  const std::time_t before = clock();
  if (known_ && before == second_ && device.data_status == status_ && device.last_update == updated_) return answer_;
  answer_ = freshness(device);
  known_ = clock() == before;
  second_ = before;
  status_ = device.data_status;
  updated_ = device.last_update;
  return answer_;
}
