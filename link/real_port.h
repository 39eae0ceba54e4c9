// SPDX-License-Identifier: Apache-2.0
// The real line: a serial device or a TCP connection (Modbus TCP, or RTU
// frames to a serial device server), opened and configured with libmodbus
// (speed, framing, RS-485 mode and RTS), on the real clock. The link reads the
// answer bytes from the descriptor itself; RTU requests on a serial device go
// out through libmodbus, which drives RTS around them; over TCP the link's
// frame goes out as it is.
#pragma once

#include <functional>
#include <string>

#include "link/port.h"
#include "link/serial_lock.h"

struct _modbus;

namespace kvxlink {

struct Settings;

class RealPort : public Port {
 public:
  // Connects by itself: the serial device or the TCP address of `settings`.
  explicit RealPort(const Settings& settings);
  // Modbus TCP over sockets `connect` hands over already connected (-1: none
  // to be had), one each time the line is opened; each is owned once handed.
  RealPort(const Settings& settings, std::function<int()> connect);
  ~RealPort() override;
  RealPort(const RealPort&) = delete;
  RealPort& operator=(const RealPort&) = delete;

  Clock::time_point now() const override { return Clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
  bool open(std::string& error) override;
  void close() override;
  bool is_open() const override { return fd_ >= 0; }
  Endpoints endpoints() const override;
  bool send(const std::uint8_t* frame, int length, std::string& error) override;
  Wait wait(Clock::time_point deadline) override;
  long read(std::uint8_t* into, std::size_t most, std::string& error) override;
  bool interrupted() const override;

 private:
  bool open_tcp(std::string& error);
  bool open_rtu(std::string& error);

  bool tcp_;  // a TCP connection, whatever its frames
  std::string host_;
  int port_;
  std::string device_;
  int baud_;
  char parity_;
  int data_bits_;
  int stop_bits_;
  int rts_;
  int timeout_ms_;
  int interrupt_fd_;
  std::function<int(const std::string&, std::string&)> resolve_;
  std::function<int()> connect_;
  serial::SerialLock lock_;
  _modbus* ctx_ = nullptr;
  int fd_ = -1;
  // The last look at the line (a wait, or the look for a stop before a
  // request) saw input, or saw none, and nothing has read since: the next
  // read needs no look of its own first.
  mutable bool input_seen_ = false;
  mutable bool quiet_seen_ = false;
};

}  // namespace kvxlink
