// SPDX-License-Identifier: Apache-2.0
// The probe host's Modbus master: it performs the requests a device queued
// with its Modbus base (RTU on a serial device, Modbus TCP, or RTU frames over
// TCP through a serial device server) and hands each
// answer back the way the host does, through complete_request, or reports the
// failure through fail_request.
//
// A Link owns its port (port.h: the real line on libmodbus, unless a test
// hands it another) and is driven from one thread with the devices it serves.
//
// The link keeps request and answer in step. It reads the answer's bytes
// itself and cuts them into a frame by the frame's own header (on RTU the CRC
// is checked before anything is blamed on a unit); every answer is checked
// against its request (unit id, transaction and protocol id, length,
// function, count or echoed address) and must be complete within the timeout
// by the link's clock, started before the request is sent. Input that comes
// when no answer is awaited is discarded. Over TCP a failure leaves the
// connection behind. RTU keeps at least t3.5 of silence between frames, and
// after a failure in which bytes were heard the next request waits until the
// line has been quiet for one timeout, so that the rest is heard out and
// thrown away.
//
// After an RTU try that heard nothing at all the next request needs only t3.5:
// a dead meter costs one timeout a try. Should the silent try's answer still
// come, within a timeout of its end, it is never taken for the next request's.
// It is told apart by its unit or its shape; where the next request is alike
// (same unit, same answer shape), by coming first, with the next request's
// answer after it: one unit id is one device, which answers in the order it is
// asked and says an answer again only in the same bytes. So each silent try
// may claim one alike answer, a repeat of that is the same answer, and only an
// answer none could have sent is taken; an alike answer that comes alone could
// be either and fails the request. A unit silent only once may just have lost
// a request: the next request alike to it waits until the silent try's answer
// can no longer come (as after any failure), and so does a retry. A unit silent
// twice in a row is taken for absent.
//
// A complete, checked answer after the timeout is late, not silence: the
// first time a unit is silent, and whenever an answer has begun, the request
// listens on for one timeout more, and a whole answer that passes its checks
// then fails it as Cause::late with the timeout that would have done. A unit
// silent twice in a row is not listened for again. Scanning never listens on:
// its tries' late answers are heard during the tries after them (RTU by
// unit; TCP by transaction, on the connection a silent try keeps) and handed
// out by take_late_answers().
//
// A lost line (TCP connection or serial device) is opened again at the next
// request.
//
// RTU over TCP frames, judges and keeps in step as RTU does, silences
// included: behind the device server is a serial line, which does not go
// quiet because a connection is made again, and answers carry no transaction
// id. Only a lost connection is made again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/kvx_device.h"
#include "link/frames.h"
#include "link/line.h"
#include "link/port.h"
#include "link/tap.h"
#include "runtime/requests.h"

namespace kvxlink {

// True for the speeds a serial port can really be set to (the termios B*
// speeds); open() refuses the others.
bool supported_baud(int baud);

// What one try at a unit found (see Link::probe_unit).
enum class Presence {
  answered,     // the unit answered the read
  exception,    // it answered with an exception: a device is there
  no_device,    // a gateway answered for it that no device is there (exception 10 or 11)
  silent,       // no answer within the timeout
  line_error,   // the line cannot be opened or failed otherwise; see last_error()
  interrupted,  // the caller's interrupt ended the try (Settings::interrupt_fd)
};

// Why a request failed: every failed request is counted under exactly one
// (Stats::failed); last_error() says it in words, with what to try.
enum class Cause {
  none,         // the request was answered
  silent,       // not a byte within the timeout
  late,         // a whole answer came after the timeout, one began but was not complete in time, or one may be
                // another try's late answer
  garbled,      // bytes that make no valid frame (RTU: mostly line speed or parity)
  mismatched,   // a well-formed answer, but from another unit or to another transaction or request
  not_modbus,   // TCP: the peer does not speak Modbus TCP
  exception,    // the meter answered with an exception
  no_device,    // a gateway answered that no device is at that unit (exception 10 or 11)
  line_down,    // the line cannot be opened, was lost or refused the request's bytes
  busy,         // RTU: the line does not go quiet before the request
  over_limits,  // outside Modbus limits or unit ids: never sent
  interrupted,  // the caller's interrupt ended it; not a failure of the meter
};
constexpr int cause_count = static_cast<int>(Cause::interrupted) + 1;

// The name a cause goes by in the statistics ("silent", "over Modbus
// limits").
const char* cause_name(Cause cause);
// The causes of failure, in the order the statistics list them.
inline constexpr Cause failure_causes[] = {
    Cause::silent,    Cause::late,      Cause::garbled,   Cause::mismatched, Cause::not_modbus,
    Cause::exception, Cause::no_device, Cause::line_down, Cause::busy,       Cause::over_limits,
};

// The timeout to try after an answer came `seen_ms` after its request: a
// fifth more than was seen, rounded up to a whole 100 ms (1204 ms: 1500).
int suggested_timeout_ms(double seen_ms);

// A try that heard nothing within its timeout, whose checked answer came
// later all the same (scanning: a unit present but slow).
struct LateAnswer {
  int unit = 0;
  double after_ms = 0.0;  // from the request to the answer's last byte
};

// How the link drives RTS for an RS-485 adapter that does not switch its
// direction itself: up (or down) while a request is sent, the other way
// while listening. Through libmodbus's RS-485 mode.
enum class Rts { none, up, down };

// Modbus TCP's port, which serial device servers mostly take for RTU too.
constexpr int modbus_tcp_port = 502;

struct Settings {
  // rtu_tcp: a serial device server in transparent mode, which passes RTU
  // frames (with their CRC) between a TCP connection and its serial line.
  // Framed and kept in step as RTU is (the line behind the server is one);
  // connected, lost and connected again as TCP is.
  enum class Transport { tcp, rtu, rtu_tcp };
  Transport transport = Transport::tcp;

