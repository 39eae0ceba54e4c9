// SPDX-License-Identifier: Apache-2.0
// The waits a stop ends: between rounds the probe sleeps until the next one
// unless the stop's pipe is or becomes readable. Each case is judged by what
// the wait returns, never by how long it took: a wait that misses a stop
// sleeps its whole minute and then says it was not stopped.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "probe/stop.h"

namespace {

using std::chrono::steady_clock;
constexpr auto a_minute = std::chrono::seconds(60);

class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe(ends_), 0); }
  ~Pipe() {
    close(ends_[0]);
    close(ends_[1]);
  }
  int read_end() const { return ends_[0]; }
  void write_one() { ASSERT_EQ(write(ends_[1], "x", 1), 1); }
  void hang_up() {
    close(ends_[1]);
    ends_[1] = -1;
  }

 private:
  int ends_[2] = {-1, -1};
};

TEST(StopWait, APipeWrittenBeforeTheWaitEndsItAtOnce) {
  Pipe stop;
  stop.write_one();
  EXPECT_FALSE(sleep_unless_readable(stop.read_end(), steady_clock::now() + a_minute));
}

TEST(StopWait, APipeWrittenBeforeADeadlineAlreadyPastIsStillNoticed) {
  Pipe stop;
  stop.write_one();
  EXPECT_FALSE(sleep_unless_readable(stop.read_end(), steady_clock::now() - std::chrono::seconds(1)));
}

TEST(StopWait, APipeWhoseWriterIsGoneEndsTheWait) {
  Pipe stop;
  stop.hang_up();
  EXPECT_FALSE(sleep_unless_readable(stop.read_end(), steady_clock::now() + a_minute));
}

TEST(StopWait, AQuietPipeLetsTheTimeRunOut) {
  Pipe stop;
  EXPECT_TRUE(sleep_unless_readable(stop.read_end(), steady_clock::now()));
  EXPECT_TRUE(sleep_unless_readable(stop.read_end(), steady_clock::now() - a_minute));
  EXPECT_TRUE(sleep_unless_readable(-1, steady_clock::now()));
}

// The real road: the handler's byte in the pipe, with nothing between the
// signal and the wait to test the flag.
TEST(StopWait, ASignalBeforeTheWaitBetweenRoundsEndsItAtOnce) {
  install_stop_handlers();
  ASSERT_GE(stop_fd(), 0);
  ASSERT_EQ(raise(SIGINT), 0);
  EXPECT_TRUE(stop_requested());
  EXPECT_EQ(std::string(stop_signal_name()), "SIGINT");
  EXPECT_FALSE(output_closed());
  ASSERT_FALSE(sleep_unless_readable(stop_fd(), steady_clock::now() + a_minute)) << "the handler wrote no byte";
  ASSERT_FALSE(sleep_unless_stopped(steady_clock::now() + a_minute)) << "the wait between rounds missed the pipe";
  EXPECT_FALSE(sleep_unless_stopped(steady_clock::now() + a_minute)) << "the pipe stays readable";
}

TEST(StopWait, AJsonReaderGoingAwayStopsAsASignalDoes) {
  install_stop_handlers();
  stop_for_closed_output();
  EXPECT_TRUE(output_closed());
  EXPECT_EQ(stop_cause(), "stopped (standard output closed)");
  EXPECT_FALSE(sleep_unless_stopped(steady_clock::now() + a_minute));
}

TEST(StopSignals, AreBlockedWhileAThreadIsStartedAndNotAfter) {
  sigset_t during{};
  const bool started = with_stop_signals_blocked([&] { return pthread_sigmask(SIG_BLOCK, nullptr, &during) == 0; });
  EXPECT_TRUE(started);
  EXPECT_EQ(sigismember(&during, SIGINT), 1);
  EXPECT_EQ(sigismember(&during, SIGTERM), 1);
  sigset_t after{};
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &after), 0);
  EXPECT_EQ(sigismember(&after, SIGINT), 0);
  EXPECT_EQ(sigismember(&after, SIGTERM), 0);
  EXPECT_FALSE(with_stop_signals_blocked([] { return false; })) << "the start's answer is passed on";
}

}  // namespace
