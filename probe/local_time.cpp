// SPDX-License-Identifier: Apache-2.0
#include "probe/local_time.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

std::string iso_time(std::chrono::system_clock::time_point when) {
  const auto since = when.time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count();
  if (ms < 0) {  // before 1970: the millisecond part counts forward from a whole second
    ms += 1000;
    seconds -= std::chrono::seconds(1);
  }
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  localtime_r(&t, &local);
  const long offset = local.tm_gmtoff / 60;  // minutes east of UTC
  const long magnitude = std::labs(offset);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(ms),
                offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return text;
}
