// SPDX-License-Identifier: Apache-2.0
// A device whose whole measured state is one fixed-size byte record, published
// to the host under one data id at the end of every round.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <mutex>
#include <string>
#include <type_traits>

#include <json/value.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "device/latest_value.h"
#include "host/kvx_device.h"
#include "host/ttime.h"

namespace uni_data_detail {

// "b_mode" arrives as any JSON scalar; its leading number is truncated toward
// zero. Values beyond the 32-bit range are clamped (a plain conversion would be
// undefined behaviour) and a result that is not a number stores 0.
inline std::int32_t to_mode(double number) {
  if (std::isnan(number)) return 0;
  if (number >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (number <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(number);
}

// The round's console line, "rvSize is N", formatted here and handed to the
// stream in one write, flushed: the stream's own number formatting cost more
// than all the rest of the driver's work in a round.
inline void print_batch_size(std::size_t size) {
  static constexpr char prefix[] = "rvSize is ";
  char line[sizeof prefix + 24];
  std::memcpy(line, prefix, sizeof prefix - 1);
  char* end = std::to_chars(line + sizeof prefix - 1, line + sizeof line - 1, size).ptr;
  *end++ = '\n';
  std::cout.write(line, end - line);
  std::cout.flush();
}

}  // namespace uni_data_detail

template <typename Record, typename Base, int DataIdV>
class UniDataDevice : public Base {
  static_assert(std::is_trivially_copyable<Record>::value, "the record is handed over as bytes");
  static_assert(sizeof(static_cast<Record*>(nullptr)->id) == 4, "the record starts with a 32-bit device id");
  static_assert(std::is_same<decltype(static_cast<Record*>(nullptr)->update_time), ttime>::value,
                "the record carries the host's calendar value");

 public:
  static constexpr int data_id = DataIdV;
  static constexpr unsigned int record_size = sizeof(Record);

  UniDataDevice() { std::memset(static_cast<void*>(&record), 0, sizeof record); }

  using Base::LoadFromCache;

  // Adopts a stored record of exactly the record's size, then completes a round
  // with it as if it had just been read.
  int LoadFromCache(const unsigned char* bytes, int length) override {
    if (length != static_cast<int>(sizeof(Record))) return 0;
    std::memcpy(static_cast<void*>(&record), bytes, sizeof record);
    {
      std::lock_guard<std::mutex> lock(host_fields_mutex);
      this->data_status = 1;
    }
    this->RoundDone();
    return 1;
  }

  void RoundDone() override;

  int InitSetting(const Json::Value& settings) override {
    store_device_id();
    const Json::Value& app = settings["appSetting"];
    if (app != Json::Value::nullSingleton() && app.type() == Json::objectValue) {
      const Json::Value& mode = app["b_mode"];
      if (mode != Json::Value::nullSingleton()) b_mode = uni_data_detail::to_mode(std::atof(mode.asString().c_str()));
    }
    return Base::InitSetting(settings);
  }

  // Hook for a driver's own threshold checks on the fresh record; runs in every
  // round before the per-name checks.
  virtual void RunCheckThreshold() {}

 protected:
  void store_device_id() {
    const std::uint32_t id = this->DataId();
    std::memcpy(reinterpret_cast<unsigned char*>(&record), &id, sizeof id);
  }

  // What a completed round hands to the snapshot: the record as the round
  // left it and the round's last_update.
  struct Published {
    Record record;
    boost::posix_time::ptime time;
  };

 public:
  Record record;
  std::int32_t b_mode = 1;
  boost::posix_time::ptime snapshot_time;
  mutable std::mutex snapshot_mutex;
  Json::Value snapshot;
  // Held by this driver's writes of the host's data_status and last_update
  // and by the value query's reads of them, for those assignments and copies
  // only: last_update is 64 bits, torn on the 32-bit gateway unless writer
  // and reader share a lock. Nothing holds it across a call or a build.
  mutable std::mutex host_fields_mutex;
  // From the round completion to the snapshot builds, which snapshot_mutex
  // makes one reader: a round never waits for a build or a text.
  LatestValue<Published> published;
};

template <typename Record, typename Base, int DataIdV>
void UniDataDevice<Record, Base, DataIdV>::RoundDone() {
  const boost::posix_time::ptime now = boost::posix_time::second_clock::local_time();
  {
    std::lock_guard<std::mutex> lock(host_fields_mutex);
    // Written only when not yet set: a host that marks data ready with
    // another value keeps it.
    if (!this->data_status) this->data_status = 1;
    this->last_update = now;
  }
  record.update_time = get_ttime(now);
  Published& handed = published.next();
  handed.record = record;
  handed.time = now;
  published.publish();
  const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
  this->KVXVDevice::SendSP(DataIdV, bytes, sizeof record, false);
  this->Reset();
  // For the host, which reads both; the driver never does.
  this->completion_mark = 1;
  this->check_triggered = false;
  RunCheckThreshold();
  for (const std::string& listed : this->check_names) {
    // Each check is handed a name of its own, as the host's checks expect.
    const std::string name = listed;
    const auto entry = this->check_values.find(name);
    if (entry == this->check_values.end()) continue;
    if (this->CheckAOReport(name, entry->second)) this->check_triggered = true;
    this->CheckThreshold(name, std::string(), entry->second, 1);
  }
  uni_data_detail::print_batch_size(this->rule_batch.size());
  if (this->DoBatchCheckThreshold(this->rule_batch)) this->check_triggered = true;
  this->SaveDeviceHistory(bytes, sizeof record);
  this->rule_batch.clear();
}
