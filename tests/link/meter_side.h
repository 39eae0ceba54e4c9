// SPDX-License-Identifier: Apache-2.0
// The meter's end of a line, for the link's tests and its fuzzer: reads the
// link's requests off one end of a socketpair (Modbus TCP) or a pty master
// (RTU) on a thread of its own and answers each one as a script says: any
// bytes, in pieces, each after a delay.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "modbus/protocol.h"

class MeterSide {
 public:
  using Framing = modbus::Framing;
  using Clock = std::chrono::steady_clock;
  using Bytes = std::vector<std::uint8_t>;

  struct Request {
    int serial = 0;  // 1 for the first request the meter saw, unless told otherwise
    Bytes frame;     // as it arrived
    std::uint16_t transaction = 0;
    std::uint8_t unit = 0;
    std::uint8_t function = 0;
    int address = 0;
    int count = 0;
    Clock::time_point arrived;   // its last byte
    Clock::time_point answered;  // just before the meter's last write for it
    // The next request was already there when this one's answer was written:
    // the link had given up on this one and moved on, so the answer came too
    // late for anything to tell it from the next one's.
    bool overtaken = false;
  };

  // Bytes the meter writes, after a pause.
  struct Write {
    std::chrono::microseconds delay{0};
    Bytes bytes;
  };
  using Script = std::function<std::vector<Write>(const Request&)>;

  // Serves `fd` (not owned) until stop() or the destructor. Requests are
  // numbered from `first_serial` (a meter seen again on a new connection).
  MeterSide(Framing framing, int fd, Script script, int first_serial = 1);
  ~MeterSide();
  MeterSide(const MeterSide&) = delete;
  MeterSide& operator=(const MeterSide&) = delete;
  void stop();

  std::vector<Request> requests() const;
  // Writes at once, from any thread (a late answer, say).
  void write_now(const Bytes& bytes) const;

  // Answers as a meter frames them for `to`: its transaction and unit, and
  // for RTU a CRC.
  static Bytes frame(Framing framing, const Request& to, const Bytes& pdu);
  static Bytes read_answer(Framing framing, const Request& to, const std::vector<std::uint16_t>& words);
  static Bytes echo(Framing framing, const Request& to);
  static Bytes exception(Framing framing, const Request& to, int code);
  static std::uint16_t crc16(const std::uint8_t* bytes, std::size_t length);
  // One whole request off the front of `buffer`; what cannot start one is
  // dropped. Its times are left for the caller to set.
  static bool take_request(Framing framing, Bytes& buffer, Request& request);

 private:
  void serve();
  void answer(Request request, bool more_waiting);

  Framing framing_;
  int fd_;
  Script script_;
  int first_serial_;
  int wake_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::thread thread_;
};

// One meter over a line that comes and goes: on TCP a new socketpair each
// time the link connects, on RTU one pty master; the meter's requests are
// numbered on from one connection to the next.
class MeterLine {
 public:
  MeterLine(MeterSide::Framing framing, MeterSide::Script script);
  ~MeterLine();
  MeterLine(const MeterLine&) = delete;
  MeterLine& operator=(const MeterLine&) = delete;

  // A new socketpair: serves its meter end from now on and returns the
  // link's end (-1 when there is none to be had).
  int connect_pair();
  // Serves `fd` (not owned) from now on.
  void serve(int fd);
  // Stops the meter and closes the meter's end of the last socketpair.
  void stop();

  // Every request the meter saw, on every connection.
  std::vector<MeterSide::Request> requests() const;
  int meter_fd() const { return fd_; }

 private:
  void retire();  // the current meter's requests go to the past ones

  MeterSide::Framing framing_;
  MeterSide::Script script_;
  std::unique_ptr<MeterSide> meter_;
  std::vector<MeterSide::Request> past_;
  int fd_ = -1;
  int pair_fd_ = -1;  // the meter's end of the last socketpair
};