  // Modbus TCP and RTU over TCP: host name or address, port.
  std::string host = "127.0.0.1";
  int port = modbus_tcp_port;
  // Turns `host` into a numeric address: 0 and the address, or a getaddrinfo
  // error code (EAI_NONAME, ...). Empty: the system's resolver. Tests hand in
  // their own, so that no test looks a name up.
  using Resolver = std::function<int(const std::string& host, std::string& address)>;
  Resolver resolve;

  // RTU: serial device and its line parameters.
  std::string device;
  int baud = 9600;
  char parity = 'N';  // 'N', 'E' or 'O'
  int data_bits = 8;
  int stop_bits = 1;
  // Where lock files for serial devices are kept (LCK..ttyUSB0 with the
  // owner's pid); a directory that is not there: none are.
  std::string lock_dir = "/var/lock";

  // The unit id describe() names. Each request goes out under the unit id of
  // the device that queued it (SPModbus::slave_id), so devices share a line.
  int slave = 1;
  int timeout_ms = 1000;  // the whole answer of one request must arrive within it
  int extra_gap_ms = 0;   // RTU: silence kept between frames beyond t3.5, for slow meters
  Rts rts = Rts::none;    // RTU: RTS driven around each request (RS-485 without automatic direction)
  int retries = 0;        // tries again of a failed request (not of an exception answer or a refusal)
  bool debug = false;     // every frame and line event traced on standard error (trace.h)

  // Stop at once: a descriptor that becomes readable when the caller wants
  // the link to stop (the read end of a pipe a SIGINT/SIGTERM handler writes a
  // byte to; -1: none). Every wait of the link polls it besides the line, so a
  // request or a wait for quiet ends within milliseconds of it becoming
  // readable, whatever the timeout; a TCP connection being made (libmodbus's
  // connect) ends when the signal interrupts it, and the link then finds the
  // descriptor readable. The request ends with Cause::interrupted
  // (Presence::interrupted for a try): the device hears fail_request, so its
  // round ends; Stats::interrupted counts it, not Stats::errors; service()
  // performs no more of the device's requests. The link never reads the
  // descriptor: once readable, every request ends at once until the caller
  // drains it. Not owned.
  int interrupt_fd = -1;

  // "tcp 127.0.0.1:502 unit 1", "rtu /dev/ttyUSB0 9600 8N1 slave 1",
  // "rtu-tcp 127.0.0.1:502 slave 1".
  std::string describe() const;
};

// Line parameters as the host keeps them on a device (the driver's constructor
// sets its speed); transport, address and timeout stay as given.
Settings with_device_line(Settings settings, const SPModbus& device);

// What the link saw. Latencies are those of requests that got an answer from
// the meter (values or an exception); timeouts would only measure the timeout.
// requests = answered + errors + interrupted.
struct Stats {
  std::uint64_t requests = 0;              // taken from devices' queues, and probe_unit's tries
  std::uint64_t answered = 0;              // handed over through complete_request (tries: answered)
  std::uint64_t errors = 0;                // reported through fail_request (tries: not answered), refusals included
  std::uint64_t failed[cause_count] = {};  // errors by cause (index: the Cause); they add up to errors
  std::uint64_t interrupted = 0;           // ended by the caller's interrupt: not errors
  std::uint64_t retries = 0;               // tries again after a failed try (Settings::retries)
  std::uint64_t reconnects = 0;            // the line was opened again after a failure
  std::uint64_t discarded = 0;             // bytes that arrived when no answer was awaited, or made no answer
  // Time spent before requests waiting for the line: RTU's silence between
  // frames and the quiet after a failure (of whichever meter), TCP's
  // connection made again after a failure. Not the meter's: the probe keeps
  // it out of round times.
  double line_wait_ms = 0.0;
  double latency_min_ms = 0.0;
  double latency_max_ms = 0.0;
  double latency_total_ms = 0.0;
  std::uint64_t latency_samples = 0;

