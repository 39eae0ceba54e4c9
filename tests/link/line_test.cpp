// SPDX-License-Identifier: Apache-2.0
// The line under the frames on its own: waiting for quiet gives up when it
// said it would, however fast the bytes come. /dev/zero stands in for a peer
// that always has more to say than the link can read.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "link/kvxlink.h"
#include "link/line.h"
#include "link/real_port.h"

namespace {

using kvxlink::line::Clock;
using kvxlink::line::Quiet;

// The real port on a descriptor that always has more to give.
struct Zero {
  kvxlink::RealPort port{kvxlink::Settings{}, [] { return ::open("/dev/zero", O_RDONLY); }};
  bool open() {
    std::string error;
    return port.open(error);
  }
};

// Runs `body` in a child process and tells whether the child ended within
// `limit`; one still running then is killed by its pid. The limits are
// hang detectors, far beyond the waits asked for, so that a loaded machine
// never reaches them.
bool ends_within(std::chrono::milliseconds limit, const std::function<void()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    body();
    _exit(0);
  }
  if (child < 0) return false;
  const auto until = Clock::now() + limit;
  int status = 0;
  while (Clock::now() < until) {
    if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return false;
}

TEST(LineQuiet, ALineThatNeverStopsIsBusyAtTheDeadline) {
  EXPECT_TRUE(ends_within(std::chrono::seconds(20), [] {
    Zero zero;
    const bool opened = zero.open();
    const Quiet q = kvxlink::line::wait_quiet(zero.port, Clock::now(), 5.0, 5.0,
                                              Clock::now() + std::chrono::milliseconds(50), nullptr);
    if (!opened || q.result != Quiet::Result::busy || q.discarded == 0) _exit(1);
  })) << "waiting for quiet did not give up at its deadline";
}

TEST(LineQuiet, DiscardingWhatIsPendingReturnsAtOnce) {
  EXPECT_TRUE(ends_within(std::chrono::seconds(20), [] {
    Zero zero;
    const bool opened = zero.open();
    const Quiet q = kvxlink::line::discard_pending(zero.port, nullptr);
    if (!opened || q.discarded == 0) _exit(1);
  })) << "discarding pending input kept reading";
}

}  // namespace
