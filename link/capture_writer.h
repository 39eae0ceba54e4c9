// SPDX-License-Identifier: Apache-2.0
// A capture file of everything that crossed the line, in pcap format through
// libpcap, for Wireshark and tshark to decode with their own Modbus
// dissectors, and for the probe to replay.
//
// Modbus/TCP: each frame as an IPv4/TCP segment between the probe's and the
// meter's address and port (link type raw IP), with the connection's opening
// and closing and sequence numbers that follow the bytes, so that TCP
// reassembly and the Modbus/TCP dissector take the stream as it was. What
// happened without bytes (a timeout, an answer that failed a check, a lost
// connection) is a syslog note from the probe's address.
//
// RTU: each frame as one packet under link type 147 (DLT_USER0), exactly as
// it was on the line, in a pcapng file, which a pcap file cannot be here:
// each packet carries its direction (a request sent, an answer received),
// which is all that tells a single write from its echo; bytes heard that made
// no frame are a packet of their own; a timeout, or a line lost, is an empty
// packet; what went wrong is the packet's comment, as TCP's notes say it.
//
// A connection still open when the writer goes (the normal end) is closed in
// the capture with the probe's FIN.
//
// The file is bounded: when the next packet would take it past the bound,
// it becomes FILE.1 (the one before is dropped) and FILE starts anew, so at
// most two files of the bound are kept. Every packet is flushed as it is
// written, so pulling the plug loses at most the last one.
//
// Nothing is lost to a capture: FILE is made for the run alone (evidence_file.h);
// a FILE or FILE.1 that is there is replaced only when the options say so,
// and only when it is a capture.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "link/capture_packets.h"
#include "link/evidence_file.h"
#include "link/pcapng_blocks.h"
#include "link/tap.h"

struct pcap;
struct pcap_dumper;

namespace kvxlink {

class CaptureWriter : public Tap {
 public:
  struct Options {
    std::string path;
    std::uint64_t max_bytes = 64ull << 20;  // of one file
    bool rtu = false;
    bool replace = false;  // a capture at FILE (and FILE.1) may be replaced
  };

  explicit CaptureWriter(Options options);
  ~CaptureWriter() override;
  CaptureWriter(const CaptureWriter&) = delete;
  CaptureWriter& operator=(const CaptureWriter&) = delete;

  // Creates the file; one that is there is taken only with `replace`, and
  // when it is a capture of this user's. False, with error() saying why, and
  // refusal() what was wrong, otherwise.
  bool open();

  void event(const TapEvent& event) override;

  // Empty while everything was written; after a failure it says what failed,
  // and nothing more is written.
  const std::string& error() const { return error_; }
  std::uint64_t packets() const { return packets_; }
  // Why open() refused the file (none: it did not, or it was a write that failed).
  EvidenceFile::Problem refusal() const { return refusal_; }

 private:
  using Time = std::chrono::system_clock::time_point;

  bool start_file(bool first);
  void close_file();
  void tcp_event(const TapEvent& event);
  void rtu_event(const TapEvent& event);
  void connect(Time when, const TapEvent& event);
  void segment(Time when, bool outgoing, std::uint8_t flags, const std::uint8_t* bytes, std::size_t length);
  void note(Time when, const std::string& text);
  void write(Time when, const std::uint8_t* bytes, std::size_t length);
  void write_rtu(Time when, const std::uint8_t* bytes, std::size_t length, capture::Direction direction,
                 const std::string& comment);
  bool rotate(std::size_t record);
  void failed(const std::string& what);

  Options options_;
  pcap* dead_ = nullptr;
  pcap_dumper* dumper_ = nullptr;  // TCP: pcap through libpcap
  std::FILE* rtu_file_ = nullptr;  // RTU: pcapng
  std::string error_;
  EvidenceFile::Problem refusal_ = EvidenceFile::Problem::none;
  std::uint64_t packets_ = 0;
  std::uint64_t in_file_ = 0;  // packets in the current file

  // Modbus/TCP: the connection's ends and each side's next sequence number.
  capture::End local_;
  capture::End remote_;
  std::uint32_t local_seq_ = 0;
  std::uint32_t remote_seq_ = 0;
  std::uint16_t ip_id_ = 0;
  bool connected_ = false;  // a connection opened and not yet closed in the capture
};

}  // namespace kvxlink