  std::uint64_t count(Cause cause) const { return failed[static_cast<int>(cause)]; }
  double latency_avg_ms() const { return latency_samples == 0 ? 0.0 : latency_total_ms / latency_samples; }
};

class Link {
 public:
  // On the real line the settings name.
  explicit Link(Settings settings);
  // On `port` (a test's or the fuzzer's line in virtual time).
  Link(Settings settings, std::unique_ptr<Port> port);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Opens the serial device or connects. False, with last_error() saying why,
  // when the line cannot be opened. Requests open the line again by themselves
  // after it was lost.
  bool open();
  void close();
  bool is_open() const { return port_->is_open(); }

  // Performs the device's queued requests in order, including those its
  // answers queue, until the queue is empty (at most `limit` requests).
  // Returns how many were performed.
  std::size_t service(SPModbus& device, std::size_t limit = 64);

  // Performs one request taken from the device's queue and hands its outcome
  // to the device. True when the meter's answer was handed over.
  bool perform(SPModbus& device, const runtime::Request& request);

  // One read of the holding register at `address` under unit id `unit`, with
  // `timeout_ms` for this try only (scanning a line for meters). Counted in
  // stats() like a device's request. Answered, `word` (when given) gets the
  // register read.
  Presence probe_unit(int unit, int address, int timeout_ms, std::uint16_t* word = nullptr);
  // The late answers of probe_unit's silent tries heard since the last call:
  // during later tries, in the quiet before them, or in hear_out().
  std::vector<LateAnswer> take_late_answers();
  // Listens until the answers of the last silent tries can no longer come
  // (a timeout after each), so that the last units tried are heard out too.
  void hear_out();

  // One read of `count` registers from `address` of `unit`, outside any
  // device: holding registers (function 3) or input registers (4), coils (1)
  // or discrete inputs (2), for a look at an unfamiliar meter's map.
  // Cause::none with `words` the registers (the bits, a word each, 0 or 1);
  // any other cause as a device's request fails, last_error() and
  // last_reason() saying it, `words` left empty. Outside Modbus limits (a
  // count of 1 to 125 registers or 2000 bits inside 0..65535, functions 1 to
  // 4, the unit ids of the line) nothing is sent (Cause::over_limits). Counted in stats() like a device's request.
  Cause read_registers(int unit, int function, int address, int count, std::vector<std::uint16_t>& words);

  // One request the link has no device form for, a scan's question of who
  // a device is: report server id (function 17) or read device
  // identification (43, MEI type 14), under `unit` with `timeout_ms` for
  // this try, made as probe_unit's tries are (no listening on; a late answer
  // is heard by the tries after it). Cause::none with `pdu` the checked
  // answer's PDU, function code first; any other cause as a device's request
  // fails, `pdu` left empty. Other functions: Cause::over_limits, nothing
  // sent. Counted in stats() like a device's request.
  Cause ask(int unit, const frames::Pdu& request, int timeout_ms, std::vector<std::uint8_t>& pdu);

  // Serves Modbus TCP over stream sockets that `connect` hands over already
  // connected, one each time the link (re)connects; the link owns each one
  // (tests: one end of a socketpair). `connect` returns -1 when there is
  // nothing to connect to.
  using Connector = std::function<int()>;
  bool adopt(Connector connect);

  // Tells `tap` (not owned; null: none) of everything that crosses the line
  // from now on, with wall-clock times: every frame both ways, bytes that made
  // no frame, timeouts, the line opened (with its TCP endpoints) and closed.
  // The link's destructor tells it nothing, so a tap may go first. With
  // Settings::debug the link also traces on standard error (trace.h).
  void set_tap(Tap* tap) { tap_ = tap; }

  // RTU: the silence kept before each request, t3.5 plus extra_gap_ms.
  double frame_gap_ms() const;

  const Stats& stats() const { return stats_; }
  const Settings& settings() const { return settings_; }
  // Why the last failed request or open() failed, in a few words, with what
  // to try: "read 64 at 5505: no answer within 1000 ms: check the unit id, ...".
  const std::string& last_error() const { return last_error_; }
  // The cause of the last request's outcome (Cause::none when answered).
  Cause last_cause() const { return last_cause_; }
  // The same without the request it was about: "the meter refused the write:
  // exception 2, illegal data address".
  const std::string& last_reason() const { return last_reason_; }
  // The code of the last exception answer (0 before any).
  int last_exception() const { return last_exception_; }

