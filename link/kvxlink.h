// The stand-in host's Modbus master on a real line: it performs the requests a
// device queued with its Modbus base (RTU on a serial device or Modbus TCP) and
// hands each answer back the way the host does, through complete_request, or
// reports the failure through fail_request.
//
// A Link owns one libmodbus context. libmodbus contexts are not thread-safe, so
// a Link and the devices it serves are driven from one thread.
#pragma once

#include <cstdint>
#include <string>

#include "host/kvx_device.h"
#include "standin/standin.h"

struct _modbus;

namespace kvxlink {

struct Settings {
  enum class Transport { tcp, rtu };
  Transport transport = Transport::tcp;

  // Modbus TCP: host name or address, port; the unit id is `slave`.
  std::string host = "127.0.0.1";
  int port = 502;

  // RTU: serial device and its line parameters.
  std::string device;
  int baud = 9600;
  char parity = 'N';  // 'N', 'E' or 'O'
  int data_bits = 8;
  int stop_bits = 1;

  int slave = 1;
  int timeout_ms = 1000;  // answer timeout of one request
  bool debug = false;     // libmodbus dumps every frame on stdout

  // "tcp 127.0.0.1:502 unit 1", "rtu /dev/ttyUSB0 9600 8N1 slave 1".
  std::string describe() const;
};

// Line parameters as the host keeps them on a device (the driver's constructor
// sets its speed); transport, address and timeout stay as given.
Settings with_device_line(Settings settings, const SPModbus& device);

// What the link saw. Latencies are those of requests that got an answer from
// the meter (values or an exception); timeouts would only measure the timeout.
struct Stats {
  std::uint64_t requests = 0;    // taken from devices' queues
  std::uint64_t answered = 0;    // handed over through complete_request
  std::uint64_t errors = 0;      // reported through fail_request, refusals included
  std::uint64_t refused = 0;     // outside Modbus limits, never sent
  std::uint64_t timeouts = 0;    // no answer within the timeout
  std::uint64_t exceptions = 0;  // the meter answered with an exception
  std::uint64_t reconnects = 0;  // the line was opened again after a failure
  double latency_min_ms = 0.0;
  double latency_max_ms = 0.0;
  double latency_total_ms = 0.0;
  std::uint64_t latency_samples = 0;

  double latency_avg_ms() const { return latency_samples == 0 ? 0.0 : latency_total_ms / latency_samples; }
};

class Link {
 public:
  explicit Link(Settings settings);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Opens the serial device or connects. False, with last_error() saying why,
  // when the line cannot be opened. Requests open the line again by themselves
  // after it was lost.
  bool open();
  void close();
  bool is_open() const { return connected_; }

  // Performs the device's queued requests in order, including those its
  // answers queue, until the queue is empty (at most `limit` requests).
  // Returns how many were performed.
  std::size_t service(SPModbus& device, std::size_t limit = 64);

  // Performs one request taken from the device's queue and hands its outcome
  // to the device. True when the meter's answer was handed over.
  bool perform(SPModbus& device, const standin::Request& request);

  const Stats& stats() const { return stats_; }
  const Settings& settings() const { return settings_; }
  // Why the last failed request or open() failed, in a few words.
  const std::string& last_error() const { return last_error_; }

 private:
  bool ensure_open();
  bool read(const standin::Request& request, std::uint16_t* words);
  bool write(const standin::Request& request, std::uint16_t* words);
  void failed(const std::string& what, int error);
  void answered(double ms);

  Settings settings_;
  _modbus* ctx_ = nullptr;
  bool connected_ = false;
  bool ever_connected_ = false;
  Stats stats_;
  std::string last_error_;
};

// One polling round as the host runs it: RefreshStatus, then the link performs
// the device's requests until none is left. True when the round completed, that
// is when the device marked its round done (the host's completion_mark).
bool poll_round(SPModbus& device, Link& link);

}  // namespace kvxlink
