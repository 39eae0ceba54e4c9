#include "meter/qrm710.h"

#include <cstring>

#include "meter/register_map.h"

QRM710::QRM710() {
  device_type = "qrm710";
  baud_rate = 9600;
  modbus_flag = 1;
}

QRM710::~QRM710() = default;

int QRM710::InitSetting(const Json::Value& settings) {
  store_device_id();
  return UniDataDevice::InitSetting(settings);
}

int QRM710::RefreshStatus() {
  KVXSPDevice::RefreshStatus();
  exchange_state = exchange_measure;
  modbus_read_registers(qrm710_measure_address, qrm710_measure_words);
  return 1;
}

// The answer is handled under the state current when it arrives: a command or
// a new cycle may have replaced the request it answers.
int QRM710::process_payload(tab_type, unsigned int) {
  auto* bytes = reinterpret_cast<unsigned char*>(&record);
  switch (exchange_state) {
    case exchange_measure:
      std::memcpy(bytes + offsetof(QRM710_Data_t, measure), rx_registers, sizeof record.measure);
      exchange_state = exchange_energy;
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
      // The master leaves the function code in word 0 and the count in word 1.
      judge(rx_registers[0] == 16 && rx_registers[1] == expected_value);
      return 0;
    default:
      return 1;
  }
}

void QRM710::judge(bool confirmed) {
  command_result = confirmed ? command_confirmed : command_not_confirmed;
  Reset();
}

// The meter has no threshold checks of its own, whatever b_mode holds.
void QRM710::RunCheckThreshold() {}
