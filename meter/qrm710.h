// SPDX-License-Identifier: Apache-2.0
// The three-phase meter: polls two register blocks per round into its record,
// writes registers for clients and serves the decoded snapshot.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "device/uni_data_device.h"
#include "host/kvx_device.h"
#include "meter/qrm710_codes.h"
#include "meter/qrm710_data.h"
#include "meter/register_map.h"
#include "meter/shared_word.h"
#include "meter/snapshot_writer.h"

// Which answer the meter is waiting for (the host's exchange_state). A command
// waits for its answer under its own control code.
enum QRM710Exchange : std::int32_t {
  exchange_measure = 11,
  exchange_energy = 12,
  exchange_write_register = qrm710::write_register,
  exchange_write_registers = qrm710::write_registers,
  exchange_signal = qrm710::check_signal,
  exchange_command = qrm710::command,
};

class QRM710 : public UniDataDevice<QRM710_Data_t, SPModbus, 5156> {
 public:
  QRM710();
  ~QRM710() override;

  double Get_Value(unsigned int index, const std::string& name) const override;
  int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len, int& out_size) override;
  int InitSetting(const Json::Value& settings) override;
  int RefreshStatus() override;
  int process_payload(tab_type kind, unsigned int count) override;
  void RunCheckThreshold() override;

  // Written by commands on a client's thread, read and written by the answers
  // the master hands over on its own.
  std::atomic<std::int32_t> command_result{qrm710::pending};
  std::atomic<std::int32_t> expected_value{-1};
  // The snapshot's keys as the library orders them, and the writer of the
  // 801 text (guarded by snapshot_mutex).
  static constexpr auto snapshot_keys = in_member_order(qrm710_snapshot_keys);
  static constexpr auto snapshot_escaped_keys = escaped_keys<escaped_keys_size(snapshot_keys)>(snapshot_keys);
  static constexpr SnapshotLayout snapshot_layout{snapshot_keys.data(), snapshot_keys.size(), &fast_writer_text,
                                                  snapshot_escaped_keys.data(), snapshot_escaped_keys.size()};
  SnapshotWriter snapshot_writer{snapshot_layout};

 private:
  // The host's exchange_state, shared by both threads like the two above.
  SharedWord exchange() { return SharedWord(exchange_state); }
  void begin_command(int code);
  void judge(bool confirmed);
  int write_register(const void* in, int in_len);
  int write_registers(const void* in, int in_len);
  int check_signal(const void* in, int in_len);
  int read_status(void* out, int out_len, int& out_size) const;
  int snapshot_text(void* out, int out_len, int& out_size);
  int snapshot_value(void* out, int out_len, int& out_size);
  void refresh_snapshot();
  bool assign_in_member_order(const double* values, Json::Value& update_time);

  // The update-time texts the last two builds replaced, newest first, still
  // readable by clients reading the 803 value in place; guarded by
  // snapshot_mutex.
  Json::Value retired_update_times[2];
};
