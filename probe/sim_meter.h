// A simulated three-phase meter behind a real Modbus TCP server on loopback, so
// that the probe drives the driver through the same link as a real meter. It
// runs on a thread of its own with its own libmodbus context.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

struct _modbus;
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

  // The register window the meter serves; anything outside it is answered
  // with "illegal data address", writes included.
  static constexpr int first_register = 5000;
  static constexpr int register_count = 600;

  explicit SimMeter(Options options);
  ~SimMeter();
  SimMeter(const SimMeter&) = delete;
  SimMeter& operator=(const SimMeter&) = delete;

  // Listens on 127.0.0.1 on a port the system picks and starts serving. False,
  // with `error` set, when that fails.
  bool start(std::string& error);
  void stop();
  int port() const { return port_; }

 private:
  void serve();
  void handle(const std::uint8_t* request, int length);
  void advance();
  void count_energy(double total_p, double total_q);
  bool faulty(int round) const;
  void hang_up();

  Options options_;
  _modbus* ctx_ = nullptr;
  _modbus_mapping_t* map_ = nullptr;
  int listen_fd_ = -1;
  int client_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  int round_ = 0;
  std::vector<bool> pinned_;  // written by a client: no longer simulated
  std::uint32_t energy_[4] = {};
  std::thread thread_;
};
