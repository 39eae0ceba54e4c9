// SPDX-License-Identifier: Apache-2.0
// Writing a whole text to a descriptor, through short writes and signals: the
// JSON stream's objects and the CSV log's rows go out whole or not at all.
#pragma once

#include <string>

// False when the descriptor takes no more (errno says why).
bool write_all(int fd, const std::string& text);
