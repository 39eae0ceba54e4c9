// One read of registers from a meter, without the driver: --read's look at
// an unfamiliar meter's map. The one thing it needs of the link.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "link/kvxlink.h"

struct RegisterRead {
  enum class Result {
    values,     // `words` holds the registers
    exception,  // the meter answered with an exception; `error` says which
    failed,     // no answer, a broken one, or a line error; `error` says why
  };
  Result result = Result::failed;
  std::vector<std::uint16_t> words;
  std::string error;
};

// `count` registers from `address` of `unit`: holding registers (function 3),
// or input registers (function 4) when `input`. The caller keeps within
// Modbus limits (1 to 125 registers, inside 0..65535).
RegisterRead read_registers(kvxlink::Link& link, int unit, bool input, int address, int count);
