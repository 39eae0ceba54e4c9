// SPDX-License-Identifier: Apache-2.0
// Calendar value of the host framework: seven bytes, as the host stores it in
// records and history.
#pragma once

#include <cstdint>

#include <boost/date_time/posix_time/ptime.hpp>

#pragma pack(push, 1)
struct ttime {
  std::uint16_t year;
  std::uint8_t month;
  std::uint8_t day;
  std::uint8_t hour;
  std::uint8_t minute;
  std::uint8_t second;
};
#pragma pack(pop)

static_assert(sizeof(ttime) == 7, "the host's calendar value is seven bytes");
static_assert(alignof(ttime) == 1, "the calendar value sits unaligned in records");

// Splits a local time into its calendar fields. Defined by the host.
ttime get_ttime(boost::posix_time::ptime when);
