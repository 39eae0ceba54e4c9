// SPDX-License-Identifier: Apache-2.0
// The driver's value query (Get_Value) as each round's line reports it. The
// driver answers from the host's fields alone (data_status, last_update) and
// the time to the second, by throwing one of its three messages; a throw
// costs a round as much as the rest of the probe's own work. So the query is
// asked again only when the answer could have changed: another data_status or
// last_update, or another second. Paced at 10 ms that is once a second.
#pragma once

#include <ctime>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

class KVXSPDevice;

class ValueQuery {
 public:
  using Clock = std::time_t (*)();

  // The message Get_Value answers `device` with (freshness(), device_calls.h).
  // `clock`: the seconds of the clock the driver reads. The device's fields
  // are read in the thread that polls it, as the driver writes them there.
  const std::string& answer(const KVXSPDevice& device, Clock clock = system_second);

  static std::time_t system_second();

 private:
  bool known_ = false;
  unsigned char status_ = 0;
  boost::posix_time::ptime updated_;
  std::time_t second_ = 0;
  std::string answer_;
};
