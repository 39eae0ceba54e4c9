// SPDX-License-Identifier: Apache-2.0
#include "tests/link/port_lines.h"

#include <dlfcn.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdarg>
#include <mutex>

#include <modbus/modbus.h>

namespace port_lines {
namespace {

// Recorder's mutex guards the other three fields. It is not recursive, so none of the functions
// below holds it while calling the real one: libmodbus's modbus_rtu_set_rts comes back through
// ioctl here, which locks it again.
struct Recorder {
  std::mutex mutex;
  int fd = -1;    // the port libmodbus drives RTS on
  int lines = 0;  // its modem lines, as TIOCMGET would give them
  std::vector<Event> events;
};

// Built at the first call, so a write or ioctl made while other statics are still being set up
// finds it ready.
Recorder& recorder() {
  static Recorder r;
  return r;
}

// RTLD_NEXT searches the objects after this one, so it finds the library's function; a plain
// lookup could return the one here, which would call itself without end.
template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

void reset() {
  Recorder& r = recorder();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.fd = -1;
  r.lines = 0;
  r.events.clear();
}

std::vector<Event> events() {
  Recorder& r = recorder();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.events;
}

}  // namespace port_lines

using port_lines::Event;

extern "C" int modbus_rtu_set_rts(modbus_t* ctx, int mode) {
  static const auto real = port_lines::next<int (*)(modbus_t*, int)>("modbus_rtu_set_rts");
  {
    port_lines::Recorder& r = port_lines::recorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Noted before the real call, so that the RTS levels it sets through ioctl are already matched
    // to this port and follow the mode in the list.
    r.fd = modbus_get_socket(ctx);
    r.events.push_back({Event::Kind::rts_mode, mode});
  }
  return real(ctx, mode);
}

// The modem lines of the recorded port; every other request goes on.
extern "C" int ioctl(int fd, unsigned long request, ...) __THROW {
  static const auto real = port_lines::next<int (*)(int, unsigned long, ...)>("ioctl");
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  port_lines::Recorder& r = port_lines::recorder();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    // Before a mode is set r.fd is -1, and a call on descriptor -1 must not match it.
    if (fd == r.fd && fd >= 0) {
      int* lines = static_cast<int*>(arg);
      switch (request) {
        case TIOCMGET:
          *lines = r.lines;
          return 0;
        case TIOCMSET:
          r.lines = *lines;
          r.events.push_back({Event::Kind::rts_level, (r.lines & TIOCM_RTS) != 0 ? 1 : 0});
          return 0;
        case TIOCMBIS:
        case TIOCMBIC:
          // TIOCMBIS adds the bits given and TIOCMBIC clears them; an event is recorded even if
          // RTS was already at that level.
          r.lines = request == TIOCMBIS ? r.lines | *lines : r.lines & ~*lines;
          r.events.push_back({Event::Kind::rts_level, (r.lines & TIOCM_RTS) != 0 ? 1 : 0});
          return 0;
        default:
          break;
      }
    }
  }
  return real(fd, request, arg);
}

extern "C" ssize_t write(int fd, const void* bytes, size_t length) {
  static const auto real = port_lines::next<ssize_t (*)(int, const void*, size_t)>("write");
  const ssize_t written = real(fd, bytes, length);
  port_lines::Recorder& r = port_lines::recorder();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Recorded after the real write, with the count it took: a failed or empty write leaves no
  // event.
  if (fd == r.fd && fd >= 0 && written > 0) r.events.push_back({Event::Kind::write, static_cast<int>(written)});
  return written;
}
