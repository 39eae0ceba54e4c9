// SPDX-License-Identifier: Apache-2.0
// A link on a line whose other end is a scripted meter: a socketpair for
// Modbus TCP, a pty for RTU (the link opens the pty's device by name, as it
// would a serial port). Tests run on both framings where the behaviour is the
// same.
#pragma once

#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "link/kvxlink.h"
#include "standin/standin.h"
#include "tests/link/meter_side.h"
#include "tests/link/recording_device.h"

using Framing = MeterSide::Framing;
using Bytes = MeterSide::Bytes;
using Writes = std::vector<MeterSide::Write>;

// The link's timeout on a real line: one the meter's thread answers within on
// a machine whose every core is busy. What the link does at its deadline is
// asserted in virtual time; here, what is answered and counted.
constexpr int line_timeout_ms = 2000;

inline const char* framing_name(const ::testing::TestParamInfo<Framing>& info) {
  return info.param == Framing::tcp ? "tcp" : "rtu";
}

// A pty in raw mode, both ends held: the meter's (master) and one of the
// device's, so that the line stays up while the link closes and opens it.
struct Pty {
  int master = -1;
  int slave = -1;
  std::string path;

  bool open() {
    termios raw{};
    cfmakeraw(&raw);
    char name[128] = {};
    if (openpty(&master, &slave, name, &raw, nullptr) != 0) return false;
    path = name;
    return true;
  }
  void close() {
    for (int* fd : {&master, &slave})
      if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
      }
  }
  ~Pty() { close(); }
};

class LineTest : public ::testing::Test {
 protected:
  void SetUp() override { standin::set_recording(false); }
  void TearDown() override {
    stop();
    standin::set_recording(true);
  }

  // Starts the link and the meter; RTU at 115200 baud unless settings say
  // otherwise (t3.5 is then 1.75 ms).
  void start(Framing on, MeterSide::Script script, kvxlink::Settings settings = rtu_defaults()) {
    framing = on;
    script_ = std::move(script);
    if (settings.timeout_ms == kvxlink::Settings{}.timeout_ms) settings.timeout_ms = line_timeout_ms;
    if (framing == Framing::rtu) {
      ASSERT_TRUE(pty.open());
      settings.transport = kvxlink::Settings::Transport::rtu;
      settings.device = pty.path;
    }
    link = std::make_unique<kvxlink::Link>(settings);
    connect();
  }

  // TCP: a fresh socketpair each time the link connects, its meter end
  // served with the same script, requests numbered on.
  void connect() {
    meter = std::make_unique<MeterLine>(framing, script_);
    if (framing == Framing::tcp) {
      ASSERT_TRUE(link->adopt([this] { return meter->connect_pair(); })) << link->last_error();
    } else {
      ASSERT_TRUE(link->open()) << link->last_error();
      meter->serve(pty.master);
    }
  }
  // Every request the meter saw, on every connection.
  std::vector<MeterSide::Request> requests() const { return meter->requests(); }
  // Ends line and link, for a test that starts them again.
  void stop() {
    meter.reset();
    link.reset();
    pty.close();
    while (standin::take_request(device)) {
    }
    device.answers.clear();
    device.errors = 0;
  }

  static kvxlink::Settings rtu_defaults() {
    kvxlink::Settings settings;
    settings.baud = 115200;
    return settings;
  }

  Framing framing = Framing::tcp;
  Pty pty;
  std::unique_ptr<kvxlink::Link> link;
  std::unique_ptr<MeterLine> meter;
  RecordingDevice device;

 private:
  MeterSide::Script script_;
};

class EachFraming : public LineTest, public ::testing::WithParamInterface<Framing> {};
