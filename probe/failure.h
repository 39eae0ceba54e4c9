// SPDX-License-Identifier: Apache-2.0
// A step of a run that cannot go on: the exit code and the one line that
// says why.
#pragma once

#include <stdexcept>
#include <string>

#include "probe/exit_codes.h"

struct Failure : std::runtime_error {
  Failure(Exit code, const std::string& message) : std::runtime_error(message), code(code) {}
  Exit code;
};
