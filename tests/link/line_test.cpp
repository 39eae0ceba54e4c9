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

#include "link/line.h"

namespace {

using kvxlink::line::Clock;
using kvxlink::line::Quiet;

// Runs `body` in a child process and tells whether the child ended within
// `limit`; one still running then is killed by its pid.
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
  EXPECT_TRUE(ends_within(std::chrono::seconds(2), [] {
    const int fd = open("/dev/zero", O_RDONLY);
    const Quiet q =
        kvxlink::line::wait_quiet(fd, Clock::now(), 5.0, Clock::now() + std::chrono::milliseconds(50), false);
    if (fd < 0 || q.result != Quiet::Result::busy || q.discarded == 0) _exit(1);
  })) << "waiting for quiet did not give up at its deadline";
}

TEST(LineQuiet, DiscardingWhatIsPendingReturnsAtOnce) {
  EXPECT_TRUE(ends_within(std::chrono::seconds(2), [] {
    const int fd = open("/dev/zero", O_RDONLY);
    const Quiet q = kvxlink::line::discard_pending(fd, true);
    if (fd < 0 || q.discarded == 0) _exit(1);
  })) << "discarding pending input kept reading";
}

}  // namespace
