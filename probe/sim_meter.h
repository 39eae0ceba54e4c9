// SPDX-License-Identifier: Apache-2.0
// A simulated three-phase meter behind a real Modbus TCP server on loopback, so
// that the probe drives the driver through the same link as a real meter. It
// runs on a thread of its own with its own libmodbus context.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "probe/loopback_server.h"

struct _modbus_mapping_t;

class SimMeter {
 public:
  enum class Fault { none, timeout, exception, drop };

  struct Options {
    Fault fault = Fault::none;
    int fault_at = 2;      // first round (read of the measurement block) that misbehaves
    int fault_rounds = 1;  // how many rounds in a row
    int unit = 1;          // the unit id it answers; requests for others go unanswered
  };

  // What it says it is, asked: read device identification's basic objects
  // (these two and the probe's version), and report server id (its unit id,
  // "running", then these two).
  static constexpr const char* vendor_name = "qrm710-probe";
  static constexpr const char* product_code = "simulated meter";

  // The register window the meter serves; anything outside it is answered
  // with "illegal data address", writes included.
  static constexpr int first_register = 5000;
  static constexpr int register_count = 600;

  // What one register of the measurement block (64 from 5505) shows in a
  // round, before it is rounded into the register.
  struct Reading {
    int word;        // within the block
    const char* id;  // the measurement's id (probe/snapshot_keys.h)
    double value;
  };
  static constexpr int readings_per_round = 32;
  // Three phases around 230 V and 50 Hz, loads that wander from round to
  // round. Words of the block not listed read 0.
  static std::array<Reading, readings_per_round> readings(int round);

  // The energy counters: signed 32-bit pairs of the energy block (8 from
  // 5069), high word first, counting up in tenths of kWh and kvarh.
  struct Counter {
    int word;  // of the high half
    const char* id;
    std::uint32_t start;  // just below a carry into the high word, for some
  };
  static const Counter counters[4];

  explicit SimMeter(Options options);
  ~SimMeter();
  SimMeter(const SimMeter&) = delete;
  SimMeter& operator=(const SimMeter&) = delete;

  // Listens on 127.0.0.1 on a port the system picks and starts serving. False,
  // with `error` set, when that fails.
  bool start(std::string& error);
  void stop();
  int port() const { return server_.port(); }

 private:
  void handle(const std::uint8_t* request, int length, LoopbackServer::Client& client);
  bool say_who(const std::uint8_t* request, int length, LoopbackServer::Client& client);
  void advance();
  void count_energy(double total_p, double total_q);
  bool faulty(int round) const;

  Options options_;
  _modbus_mapping_t* map_ = nullptr;
  int round_ = 0;
  std::vector<bool> pinned_;  // written by a client: no longer simulated
  std::uint32_t energy_[4] = {};
  // Last: stopped, and its thread joined, before the registers go.
  LoopbackServer server_;
};
