// SPDX-License-Identifier: Apache-2.0
#include "link/capture_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <pcap/pcap.h>

namespace kvxlink {
namespace {

constexpr int snapshot_length = 65535;
constexpr std::size_t record_header = 16;  // a pcap packet record's header
// A segment's payload at most: what IPv4 can carry under its 16-bit length.
constexpr std::size_t largest_payload = 65535 - capture::ipv4_header_size - capture::tcp_header_size;

std::string errno_text() { return std::strerror(errno); }

}  // namespace

CaptureWriter::CaptureWriter(Options options) : options_(std::move(options)) {}

CaptureWriter::~CaptureWriter() {
  // The normal end: the connection ends as on the wire, with the probe's FIN.
  if (connected_ && dumper_ != nullptr)
    segment(std::chrono::system_clock::now(), true, capture::tcp_ack | capture::tcp_fin, nullptr, 0);
  close_file();
  if (dead_ != nullptr) pcap_close(dead_);
}

bool CaptureWriter::open() {
  if (dead_ == nullptr && !options_.rtu)
    dead_ = pcap_open_dead_with_tstamp_precision(DLT_RAW, snapshot_length, PCAP_TSTAMP_PRECISION_MICRO);
  if (dead_ == nullptr && !options_.rtu) {
    error_ = options_.path + ": libpcap cannot make a capture";
    return false;
  }
  // The file a full one becomes is checked now, before anything is lost.
  const std::string previous = options_.path + ".1";
  const EvidenceFile target = EvidenceFile::check_capture_target(previous, options_.replace);
  if (!target.ok()) {
    refusal_ = target.problem();
    failed(previous + " (where a full capture goes): " + target.why());
    return false;
  }
  return start_file(true);
}

// The first file may replace a capture when asked; one after a turn over is
// made anew, as FILE was renamed away.
bool CaptureWriter::start_file(bool first) {
  EvidenceFile opened =
      first ? EvidenceFile::capture(options_.path, options_.replace) : EvidenceFile::create(options_.path);
  if (!opened.ok()) {
    if (first) refusal_ = opened.problem();
    failed(opened.why());
    return false;
  }
  std::FILE* file = fdopen(opened.fd(), "wb");
  if (file == nullptr) {
    failed("cannot open: " + errno_text());
    return false;
  }
  opened.release();
  in_file_ = 0;
  if (options_.rtu) {
    rtu_file_ = file;
    const capture::Bytes start = capture::pcapng_start(capture::linktype_rtu, snapshot_length);
    if (std::fwrite(start.data(), 1, start.size(), rtu_file_) != start.size() || std::fflush(rtu_file_) != 0) {
      failed("cannot write: " + errno_text());
      return false;
    }
    return true;
  }
  dumper_ = pcap_dump_fopen(dead_, file);
  if (dumper_ == nullptr) {
    std::fclose(file);
    failed(std::string("cannot start the capture: ") + pcap_geterr(dead_));
    return false;
  }
  in_file_ = 0;
  if (pcap_dump_flush(dumper_) != 0) {
    failed("cannot write: " + errno_text());
    return false;
  }
  return true;
}

void CaptureWriter::close_file() {
  if (dumper_ != nullptr) pcap_dump_close(dumper_);
  dumper_ = nullptr;
  if (rtu_file_ != nullptr) std::fclose(rtu_file_);
  rtu_file_ = nullptr;
}

void CaptureWriter::failed(const std::string& what) {
  if (error_.empty()) error_ = options_.path + ": " + what;
  close_file();
}

void CaptureWriter::event(const TapEvent& event) {
  if (dumper_ == nullptr && rtu_file_ == nullptr) return;
  if (options_.rtu)
    rtu_event(event);
  else
    tcp_event(event);
}

// On RTU the frames are all there is, each with its direction: an empty
// packet marks where an answer was awaited in vain or the line was lost, and
// a packet's comment says what went wrong, in the words of TCP's notes.
void CaptureWriter::rtu_event(const TapEvent& event) {
  using capture::Direction;
  switch (event.kind) {
    case TapEvent::Kind::sent:
      write_rtu(event.when, event.bytes, event.length, Direction::outbound, "");
      return;
    case TapEvent::Kind::received:
      write_rtu(event.when, event.bytes, event.length, Direction::inbound,
                event.text.empty() ? std::string() : "answer rejected: " + event.text);
      return;
    case TapEvent::Kind::discarded:
      write_rtu(
          event.when, event.bytes, event.length, Direction::inbound,
          std::to_string(event.length) + " bytes discarded" + (event.text.empty() ? std::string() : ": " + event.text));
      return;
    case TapEvent::Kind::timeout:
      write_rtu(event.when, nullptr, 0, Direction::none, "timeout: " + event.text);
      return;
    case TapEvent::Kind::closed:
      write_rtu(event.when, nullptr, 0, Direction::none,
                "line closed" + (event.text.empty() ? std::string() : ": " + event.text));
      return;
    case TapEvent::Kind::opened:
      return;
  }
}

void CaptureWriter::write_rtu(Time when, const std::uint8_t* bytes, std::size_t length, capture::Direction direction,
                              const std::string& comment) {
  const capture::Bytes record = capture::pcapng_packet(when, bytes, length, direction, comment);
  if (rtu_file_ == nullptr || !rotate(record.size())) return;
  if (std::fwrite(record.data(), 1, record.size(), rtu_file_) != record.size() || std::fflush(rtu_file_) != 0) {
    failed("cannot write: " + errno_text());
    return;
  }
  ++packets_;
  ++in_file_;
}

void CaptureWriter::tcp_event(const TapEvent& event) {
  using capture::tcp_ack;
  switch (event.kind) {
    case TapEvent::Kind::opened:
      connect(event.when, event);
      connected_ = true;
      return;
    case TapEvent::Kind::sent:
      segment(event.when, true, tcp_ack | capture::tcp_psh, event.bytes, event.length);
      return;
    case TapEvent::Kind::received:
      segment(event.when, false, tcp_ack | capture::tcp_psh, event.bytes, event.length);
      if (!event.text.empty()) note(event.when, "answer rejected: " + event.text);
      return;
    case TapEvent::Kind::discarded:
      segment(event.when, false, tcp_ack | capture::tcp_psh, event.bytes, event.length);
      note(event.when, std::to_string(event.length) + " bytes discarded" +
                           (event.text.empty() ? std::string() : ": " + event.text));
      return;
    case TapEvent::Kind::timeout:
      note(event.when, "timeout: " + event.text);
      return;
    case TapEvent::Kind::closed:
      segment(event.when, true, tcp_ack | capture::tcp_fin, nullptr, 0);
      ++local_seq_;
      connected_ = false;
      if (!event.text.empty()) note(event.when, "connection closed: " + event.text);
      return;
  }
}

// The handshake as it would have been, so that the connection starts in the
// capture as on the wire.
void CaptureWriter::connect(Time when, const TapEvent& event) {
  local_ = {event.local_address, event.local_port};
  remote_ = {event.remote_address, event.remote_port};
  // Initial sequence numbers from the ports: a new connection is a new stream.
  local_seq_ = 0x10000000u + (static_cast<std::uint32_t>(local_.port) << 12);
  remote_seq_ = 0x60000000u + (static_cast<std::uint32_t>(local_.port) << 12);
  segment(when, true, capture::tcp_syn, nullptr, 0);
  ++local_seq_;
  segment(when, false, capture::tcp_syn | capture::tcp_ack, nullptr, 0);
  ++remote_seq_;
  segment(when, true, capture::tcp_ack, nullptr, 0);
}

void CaptureWriter::segment(Time when, bool outgoing, std::uint8_t flags, const std::uint8_t* bytes,
                            std::size_t length) {
  do {
    const std::size_t piece = length < largest_payload ? length : largest_payload;
    capture::Segment s;
    s.from = outgoing ? local_ : remote_;
    s.to = outgoing ? remote_ : local_;
    s.seq = outgoing ? local_seq_ : remote_seq_;
    // A bare SYN acknowledges nothing.
    s.ack = flags == capture::tcp_syn ? 0 : outgoing ? remote_seq_ : local_seq_;
    s.flags = flags;
    s.payload = bytes;
    s.length = piece;
    const capture::Bytes packet = capture::ipv4_tcp(s, ip_id_++);
    write(when, packet.data(), packet.size());
    (outgoing ? local_seq_ : remote_seq_) += static_cast<std::uint32_t>(piece);
    bytes = piece == 0 ? bytes : bytes + piece;
    length -= piece;
  } while (length > 0);
}

void CaptureWriter::note(Time when, const std::string& text) {
  const capture::Bytes packet = capture::ipv4_syslog(local_, remote_, ip_id_++, text.data(), text.size());
  write(when, packet.data(), packet.size());
}

void CaptureWriter::write(Time when, const std::uint8_t* bytes, std::size_t length) {
  if (dumper_ == nullptr || !rotate(record_header + length)) return;
  const auto since = when.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  pcap_pkthdr header{};
  header.ts.tv_sec = static_cast<time_t>(seconds.count());
  header.ts.tv_usec =
      static_cast<suseconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(since - seconds).count());
  header.caplen = static_cast<bpf_u_int32>(length);
  header.len = header.caplen;
  static const std::uint8_t nothing = 0;
  pcap_dump(reinterpret_cast<u_char*>(dumper_), &header, length == 0 ? &nothing : bytes);
  if (pcap_dump_flush(dumper_) != 0) {
    failed("cannot write: " + errno_text());
    return;
  }
  ++packets_;
  ++in_file_;
}

// Before a packet that would take the file past its bound: the file becomes
// FILE.1 and a new one starts. A file keeps at least one packet, whatever
// its size.
bool CaptureWriter::rotate(std::size_t record) {
  const std::int64_t size =
      rtu_file_ != nullptr ? static_cast<std::int64_t>(std::ftell(rtu_file_)) : pcap_dump_ftell64(dumper_);
  if (size < 0) {
    failed("cannot write: " + errno_text());
    return false;
  }
  if (in_file_ == 0 || static_cast<std::uint64_t>(size) + record <= options_.max_bytes) return true;
  close_file();
  if (std::rename(options_.path.c_str(), (options_.path + ".1").c_str()) != 0) {
    failed("cannot rename it to " + options_.path + ".1: " + errno_text());
    return false;
  }
  return start_file(false);
}

}  // namespace kvxlink
