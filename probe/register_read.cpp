// Until the link has a raw read of its own, holding registers go through the
// link as a device's read does: a device of the probe's that keeps the words
// it is handed.
#include "probe/register_read.h"

namespace {

class Keeper : public SPModbus {
 public:
  int process_payload(tab_type, unsigned int count) override {
    words.assign(rx_registers, rx_registers + (count < rx_capacity ? count : rx_capacity));
    answered = true;
    return 0;
  }
  int on_error() override { return 0; }

  std::vector<std::uint16_t> words;
  bool answered = false;
};

}  // namespace

RegisterRead read_registers(kvxlink::Link& link, int unit, bool input, int address, int count) {
  RegisterRead read;
  if (input) {
    read.error = "input registers (function 4): this link reads holding registers only";
    return read;
  }
  Keeper keeper;
  keeper.slave_id = unit;
  keeper.modbus_read_registers(address, count);
  link.service(keeper, 1);
  if (keeper.answered) {
    read.result = RegisterRead::Result::values;
    read.words = std::move(keeper.words);
    return read;
  }
  read.result =
      link.last_cause() == kvxlink::Cause::exception ? RegisterRead::Result::exception : RegisterRead::Result::failed;
  read.error = link.last_error();
  return read;
}
