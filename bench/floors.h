// SPDX-License-Identifier: Apache-2.0
// The floors: what an operation cannot avoid, done the cheapest way, so that
// the driver's cost can be read against it in the same run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

#include "host/kvx_device.h"
#include "meter/qrm710_data.h"

// A device on the host runtime that does nothing with its answers.
class NullMeter : public SPModbus {
 public:
  int process_payload(tab_type, unsigned int) override { return 0; }
};

// The host operations a round must call, each once, in a round's order.
void host_calls(NullMeter& device, QRM710_Data_t& record, const std::vector<std::uint16_t>& measure,
                const std::vector<std::uint16_t>& energy);

// The console line a round writes, at its cheapest: formatted in place and
// handed to the stream in one write, flushed. Written out here rather than
// calling the driver's own, so that a slower driver cannot lower its floor.
void print_batch_line(std::size_t batch_size);

// A polling round's floor: the host's operations (on a NullMeter), the local
// time read and split into calendar fields by the host, one copy of the
// record, the console line.
class RoundFloor {
 public:
  RoundFloor(const std::vector<std::uint16_t>& measure, const std::vector<std::uint16_t>& energy);
  void run();

 private:
  NullMeter device_;
  QRM710_Data_t record_{};
  QRM710_Data_t handed_{};
  std::vector<int> batch_;
  const std::vector<std::uint16_t>& measure_;
  const std::vector<std::uint16_t>& energy_;
};

// The 801 text's floor: the same bytes as the library's writer, from the
// members already in the library's order, keys escaped beforehand, each
// number formatted once, straight into the client's buffer.
class TextFloor {
 public:
  explicit TextFloor(const Json::Value& snapshot);
  std::size_t write(char* out) const;

 private:
  struct Member {
    std::string key;  // with the comma before it and the colon after it
    bool is_text;
    double number;
    std::string text;  // quoted
  };
  std::vector<Member> members_;
};
