// SPDX-License-Identifier: Apache-2.0
// The host runtime's request queue and its two deliveries, as a master and a
// driver see them.
#include <vector>

#include <gtest/gtest.h>

#include "host/kvx_device.h"
#include "runtime/requests.h"

namespace {

using runtime::Request;

// Requests numbered by address, pushed and taken in interleaved runs so that
// the ring wraps and grows while requests are queued.
TEST(RuntimeQueue, KeepsRequestsInOrderAcrossWrapsAndGrowth) {
  runtime::Requests queue;
  int pushed = 0;
  int taken = 0;
  for (int burst : {3, 1, 5, 2, 9, 1, 17, 4}) {
    for (int i = 0; i < burst; ++i) queue.push({Request::Kind::write_many, pushed++, 1, {0xBEEF}});
    for (int i = 0; i < burst / 2 + 1 && taken < pushed; ++i) {
      const auto request = queue.take();
      ASSERT_TRUE(request);
      EXPECT_EQ(request->address, taken++);
      EXPECT_EQ(request->values, (std::vector<std::uint16_t>{0xBEEF}));
    }
    EXPECT_EQ(queue.size(), static_cast<std::size_t>(pushed - taken));
  }
  while (const auto request = queue.take()) EXPECT_EQ(request->address, taken++);
  EXPECT_EQ(taken, pushed);
  queue.push({Request::Kind::read, 7, 2, {}});
  queue.clear();
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_FALSE(queue.take());
}

// A driver that asks for another register from every answer, for ever.
class Greedy : public SPModbus {
 public:
  int process_payload(tab_type, unsigned int) override {
    ++answers;
    modbus_read_registers(rx_registers[0] + 1, 1);
    return 1;
  }
  int answers = 0;
};

// Answers every request at once with its own address.
class Echoing : public runtime::Master {
 public:
  void perform(SPModbus& device, const Request& request) override {
    const std::uint16_t word = static_cast<std::uint16_t>(request.address);
    device.complete_request(SPModbus::tab_holding_registers, &word, 1);
  }
};

TEST(RuntimeDelivery, AnswersInsideTheRequestCallUntilDetachedAndQueuesPastADepth) {
  Greedy device;
  Echoing master;
  runtime::answer_inside(device, &master);
  device.modbus_read_registers(0, 1);
  // Answered inside one another as deep as the runtime lets them nest; the
  // request made from the deepest answer is queued, not answered.
  EXPECT_EQ(device.answers, 16);
  ASSERT_EQ(runtime::requests(device).size(), 1u);
  EXPECT_EQ(runtime::requests(device).take()->address, 16);

  runtime::answer_inside(device, nullptr);
  device.modbus_read_registers(100, 1);
  EXPECT_EQ(device.answers, 16);
  ASSERT_EQ(runtime::requests(device).size(), 1u);
  EXPECT_EQ(runtime::requests(device).take()->address, 100);
}

}  // namespace
