// The stand-in host's Modbus master on a real line: it performs the requests a
// device queued with its Modbus base (RTU on a serial device or Modbus TCP) and
// hands each answer back the way the host does, through complete_request, or
// reports the failure through fail_request.
//
// A Link owns one libmodbus context. libmodbus contexts are not thread-safe, so
// a Link and the devices it serves are driven from one thread.
//
// On a real line the link keeps request and answer in step: input that arrives
// when no answer is awaited is discarded; after a failed exchange the next
// request waits until the line has been quiet for one answer timeout (a late
// answer is thrown away, not taken for the next one's); RTU keeps at least
// t3.5 of silence between frames; every answer is checked against its request
// (unit id, transaction and protocol id, length, function, count or echoed
// address) and must be complete within the timeout. A lost line (TCP
// connection or serial device) is opened again at the next request.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "host/kvx_device.h"
#include "link/frames.h"
#include "link/line.h"
#include "runtime/requests.h"

struct _modbus;

namespace kvxlink {

// True for the speeds a serial port can really be set to (the termios B*
// speeds); open() refuses the others.
bool supported_baud(int baud);

// What one try at a unit found (see Link::probe_unit).
enum class Presence {
  answered,    // the unit answered the read
  exception,   // it answered with an exception: a device is there
  silent,      // no answer within the timeout
  line_error,  // the line cannot be opened or failed otherwise; see last_error()
};

struct Settings {
  enum class Transport { tcp, rtu };
  Transport transport = Transport::tcp;

  // Modbus TCP: host name or address, port.
  std::string host = "127.0.0.1";
  int port = 502;

  // RTU: serial device and its line parameters.
  std::string device;
  int baud = 9600;
  char parity = 'N';  // 'N', 'E' or 'O'
  int data_bits = 8;
  int stop_bits = 1;

  // The unit id describe() names. Each request goes out under the unit id of
  // the device that queued it (SPModbus::slave_id), so devices share a line.
  int slave = 1;
  int timeout_ms = 1000;  // the whole answer of one request must arrive within it
  int extra_gap_ms = 0;   // RTU: silence kept between frames beyond t3.5, for slow meters
  bool debug = false;     // every frame is dumped on stdout

  // "tcp 127.0.0.1:502 unit 1", "rtu /dev/ttyUSB0 9600 8N1 slave 1".
  std::string describe() const;
};

// Line parameters as the host keeps them on a device (the driver's constructor
// sets its speed); transport, address and timeout stay as given.
Settings with_device_line(Settings settings, const SPModbus& device);

// What the link saw. Latencies are those of requests that got an answer from
// the meter (values or an exception); timeouts would only measure the timeout.
struct Stats {
  std::uint64_t requests = 0;    // taken from devices' queues, and probe_unit's tries
  std::uint64_t answered = 0;    // handed over through complete_request (tries: answered)
  std::uint64_t errors = 0;      // reported through fail_request (tries: not answered), refusals included
  std::uint64_t refused = 0;     // outside Modbus limits or unit ids, never sent
  std::uint64_t timeouts = 0;    // no answer within the timeout
  std::uint64_t exceptions = 0;  // the meter answered with an exception
  std::uint64_t reconnects = 0;  // the line was opened again after a failure
  std::uint64_t rejected = 0;    // answers that failed a check against their request
  std::uint64_t discarded = 0;   // bytes that arrived when no answer was awaited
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
  bool perform(SPModbus& device, const runtime::Request& request);

  // One read of the holding register at `address` under unit id `unit`, with
  // `timeout_ms` for this try only (scanning a line for meters). Counted in
  // stats() like a device's request.
  Presence probe_unit(int unit, int address, int timeout_ms);

  // Serves Modbus TCP over stream sockets that `connect` hands over already
  // connected, one each time the link (re)connects; the link owns each one
  // (tests and the fuzzer: one end of a socketpair). `connect` returns -1
  // when there is nothing to connect to.
  using Connector = std::function<int()>;
  bool adopt(Connector connect);

  // RTU: the silence kept before each request, t3.5 plus extra_gap_ms.
  double frame_gap_ms() const;

  const Stats& stats() const { return stats_; }
  const Settings& settings() const { return settings_; }
  // Why the last failed request or open() failed, in a few words.
  const std::string& last_error() const { return last_error_; }

 private:
  enum class Outcome { answered, exception, timeout, rejected, busy, line_error };
  // An answer as it came off the line.
  struct Answer {
    std::uint8_t frame[frames::max_adu_size] = {};
    int length = 0;
  };

  bool ensure_open();
  bool connect_line();
  bool unit_allowed(int unit);
  Outcome exchange(const std::string& what, int unit, const frames::Pdu& request, int timeout_ms, Answer& answer);
  bool line_ready(int timeout_ms, Outcome& failure);
  bool send(int unit, const frames::Pdu& request);
  Outcome receive(int unit, const frames::Pdu& request, int timeout_ms, line::Clock::time_point sent, Answer& answer);
  Outcome fail(Outcome outcome, const std::string& why, int timeout_ms);
  void latency(double ms);

  Settings settings_;
  _modbus* ctx_ = nullptr;
  bool connected_ = false;
  bool ever_connected_ = false;
  Connector connector_;
  Stats stats_;
  std::string last_error_;
  std::string what_;  // the request being performed, for last_error()

  // Keeping in step: when the line was last heard, and how long it must then
  // stay quiet before the next request (t3.5, or a whole timeout after a
  // failure).
  line::Clock::time_point heard_;
  double quiet_ms_ = 0.0;
  std::uint16_t transaction_ = 0;
};

// One polling round as the host runs it: RefreshStatus, then the link performs
// the device's requests until none is left. True when the round completed, that
// is when the device marked its round done (the host's completion_mark).
bool poll_round(SPModbus& device, Link& link);

}  // namespace kvxlink
