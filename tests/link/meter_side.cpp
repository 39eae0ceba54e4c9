// SPDX-License-Identifier: Apache-2.0
#include "tests/link/meter_side.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Plays a meter on one end of a line: a worker thread gathers incoming bytes, cuts whole requests
// off them, records each one and writes back whatever the script returns for it. The request list
// is shared with the caller's thread under a mutex, while the byte buffer stays with the worker.
// Static builders give scripts well-formed answers, which they may then spoil. A second class
// keeps one meter's history across connections: it retires the current worker before starting the
// next, so serials run on.
int be16(const std::uint8_t* bytes) { return (bytes[0] << 8) | bytes[1]; }

void put_be16(MeterSide::Bytes& out, int value) {
  out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// Repeats after a short write, so a piece goes out whole unless the line fails. Sockets need
// send() for MSG_NOSIGNAL, without which a closed peer would raise SIGPIPE and end the process; a
// pty takes only write().
void write_all(int fd, const MeterSide::Bytes& bytes, bool socket) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = socket ? send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL)
                             : write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the link hung up: nothing to answer to
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

MeterSide::MeterSide(Framing framing, int fd, Script script, int first_serial)
    : framing_(framing), fd_(fd), script_(std::move(script)), first_serial_(first_serial) {
  // Made before the thread starts, since serve() polls it. On failure both ends are -1, which
  // poll() ignores.
  if (pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] { serve(); });
}

MeterSide::~MeterSide() {
  // The thread must be joined before the pipe it polls is closed.
  stop();
  for (int fd : wake_)
    if (fd >= 0) close(fd);
}

void MeterSide::stop() {
  // Makes a second call harmless, as when the destructor follows an explicit stop().
  if (!thread_.joinable()) return;
  const char byte = 1;
  if (write(wake_[1], &byte, 1) < 0) {
    // the thread also ends when the line does
  }
  // The wake byte is noticed only between polls, so an answer in progress, its delays included, is
  // played out first.
  thread_.join();
}

std::vector<MeterSide::Request> MeterSide::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void MeterSide::write_now(const Bytes& bytes) const { write_all(fd_, bytes, framing_ == Framing::tcp); }

void MeterSide::serve() {
  Bytes buffer;
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    std::uint8_t bytes[512];
    // Waiting bytes are read even when a hang-up is flagged with them, so what the link sent just
    // before closing is still served.
    const ssize_t n = (p[0].revents & POLLIN) != 0 ? read(fd_, bytes, sizeof bytes) : -1;
    if (n > 0) {
      buffer.insert(buffer.end(), bytes, bytes + n);
    } else if (framing_ == Framing::tcp && (n == 0 || (p[0].revents & (POLLHUP | POLLERR)) != 0)) {
      return;  // the link closed its end
    } else if (n <= 0) {
      // A pty whose other end is closed until the link opens it again.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    Request request;
    // One read may bring several requests or part of one; an incomplete rest stays in the buffer
    // for the next read.
    while (take_request(framing_, buffer, request)) {
      request.arrived = Clock::now();
      answer(request, !buffer.empty());
    }
  }
}

// One whole request off the front of the buffer; what cannot start one is dropped.
bool MeterSide::take_request(Framing framing, Bytes& buffer, Request& request) {
  const bool tcp = framing == Framing::tcp;
  const std::size_t at = tcp ? 7 : 1;  // the function code
  std::size_t size = 0;
  if (tcp) {
    if (buffer.size() < 6) return false;
    const int length = be16(buffer.data() + 4);
    if (length < 2 || length > 254) {
      buffer.clear();
      return false;
    }
    // The length field counts what follows the first six bytes, unit id included: a read request
    // has length 6 and takes 12 bytes.
    size = 6 + static_cast<std::size_t>(length);
  } else {
    if (buffer.size() < 2) return false;
    const int function = buffer[1];
    if (function == 0x01 || function == 0x02 || function == 0x03 || function == 0x04 || function == 0x06) {
      size = 8;
    } else if (function == 0x11) {  // report server id: no fields
      size = 4;
    } else if (function == 0x2B) {  // read device identification: MEI type, category, object
      size = 7;
    } else if (function == 0x10) {
      if (buffer.size() < 7) return false;
      // Seven bytes up to and including the byte count, the data, then two of CRC: two registers
      // give a count of 4 and a size of 13. The CRC itself is not checked.
      size = 9 + buffer[6];
    } else {
      buffer.clear();
      return false;
    }
  }
  if (buffer.size() < size) return false;
  // The caller reuses one object in its loop, so fields left from the previous request are cleared
  // here.
  request = Request{};
  request.frame.assign(buffer.begin(), buffer.begin() + static_cast<long>(size));
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(size));
  request.transaction = tcp ? static_cast<std::uint16_t>(be16(request.frame.data())) : 0;
  request.unit = request.frame[at - 1];
  request.function = request.frame[at];
  request.address = size >= at + 3 ? be16(request.frame.data() + at + 1) : 0;
  // In a single-register write this field holds the value, not a count, hence the fixed 1.
  request.count = request.function == 0x06 ? 1 : size >= at + 5 ? be16(request.frame.data() + at + 3) : 0;
  return true;
}

