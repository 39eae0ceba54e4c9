// SPDX-License-Identifier: Apache-2.0
// What the device fuzzer holds the driver to, worked out from what the host
// sees (the records handed to SendSP, the host's own fields) and the tests'
// register map rather than from the driver's state and table: how a snapshot
// must read, what a value query must answer, and which exceptions may leave a
// plug-in call.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <json/value.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "meter/qrm710_data.h"
#include "tests/support/register_oracle.h"

namespace oracle {

[[noreturn]] inline void fail(const char* what, long long detail = 0) {
  std::fprintf(stderr, "invariant broken: %s (%lld)\n", what, detail);
  std::abort();
}

inline void require(bool holds, const char* what, long long detail = 0) {
  if (!holds) fail(what, detail);
}

// An exception the driver let out of a call that no rule lets pass.
[[noreturn]] inline void escaped(const char* call, const char* what) {
  std::fprintf(stderr, "exception escaped %s: %s\n", call, what);
  std::abort();
}

// Empty when `shown` is exactly the snapshot of the record as the register
// map decodes it; else what differs.
inline std::string snapshot_fault(const Json::Value& shown, const std::vector<unsigned char>& record) {
  if (!shown.isObject() || shown.size() != snapshot_members()) return "not an object with every key";
  std::uint16_t measure[qrm710_measure_words];
  std::uint16_t energy[qrm710_energy_words];
  ttime stamp;
  std::memcpy(measure, record.data() + offsetof(QRM710_Data_t, measure), sizeof measure);
  std::memcpy(energy, record.data() + offsetof(QRM710_Data_t, energy), sizeof energy);
  std::memcpy(&stamp, record.data() + offsetof(QRM710_Data_t, update_time), sizeof stamp);
  for (const Row& row : registers()) {
    const Json::Value& member = shown[row.key];
    if (!member.isDouble() || member.asDouble() != value(row, measure, energy))
      return row.key + " is not what the record says";
  }
  const Json::Value& text = shown[update_time().key];
  if (!text.isString() || text.asString() != update_time_text(stamp)) return "update time is not the record's";
  return "";
}

// The value query's answer for the host's fields at the time `now`: data
// more than a minute old is timed out.
inline std::string answer(unsigned char data_status, boost::posix_time::ptime last_update,
                          boost::posix_time::ptime now) {
  constexpr std::int64_t stale_after_seconds = 60;
  if (data_status != 1) return "数据未就绪";
  const std::int64_t age = (now - last_update).total_seconds();
  return age > stale_after_seconds ? "数据已超时" : "不支持变量";
}

// Settings whose JSON types make JsonCpp's own type error leave InitSetting:
// neither null nor an object, or a "b_mode" that has no text.
inline bool settings_may_throw(const Json::Value& settings) {
  if (!settings.isNull() && !settings.isObject()) return true;
  const Json::Value& app = settings["appSetting"];
  if (!app.isObject()) return false;
  const Json::Value& mode = app["b_mode"];
  return mode.isArray() || mode.isObject();
}

}  // namespace oracle
