// SPDX-License-Identifier: Apache-2.0
// Preloaded into the probe by the end-to-end tests: a serial port that does
// not take one line speed (QRM710_REFUSE_BAUD, e.g. 115200), as some USB
// adapters refuse the speeds above their chip's. A pseudo-terminal takes any
// speed, so the refusal is made here: tcsetattr fails with EINVAL for that
// speed and passes everything else to the C library.
#include <dlfcn.h>
#include <termios.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

speed_t refused_speed() {
  const char* baud = std::getenv("QRM710_REFUSE_BAUD");
  if (baud == nullptr) return B0;
  if (std::strcmp(baud, "115200") == 0) return B115200;
  if (std::strcmp(baud, "38400") == 0) return B38400;
  if (std::strcmp(baud, "19200") == 0) return B19200;
  return B0;
}

}  // namespace

extern "C" int tcsetattr(int fd, int actions, const struct termios* settings) {
  using Real = int (*)(int, int, const struct termios*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "tcsetattr"));
  const speed_t refused = refused_speed();
  if (settings != nullptr && refused != B0 && cfgetospeed(settings) == refused) {
    errno = EINVAL;
    return -1;
  }
  return real(fd, actions, settings);
}