void MeterSide::answer(Request request, bool more_waiting) {
  std::size_t index = 0;
  {
    // Held only while recording: the script and its delays run unlocked, so requests() does not
    // wait for them.
    std::lock_guard<std::mutex> lock(mutex_);
    request.serial = first_serial_ + static_cast<int>(requests_.size());
    index = requests_.size();
    requests_.push_back(request);
  }
  const std::vector<Write> writes = script_(request);
  // Bytes already taken into the buffer no longer show in FIONREAD, so they are passed in
  // separately.
  bool overtaken = more_waiting;
  Clock::time_point answered = Clock::now();
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (writes[i].delay.count() > 0) std::this_thread::sleep_for(writes[i].delay);
    // Before the last piece: until that arrives no link that is still
    // waiting for this answer can have sent anything else.
    int waiting = 0;
    if (i + 1 == writes.size() && ioctl(fd_, FIONREAD, &waiting) == 0 && waiting > 0) overtaken = true;
    // Taken before the write: the link cannot hear the last byte earlier,
    // while a clock read after it may come late on a loaded machine and make
    // the silence that followed look shorter than it was.
    if (i + 1 == writes.size()) answered = Clock::now();
    write_now(writes[i].bytes);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  requests_[index].answered = answered;
  requests_[index].overtaken = overtaken;
}

MeterSide::Bytes MeterSide::frame(Framing framing, const Request& to, const Bytes& pdu) {
  Bytes out;
  out.reserve(pdu.size() + 7);
  if (framing == Framing::tcp) {
    put_be16(out, to.transaction);
    put_be16(out, 0);
    // The unit id counts too: eight registers make a PDU of 18 bytes, a length of 19 and a frame
    // of 25. The same answer on RTU is 21 bytes.
    put_be16(out, static_cast<int>(pdu.size()) + 1);
    out.push_back(to.unit);
    out.insert(out.end(), pdu.begin(), pdu.end());
    return out;
  }
  out.push_back(to.unit);
  out.insert(out.end(), pdu.begin(), pdu.end());
  const std::uint16_t crc = crc16(out.data(), out.size());
  out.push_back(static_cast<std::uint8_t>(crc & 0xFF));  // low byte first
  out.push_back(static_cast<std::uint8_t>(crc >> 8));
  return out;
}

// The byte count follows from the words given, not from the request, so a script can answer with a
// wrong register count.
MeterSide::Bytes MeterSide::read_answer(Framing framing, const Request& to, const std::vector<std::uint16_t>& words) {
  // Input registers (function 4) are answered in kind; anything else as holding.
  Bytes pdu{static_cast<std::uint8_t>(to.function == 0x04 ? 0x04 : 0x03), static_cast<std::uint8_t>(2 * words.size())};
  pdu.reserve(2 + 2 * words.size());
  for (std::uint16_t word : words) put_be16(pdu, word);
  return frame(framing, to, pdu);
}

// Repeats the function code and the two 16-bit fields after it, which is how both kinds of
// register write are confirmed. Header or CRC are built afresh, so an altered unit still yields a
// valid frame. The request must hold those five bytes.
MeterSide::Bytes MeterSide::echo(Framing framing, const Request& to) {
  const std::size_t at = framing == Framing::tcp ? 7 : 1;
  const Bytes pdu(to.frame.begin() + static_cast<long>(at), to.frame.begin() + static_cast<long>(at + 5));
  return frame(framing, to, pdu);
}

// The high bit marks a refusal: function 0x03 comes back as 0x83, followed by the code.
MeterSide::Bytes MeterSide::exception(Framing framing, const Request& to, int code) {
  return frame(framing, to, Bytes{static_cast<std::uint8_t>(to.function | 0x80), static_cast<std::uint8_t>(code)});
}

std::uint16_t MeterSide::crc16(const std::uint8_t* bytes, std::size_t length) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < length; ++i) {
    crc ^= bytes[i];
    // Works from the low bit up, so the polynomial appears in its bit-reversed form, 0xA001.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

MeterLine::MeterLine(MeterSide::Framing framing, MeterSide::Script script)
    : framing_(framing), script_(std::move(script)) {}

MeterLine::~MeterLine() { stop(); }

// The caller owns the returned end. If no pair can be made, the current meter goes on serving.
int MeterLine::connect_pair() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return -1;
  serve(pair[1]);
  // Closed only now, after serve() has joined the old thread, which might otherwise use a
  // descriptor number already given to something else.
  if (pair_fd_ >= 0) close(pair_fd_);
  pair_fd_ = pair[1];
  return pair[0];
}

void MeterLine::retire() {
  if (!meter_) return;
  const std::vector<MeterSide::Request> seen = meter_->requests();
  past_.insert(past_.end(), seen.begin(), seen.end());
  meter_.reset();
}

void MeterLine::serve(int fd) {
  retire();
  fd_ = fd;
  // Counted after retire() has moved the old requests over: with three in the past, the next is
  // number 4.
  meter_ = std::make_unique<MeterSide>(framing_, fd, script_, static_cast<int>(past_.size()) + 1);
}

void MeterLine::stop() {
  retire();
  if (pair_fd_ >= 0) close(pair_fd_);
  pair_fd_ = -1;
}

std::vector<MeterSide::Request> MeterLine::requests() const {
  // Past requests come first, which keeps the list in serial order.
  std::vector<MeterSide::Request> all = past_;
  if (meter_) {
    const std::vector<MeterSide::Request> now = meter_->requests();
    all.insert(all.end(), now.begin(), now.end());
  }
  return all;
}
