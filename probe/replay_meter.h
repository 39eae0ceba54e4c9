// SPDX-License-Identifier: Apache-2.0
// A meter that answers from a capture: the field session replayed at the
// desk. Each request gets the recorded answer to the same unit, function,
// address and count, in recorded order, from the start again after the last;
// a recorded timeout is a request swallowed, a recorded hang-up hangs up, a
// recorded exception is answered as such; --replay-timing keeps the recorded
// delays. It serves Modbus TCP on loopback whatever the capture was (TCP or
// RTU), so the probe reaches it as it reaches the simulated meter.
#pragma once

#include <mutex>
#include <string>

#include "probe/loopback_server.h"
#include "probe/replay_script.h"

class ReplayMeter {
 public:
  struct Options {
    std::string path;
    int unit = -1;        // the capture's unit to play; -1: the one in it
    bool timing = false;  // keep the recorded answer delays
  };

  explicit ReplayMeter(Options options) : options_(std::move(options)) {}

  // Reads the capture and picks the unit. False, with `error` (a line that
  // names the file) saying why it cannot be replayed.
  bool load(std::string& error);
  bool start(std::string& error);
  void stop() { server_.stop(); }

  int port() const { return server_.port(); }
  int unit() const { return script_.unit(); }
  std::size_t exchanges() const { return script_.exchanges(); }
  bool rtu() const { return rtu_; }

  // The first request the capture held no answer to ("read 8 at 5069"); empty
  // while there was none. Safe from any thread.
  std::string unanswered() const;
  // What the capture can answer, for the line that says it cannot.
  std::string answerable() const { return script_.requests(); }

 private:
  void handle(const std::uint8_t* request, int length, LoopbackServer::Client& client);
  void answer(const std::uint8_t* request, const std::uint8_t* pdu, std::size_t length, LoopbackServer::Client& client);

  Options options_;
  bool rtu_ = false;
  ReplayScript script_;  // the server's thread's alone once started
  LoopbackServer server_;
  mutable std::mutex mutex_;
  std::string unanswered_;
};
