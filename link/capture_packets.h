// SPDX-License-Identifier: Apache-2.0
// The packets a capture holds around Modbus frames: the IPv4/TCP segments a
// Modbus/TCP exchange is shown in (the probe does not see the real ones, so
// they are made up to match the line: its ends, sequence numbers that follow
// the bytes) and the syslog notes that say what happened without bytes. Pure
// functions of bytes, shared by the writer and the reader of captures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "modbus/protocol.h"

namespace kvxlink::capture {

using Bytes = std::vector<std::uint8_t>;

// Link types as libpcap numbers them in a file's header.
constexpr int linktype_rtu = 147;  // DLT_USER0: one RTU frame a packet, as it was on the line

constexpr int ipv4_header_size = 20;
constexpr int tcp_header_size = 20;
constexpr int udp_header_size = 8;
constexpr std::uint8_t ip_protocol_tcp = 6;
constexpr std::uint8_t ip_protocol_udp = 17;
constexpr std::uint16_t syslog_port = 514;

// TCP flags.
constexpr std::uint8_t tcp_fin = 0x01;
constexpr std::uint8_t tcp_syn = 0x02;
constexpr std::uint8_t tcp_rst = 0x04;
constexpr std::uint8_t tcp_psh = 0x08;
constexpr std::uint8_t tcp_ack = 0x10;

// One end of a connection: IPv4 address and port, host byte order.
struct End {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
};

struct Segment {
  End from;
  End to;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = tcp_ack;
  const std::uint8_t* payload = nullptr;
  std::size_t length = 0;
};

// An IPv4 packet carrying the segment, checksums filled in.
Bytes ipv4_tcp(const Segment& segment, std::uint16_t ip_id);

// An IPv4/UDP syslog message from `from` to `to`'s syslog port:
// "<PRI>qrm710-probe: TEXT", which Wireshark shows as it is.
Bytes ipv4_syslog(End from, End to, std::uint16_t ip_id, const char* text, std::size_t length);

// Network byte order, as Modbus's own fields.
using modbus::be16;
inline std::uint32_t be32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace kvxlink::capture
