// What the device fuzzer holds the driver to, worked out from what the host
// sees (the records handed to SendSP, the host's own fields) rather than from
// the driver's state: how a snapshot must read, what a value query must
// answer, and which exceptions may leave a plug-in call.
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
#include "meter/register_map.h"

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

inline std::uint16_t word_at(const std::vector<unsigned char>& record, std::size_t offset) {
  std::uint16_t word;
  std::memcpy(&word, record.data() + offset, sizeof word);
  return word;
}

// A measurement as the published record's registers say it: 16-bit values
// through single precision, energies as the exact signed pair over 10.
inline double measurement(const MeterRegister& reg, const std::vector<unsigned char>& record) {
  const std::size_t block =
      reg.block == RegisterBlock::measure ? offsetof(QRM710_Data_t, measure) : offsetof(QRM710_Data_t, energy);
  const std::uint16_t first = word_at(record, block + 2u * reg.word);
  if (reg.raw == RawType::u16) {
    const float value = static_cast<float>(first);
    return reg.divisor == 1 ? value : static_cast<double>(value / static_cast<float>(reg.divisor));
  }
  const std::uint16_t low = word_at(record, block + 2u * reg.word + 2u);
  const std::int64_t pair = (static_cast<std::int64_t>(first) << 16) | low;
  const std::int64_t signed_pair = pair >= (std::int64_t{1} << 31) ? pair - (std::int64_t{1} << 32) : pair;
  return static_cast<double>(signed_pair) / reg.divisor;
}

inline std::string update_time(const std::vector<unsigned char>& record) {
  const std::size_t at = offsetof(QRM710_Data_t, update_time);
  const auto byte = [&](std::size_t i) { return std::to_string(record[at + i]); };
  return std::to_string(word_at(record, at)) + "-" + byte(2) + "-" + byte(3) + " " + byte(4) + ":" + byte(5) + ":" +
         byte(6);
}

// Empty when `shown` is exactly the snapshot of the record; else what differs.
inline std::string snapshot_fault(const Json::Value& shown, const std::vector<unsigned char>& record) {
  constexpr std::size_t keys = sizeof qrm710_registers / sizeof qrm710_registers[0] + 1;
  if (!shown.isObject() || shown.size() != keys) return "not an object with every key";
  for (const MeterRegister& reg : qrm710_registers) {
    const Json::Value& member = shown[reg.key];
    if (!member.isDouble() || member.asDouble() != measurement(reg, record))
      return std::string(reg.key) + " is not what the record says";
  }
  const Json::Value& stamp = shown[qrm710_update_time_key];
  if (!stamp.isString() || stamp.asString() != update_time(record)) return "update time is not the record's";
  return "";
}

// The value query's answer for the host's fields at the time `now`.
inline std::string answer(unsigned char data_status, boost::posix_time::ptime last_update,
                          boost::posix_time::ptime now) {
  if (data_status != 1) return "数据未就绪";
  const std::int64_t age = (now - last_update).total_seconds();
  return age > 60 ? "数据已超时" : "不支持变量";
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
