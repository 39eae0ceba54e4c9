// SPDX-License-Identifier: Apache-2.0
#include "probe/stop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>

namespace {

volatile std::sig_atomic_t stop_signal = 0;
// The self-pipe: the handler writes one byte and nothing reads it, so the
// read end stays readable for every wait from then on.
int wake[2] = {-1, -1};

void on_signal(int number) {
  const int saved = errno;
  stop_signal = number;
  const char byte = 1;
  if (write(wake[1], &byte, 1) < 0) {
    // Full already (a signal before): readable all the same.
  }
  errno = saved;
}

}  // namespace

void install_stop_handlers() {
  if (wake[0] < 0 && pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot make the stop signal's pipe");
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocking call the signal interrupts returns with EINTR.
  // SA_RESETHAND: the first Ctrl-C stops the probe with its report, a second
  // one ends it as the default action does.
  action.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);  // a meter hanging up must not end the probe
  // A file size limit (ulimit -f) makes a write to the capture or the CSV log
  // fail, which the probe reports, instead of killing it without a word.
  std::signal(SIGXFSZ, SIG_IGN);
}

bool stop_requested() { return stop_signal != 0; }

void stop_for_closed_output() { on_signal(SIGPIPE); }

const char* stop_signal_name() {
  switch (stop_signal) {
    case 0:
      return "";
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "a signal";
  }
}

std::string stop_cause() {
  if (stop_signal == SIGPIPE) return "stopped (standard output closed)";
  return std::string("interrupted by ") + stop_signal_name();
}

int stop_fd() { return wake[0]; }

bool output_closed() { return stop_signal == SIGPIPE; }

// The pipe alone says: it is readable from the moment a stop is requested, so
// a signal that lands just before the wait ends it as one during it does.
// Without the handlers there is no pipe, and only the flag can say.
bool sleep_unless_stopped(std::chrono::steady_clock::time_point when) {
  if (stop_fd() < 0) return !stop_requested() && sleep_unless_readable(-1, when);
  return sleep_unless_readable(stop_fd(), when);
}

bool sleep_unless_readable(int fd, std::chrono::steady_clock::time_point when) {
  for (;;) {
    const auto left = when - std::chrono::steady_clock::now();
    // Looked at even when the time is up: a stop that came is not missed.
    pollfd wait{fd, POLLIN, 0};
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // Rounded up: a wait cut to 0 ms would spin through its last millisecond.
    const int timeout = ms <= 0 ? 0 : ms > 60000 ? 60000 : static_cast<int>(ms);
    const int ready = poll(&wait, fd >= 0 ? 1 : 0, timeout);
    if (ready > 0 && (wait.revents & (POLLIN | POLLHUP)) != 0) return false;
    // A wait that ran out its time looked at the descriptor all along: no
    // second look once the time is up.
    if (ms <= 0 || (ready == 0 && std::chrono::steady_clock::now() >= when)) return true;
  }
}

bool with_stop_signals_blocked(const std::function<bool()>& start) {
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  const bool started = start();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return started;
}