 private:
  struct Answer {
    std::uint8_t frame[modbus::max_tcp_adu_size] = {};
    int length = 0;
  };
  // A try that heard nothing: its answer may still come, until `until`.
  struct Silent {
    int unit = 0;
    frames::Pdu request;
    std::uint16_t transaction = 0;  // TCP
    Clock::time_point sent;
    Clock::time_point until;
  };
  class Reader;
  class Aside;
  enum class Kind { read, write };

  bool ensure_open();
  bool unit_allowed(int unit);
  Cause perform_once(int unit, const frames::Pdu& pdu, Kind kind, int timeout_ms, int late_ms, Answer& answer);
  Cause exchange(int unit, const frames::Pdu& request, Kind kind, int timeout_ms, int late_ms, Answer& answer);
  Cause line_ready(int timeout_ms);
  Cause receive(int unit, const frames::Pdu& request, Kind kind, int timeout_ms, int late_ms, Clock::time_point start,
                Answer& answer);
  bool listens_late(const Reader& reader, const frames::Expect& expect, int late_ms) const;
  Cause late_answer(Reader& reader, int size, double took, int timeout_ms);
  void note_late_answers(const std::uint8_t* bytes, std::size_t length);
  void note_late(const Silent& which);
  void hear_other_master(const std::vector<std::uint8_t>& thrown, bool first);
  bool put_aside(Reader& reader, int size, Clock::time_point sent, const frames::Verdict& own, Aside& aside);
  Cause taken(Reader& reader, int size, const frames::Verdict& verdict, Kind kind, int unit, double took,
              int timeout_ms, Answer& answer);
  Cause judged(const frames::Verdict& verdict, Kind kind, int unit, double took, int timeout_ms);
  Cause timed_out(Reader& reader, bool held, const frames::Expect& expect, int timeout_ms);
  Cause garbled(Reader& reader, Clock::time_point deadline, int timeout_ms);
  Cause not_modbus(Reader& reader, int timeout_ms);
  Cause fail(Cause cause, const std::string& why, bool heard, int timeout_ms);
  Cause say(Cause cause, const std::string& why);
  void count_failure(Cause cause);
  bool late_answer_to_silent(const std::uint8_t* frame, int size, Clock::time_point sent, const frames::Verdict& own,
                             bool& alike, Silent& which);
  void forget_silent(Clock::time_point now);
  line::Discard discard_sink();
  void tell(TapEvent::Kind kind, const std::uint8_t* bytes, std::size_t length, int unit, const std::string& text);
  void latency(double ms);
  // Modbus TCP's framing (MBAP); RTU over TCP frames as RTU does.
  bool tcp() const { return settings_.transport == Settings::Transport::tcp; }
  bool rtu_tcp() const { return settings_.transport == Settings::Transport::rtu_tcp; }
  frames::Framing framing() const { return tcp() ? frames::Framing::tcp : frames::Framing::rtu; }

  Settings settings_;
  std::unique_ptr<Port> port_;
  bool ever_connected_ = false;
  Stats stats_;
  std::string last_error_;
  std::string last_reason_;
  Cause last_cause_ = Cause::none;
  int last_exception_ = 0;
  std::string what_;  // the request being performed, for last_error()
  Tap* tap_ = nullptr;
  std::unique_ptr<Tap> trace_;  // Settings::debug
  int unit_ = -1;               // the unit and PDU of the try being made
  const frames::Pdu* request_ = nullptr;

  // Keeping in step: when the line was last heard, how long it must then stay
  // quiet before the next request, and how long once bytes come while it
  // waits (t3.5 both after an answer; t3.5, then a whole timeout, after a try
  // that heard nothing; a whole timeout after a failure that heard bytes).
  Clock::time_point heard_;
  double quiet_ms_ = 0.0;
  double quiet_after_bytes_ms_ = 0.0;
  std::vector<Silent> silent_;            // tries that heard nothing, whose answers may still come
  std::uint8_t silent_streak_[256] = {};  // by unit: tries in a row that heard nothing
  bool listen_first_ = false;             // RTU: the line opened, no request sent yet: listen for a frame's time
  bool crc_passed_ = false;               // RTU: a frame heard on this line setting has passed its CRC
  std::string other_master_;              // RTU: another master heard on the line, in words; empty: none
  bool keep_on_silence_ = false;          // TCP, scanning: a silent try keeps the connection for its late answer
  std::vector<LateAnswer> late_answers_;  // of scanning's silent tries
  bool stale_ = false;                    // TCP: bytes came after an answer; a fresh connection for the next request
  std::uint16_t transaction_ = 0;
  Clock::time_point sent_;  // when the try being made went out
};

// One polling round as the host runs it: RefreshStatus, then the link performs
// the device's requests until none is left. True when the round completed, that
// is when the device marked its round done (the host's completion_mark).
bool poll_round(SPModbus& device, Link& link);

}  // namespace kvxlink
