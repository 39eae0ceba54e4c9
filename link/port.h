// SPDX-License-Identifier: Apache-2.0
// What the link needs of a line, and nothing more: a clock, writing a frame,
// waiting for input until a deadline, reading what has come, opening and
// closing. The link frames and judges every byte itself; a port only moves
// them. The real line (real_port.h) keeps the real clock and opens the line
// with libmodbus; the tests and the fuzzer drive the link through a port of
// their own, in virtual time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kvxlink {

using Clock = std::chrono::steady_clock;

// Both ends of a Modbus TCP connection, IPv4 in host byte order (the probe's
// end is the local one); zero where there are none (RTU, a socket that is not
// IPv4).
struct Endpoints {
  std::uint32_t local_address = 0;
  std::uint16_t local_port = 0;
  std::uint32_t remote_address = 0;
  std::uint16_t remote_port = 0;
};

class Port {
 public:
  enum class Wait {
    input,        // input is there to read (or the line failed: read says so)
    deadline,     // the deadline came first
    interrupted,  // the caller's interrupt came first (Settings::interrupt_fd)
  };

  virtual ~Port() = default;

  virtual Clock::time_point now() const = 0;
  // Wall-clock time, for the tap's records.
  virtual std::chrono::system_clock::time_point wall_now() const = 0;

  // Opens the serial device or connects. False, with `error` saying why in a
  // few words, when it cannot.
  virtual bool open(std::string& error) = 0;
  virtual void close() = 0;
  virtual bool is_open() const = 0;
  virtual Endpoints endpoints() const = 0;

  // Writes one whole frame (RTU: with its CRC). False, with `error`, when the
  // line takes it not.
  virtual bool send(const std::uint8_t* frame, int length, std::string& error) = 0;
  // Until input has come, `deadline` has passed or the caller interrupts.
  virtual Wait wait(Clock::time_point deadline) = 0;
  // What has come, at most `most` bytes, without waiting: how many (0 when
  // nothing), or -1 with `error` when the line failed or the peer hung up.
  virtual long read(std::uint8_t* into, std::size_t most, std::string& error) = 0;
  // Whether the caller has asked the link to stop.
  virtual bool interrupted() const = 0;
};

}  // namespace kvxlink
