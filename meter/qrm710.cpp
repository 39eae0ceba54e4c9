// SPDX-License-Identifier: Apache-2.0
#include "meter/qrm710.h"

#include <cstring>

#include "meter/register_map.h"

static_assert(sizeof(QRM710_Data_t::measure) <= sizeof(SPModbus::rx_registers),
              "a whole block is copied out of rx_registers whatever the answer's count");

QRM710::QRM710() {
  device_type = "qrm710";
  baud_rate = 9600;
  modbus_flag = 1;  // the host's; the meter never reads it
}

// Nothing of its own; defined here so that the class's virtual table has one
// home.
QRM710::~QRM710() = default;

// The record device's InitSetting stores the id again: both stores are the
// family's behaviour as hosts know it, and the id is in the record before
// anything in the settings can throw.
int QRM710::InitSetting(const Json::Value& settings) {
  store_device_id();
  return UniDataDevice::InitSetting(settings);
}

int QRM710::RefreshStatus() {
  KVXSPDevice::RefreshStatus();
  exchange().store(exchange_measure);
  modbus_read_registers(qrm710_measure_address, qrm710_measure_words);
  return 1;
}

// The answer is handled under the state current when it arrives: a command or
// a new cycle may have replaced the request it answers. Neither the kind nor
// the count is checked: the master hands over only an answer that matches its
// request, so a read's answer holds the words asked for, and a copy of a whole
// block stays inside rx_registers whatever the count says.
int QRM710::process_payload(tab_type /*kind*/, unsigned int /*count*/) {
  auto* bytes = reinterpret_cast<unsigned char*>(&record);
  switch (exchange().load()) {
    case exchange_measure:
      std::memcpy(bytes + offsetof(QRM710_Data_t, measure), rx_registers, sizeof record.measure);
      // Only from 11: a command a client issued meanwhile on its own thread
      // has replaced the state at once, and keeps it.
      exchange().replace(exchange_measure, exchange_energy);
      modbus_read_registers(qrm710_energy_address, qrm710_energy_words);
      return 1;
    case exchange_energy:
      std::memcpy(bytes + offsetof(QRM710_Data_t, energy), rx_registers, sizeof record.energy);
      RoundDone();
      return 0;
    case exchange_write_register:
      judge(rx_registers[0] == expected_value);
      return 0;
    case exchange_write_registers:
      // The echo: the function code in word 0, the count written in word 1.
      judge(rx_registers[0] == write_registers_function && rx_registers[1] == expected_value);
      return 0;
    default:
      return 1;
  }
}

void QRM710::judge(bool confirmed) {
  command_result = confirmed ? qrm710::confirmed : qrm710::not_confirmed;
  Reset();
}

// Where the meter's own threshold checks on the fresh record would go; it has
// none, whatever b_mode holds.
void QRM710::RunCheckThreshold() {}
