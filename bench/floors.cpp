// SPDX-License-Identifier: Apache-2.0
#include "bench/floors.h"

#include <charconv>
#include <cstring>
#include <iostream>

#include <benchmark/benchmark.h>
#include <json/writer.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "host/ttime.h"
#include "meter/register_map.h"
#include "meter/snapshot_writer.h"
#include "tests/support/rounds.h"

// The answers are handed over as every benchmarked round's are
// (tests/support/rounds.h), so that the floor and the round pay the same.
__attribute__((noinline)) void host_calls(NullMeter& device, QRM710_Data_t& record,
                                          const std::vector<std::uint16_t>& measure,
                                          const std::vector<std::uint16_t>& energy) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
  // The qualified name calls this class's version directly, past any override.
  device.KVXSPDevice::RefreshStatus();
  device.modbus_read_registers(qrm710_measure_address, qrm710_measure_words);
  support::deliver(device, measure);
  device.modbus_read_registers(qrm710_energy_address, qrm710_energy_words);
  support::deliver(device, energy);
  device.KVXVDevice::SendSP(5156, bytes, sizeof record, false);
  device.Reset();
  benchmark::DoNotOptimize(device.DoBatchCheckThreshold(device.rule_batch));
  device.SaveDeviceHistory(bytes, sizeof record);
}

void print_batch_line(std::size_t batch_size) {
  static constexpr char prefix[] = "rvSize is ";
  // sizeof prefix is 11 with its terminating null, so the line has 35 bytes. The longest 64-bit
  // size needs 10 + 20 digits + 1 newline = 31.
  char line[sizeof prefix + 24];
  std::memcpy(line, prefix, sizeof prefix - 1);
  // The end given to to_chars holds back one byte for the newline. No null is written, so the
  // length comes from the pointers.
  char* end = std::to_chars(line + sizeof prefix - 1, line + sizeof line - 1, batch_size).ptr;
  *end++ = '\n';
  std::cout.write(line, end - line);
  std::cout.flush();
}

// Both vectors are kept by reference and must outlive this object.
RoundFloor::RoundFloor(const std::vector<std::uint16_t>& measure, const std::vector<std::uint16_t>& energy)
    : measure_(measure), energy_(energy) {}

void RoundFloor::run() {
  host_calls(device_, record_, measure_, energy_);
  record_.update_time = get_ttime(boost::posix_time::second_clock::local_time());
  std::memcpy(static_cast<void*>(&handed_), &record_, sizeof record_);
  // Letting the address escape keeps the compiler from dropping the copy, which nothing reads.
  benchmark::DoNotOptimize(&handed_);
  // Nothing fills batch_, so the line reads "rvSize is 0"; this stops the compiler from assuming
  // that size.
  benchmark::DoNotOptimize(batch_);
  print_batch_line(batch_.size());
}

TextFloor::TextFloor(const Json::Value& snapshot) {
  for (auto it = snapshot.begin(); it != snapshot.end(); ++it) {
    Member m;
    // The comma goes before every key but the first, so write() needs no separator test: a second
    // member a becomes ,"a": here.
    m.key = (members_.empty() ? "" : ",") + Json::valueToQuotedString(it.name().c_str()) + ":";
    m.is_text = it->isString();
    // Anything but text goes through asDouble, so a null would turn into 0; the snapshot has to be
    // flat.
    m.number = m.is_text ? 0.0 : it->asDouble();
    if (m.is_text) m.text = Json::valueToQuotedString(it->asCString());
    members_.push_back(std::move(m));
  }
}

// Nothing checks the room in out, so the caller must provide enough. The count returned includes
// the newline, and no null follows.
std::size_t TextFloor::write(char* out) const {
  char* at = out;
  *at++ = '{';
  for (const Member& m : members_) {
    std::memcpy(at, m.key.data(), m.key.size());
    at += m.key.size();
    if (m.is_text) {
      std::memcpy(at, m.text.data(), m.text.size());
      at += m.text.size();
    } else {
      at = json_real_text(at, m.number);
    }
  }
  *at++ = '}';
  *at++ = '\n';
  return static_cast<std::size_t>(at - out);
}
