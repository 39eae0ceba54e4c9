// SPDX-License-Identifier: Apache-2.0
// A Modbus device for the link's tests: keeps what the master hands it.
#pragma once

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "host/kvx_device.h"

class RecordingDevice : public SPModbus {
 public:
  struct Answer {
    unsigned int count;
    std::vector<std::uint16_t> words;
  };
  int process_payload(tab_type kind, unsigned int count) override {
    EXPECT_EQ(kind, tab_holding_registers);
    answers.push_back({count, std::vector<std::uint16_t>(rx_registers, rx_registers + count)});
    return 0;
  }
  int on_error() override {
    ++errors;
    return 0;
  }
  std::vector<Answer> answers;
  int errors = 0;
};
