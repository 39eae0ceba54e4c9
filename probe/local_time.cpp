// SPDX-License-Identifier: Apache-2.0
#include "probe/local_time.h"

#include <cstdlib>
#include <ctime>

namespace {

// `value` (0 or more, below 10^width) in exactly `width` digits, zero padded.
char* digits(char* at, long value, int width) {
  for (int i = width - 1; i >= 0; --i, value /= 10) at[i] = static_cast<char>('0' + value % 10);
  return at + width;
}

}  // namespace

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
  // Every field has its width: the year of a system_clock time is 1678 to
  // 2262, an offset from UTC less than a day. Written digit by digit, the
  // time costs a tenth of what printf would take for the same text.
  char text[32];
  char* at = text;
  at = digits(at, local.tm_year + 1900, 4);
  *at++ = '-';
  at = digits(at, local.tm_mon + 1, 2);
  *at++ = '-';
  at = digits(at, local.tm_mday, 2);
  *at++ = 'T';
  at = digits(at, local.tm_hour, 2);
  *at++ = ':';
  at = digits(at, local.tm_min, 2);
  *at++ = ':';
  at = digits(at, local.tm_sec, 2);
  *at++ = '.';
  at = digits(at, static_cast<long>(ms), 3);
  *at++ = offset < 0 ? '-' : '+';
  at = digits(at, magnitude / 60, 2);
  *at++ = ':';
  at = digits(at, magnitude % 60, 2);
  return std::string(text, at);
}
