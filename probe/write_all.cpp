// SPDX-License-Identifier: Apache-2.0
#include "probe/write_all.h"

#include <unistd.h>

#include <cerrno>

// Repeats write from the first unsent byte until the text is out; an empty text succeeds without a
// call.
bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    // Interrupted before any byte went out, so `done` still holds.
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}
