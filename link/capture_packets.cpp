// SPDX-License-Identifier: Apache-2.0
#include "link/capture_packets.h"

#include <string>

namespace kvxlink::capture {
namespace {

// Builds complete IPv4 packets as byte vectors. ipv4() allocates the whole zeroed packet and fills
// its header, then ipv4_tcp or ipv4_syslog writes the transport header and payload behind it.
// transport_checksum has to come last, as it sums all of those bytes. The put helpers write in
// network order and do not grow the vector, so it must already have its full size.
void put16(Bytes& out, std::size_t at, std::uint32_t value) { modbus::put_be16(out.data() + at, value & 0xFFFFu); }

void put32(Bytes& out, std::size_t at, std::uint32_t value) {
  put16(out, at, value >> 16);
  put16(out, at + 2, value & 0xFFFFu);
}

// The Internet checksum's running sum over 16-bit words.
std::uint32_t sum16(const std::uint8_t* bytes, std::size_t length, std::uint32_t sum) {
  for (std::size_t i = 0; i + 1 < length; i += 2) sum += be16(bytes + i);
  // An odd last byte counts as the high half of a word padded with zero: 0xAB adds 0xAB00.
  if (length % 2 == 1) sum += static_cast<std::uint32_t>(bytes[length - 1]) << 8;
  return sum;
}

// One pass may carry again: 0x1FFFF folds to 0x10000, then to 1, and the result is 0xFFFE.
std::uint16_t folded(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFFu) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xFFFFu);
}

// The IPv4 header in front of `payload_length` bytes of `protocol`.
Bytes ipv4(End from, End to, std::uint8_t protocol, std::size_t payload_length, std::uint16_t ip_id) {
  Bytes out(ipv4_header_size + payload_length, 0);
  out[0] = 0x45;  // version 4, 5 words of header
  // put16 keeps only 16 bits, which is why CaptureWriter cuts TCP payloads to 65495 bytes.
  put16(out, 2, static_cast<std::uint32_t>(out.size()));
  put16(out, 4, ip_id);
  put16(out, 6, 0x4000);  // don't fragment
  out[8] = 64;            // TTL
  out[9] = protocol;
  put32(out, 12, from.address);
  put32(out, 16, to.address);
  // Summed once the other fields are in, while the checksum's own bytes are still zero.
  put16(out, 10, folded(sum16(out.data(), ipv4_header_size, 0)));
  return out;
}

// The transport checksum: pseudo-header, then the transport header and data.
void transport_checksum(Bytes& packet, std::size_t checksum_at) {
  const std::size_t length = packet.size() - ipv4_header_size;
  std::uint32_t sum = sum16(packet.data() + 12, 8, 0);  // source and destination
  sum += packet[9];
  sum += static_cast<std::uint32_t>(length);
  sum = sum16(packet.data() + ipv4_header_size, length, sum);
  std::uint16_t check = folded(sum);
  // In UDP a zero checksum means none was computed; 0xFFFF is its equal in ones' complement. TCP
  // keeps the zero.
  if (check == 0 && packet[9] == ip_protocol_udp) check = 0xFFFF;
  put16(packet, checksum_at, check);
}

}  // namespace

Bytes ipv4_tcp(const Segment& s, std::uint16_t ip_id) {
  Bytes out = ipv4(s.from, s.to, ip_protocol_tcp, tcp_header_size + s.length, ip_id);
  const std::size_t tcp = ipv4_header_size;
  put16(out, tcp, s.from.port);
  put16(out, tcp + 2, s.to.port);
  put32(out, tcp + 4, s.seq);
  put32(out, tcp + 8, s.ack);
  out[tcp + 12] = 0x50;  // 5 words of header
  out[tcp + 13] = s.flags;
  put16(out, tcp + 14, 0xFFFF);  // window
  for (std::size_t i = 0; i < s.length; ++i) out[tcp + tcp_header_size + i] = s.payload[i];
  transport_checksum(out, tcp + 16);
  return out;
}

Bytes ipv4_syslog(End from, End to, std::uint16_t ip_id, const char* text, std::size_t length) {
  // user.notice
  const std::string message = "<13>qrm710-probe: " + std::string(text, length);
  Bytes out = ipv4(from, to, ip_protocol_udp, udp_header_size + message.size(), ip_id);
  const std::size_t udp = ipv4_header_size;
  put16(out, udp, syslog_port);
  put16(out, udp + 2, syslog_port);
  // UDP's length includes its own header: a 3-byte text after the 18-byte prefix gives 8 + 21 =
  // 29.
  put16(out, udp + 4, static_cast<std::uint32_t>(udp_header_size + message.size()));
  for (std::size_t i = 0; i < message.size(); ++i)
    out[udp + udp_header_size + i] = static_cast<std::uint8_t>(message[i]);
  transport_checksum(out, udp + 6);
  return out;
}

}  // namespace kvxlink::capture
