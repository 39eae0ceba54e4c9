// SPDX-License-Identifier: Apache-2.0
// The command line the end-to-end comparison gives its C++ clients:
// --tcp HOST:PORT [--rounds N] [--interval MS], and the pacing of --interval:
// rounds MS apart from start to start, as the probe's --interval.
#pragma once

#include <time.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

struct ClientArgs {
  std::string host;
  int port = 0;
  long rounds = 1;
  long interval_ms = 0;  // 0: back to back
};

inline std::optional<ClientArgs> parse_client_args(int argc, char** argv) {
  std::string tcp;
  ClientArgs args;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--tcp") == 0) tcp = argv[i + 1];
    if (std::strcmp(argv[i], "--rounds") == 0) args.rounds = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--interval") == 0) args.interval_ms = std::atol(argv[i + 1]);
  }
  const std::size_t colon = tcp.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "usage: %s --tcp HOST:PORT [--rounds N] [--interval MS]\n", argv[0]);
    return std::nullopt;
  }
  args.host = tcp.substr(0, colon);
  args.port = std::atoi(tcp.c_str() + colon + 1);
  return args;
}

// Sleeps until the next round is due: `interval_ms` after the start of the
// one before (the first round at once). A round that took longer starts the
// next at once.
class Pacer {
 public:
  explicit Pacer(long interval_ms) : interval_ms_(interval_ms) { clock_gettime(CLOCK_MONOTONIC, &next_); }
  void wait() {
    if (interval_ms_ <= 0) return;
    if (started_) {
      next_.tv_nsec += (interval_ms_ % 1000) * 1000000;
      next_.tv_sec += interval_ms_ / 1000 + next_.tv_nsec / 1000000000;
      next_.tv_nsec %= 1000000000;
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec > next_.tv_sec || (now.tv_sec == next_.tv_sec && now.tv_nsec > next_.tv_nsec)) next_ = now;
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next_, nullptr) == EINTR) {
      }
    }
    started_ = true;
  }

 private:
  long interval_ms_;
  bool started_ = false;
  timespec next_{};
};
