// SPDX-License-Identifier: Apache-2.0
// The file and its link layers: down to TCP segments, or RTU frames.
#include "link/capture_reader.h"

#include <algorithm>
#include <cstring>

#include <pcap/pcap.h>

#include "link/capture_streams.h"

namespace kvxlink::capture {
namespace {

// Reads a capture through libpcap and reduces each packet to what the stream classes take.
// ip_start finds the IP packet behind the link header, tcp_in_ip checks it and describes its TCP
// segment, and TcpSessions pairs requests with answers; RTU packets go whole to RtuFrames. Both
// classes append to one list and number requests from one counter, and read_capture sorts that
// list by request at the end.
constexpr std::uint16_t ethertype_ipv4 = 0x0800;
constexpr std::uint16_t ethertype_ipv6 = 0x86DD;
constexpr int linktype_raw = 101;  // as some libpcaps hand LINKTYPE_RAW over unmapped

// Where the IP packet starts under a link type's header, and its ethertype
// (0: the IP version says). False for a packet that carries no IP.
bool ip_start(int link, const std::uint8_t* p, std::size_t length, std::size_t& at, std::uint16_t& type) {
  type = 0;
  switch (link) {
    case DLT_EN10MB:
      if (length < 14) return false;
      at = 12;
      // VLAN tags between the addresses and the ethertype.
      while (length >= at + 2 && (be16(p + at) == 0x8100 || be16(p + at) == 0x88A8)) at += 4;
      // Tags may run to the end of the packet, so the length is checked again. With one tag the
      // ethertype is at 16 and IP starts at 18.
      if (length < at + 2) return false;
      type = be16(p + at);
      at += 2;
      return true;
    case DLT_LINUX_SLL:
      if (length < 16) return false;
      type = be16(p + 14);
      at = 16;
      return true;
    case DLT_LINUX_SLL2:
      if (length < 20) return false;
      type = be16(p);
      at = 20;
      return true;
    case DLT_NULL:
    case DLT_LOOP:
      at = 4;  // the address family, in the writer's byte order: the IP version tells
      return length >= at;
    case DLT_RAW:
    case linktype_raw:
    case DLT_IPV4:
    case DLT_IPV6:
      at = 0;
      return true;
    default:
      return false;
  }
}

bool reads_link(int link) {
  std::size_t at = 0;
  std::uint16_t type = 0;
  // Twenty bytes cover the longest fixed header accepted (Linux cooked v2), so ip_start can fail
  // here only because of the link type, not the length.
  const std::uint8_t probe[20] = {};
  return link == linktype_rtu || ip_start(link, probe, sizeof probe, at, type);
}

// The TCP segment in an IP packet, if it carries one (fragments do not count).
bool tcp_in_ip(const std::uint8_t* p, std::size_t length, std::uint16_t type, TcpSegment& s) {
  if (length < 1) return false;
  const int version = p[0] >> 4;
  if ((type == ethertype_ipv4 && version != 4) || (type == ethertype_ipv6 && version != 6)) return false;
  if (type != 0 && type != ethertype_ipv4 && type != ethertype_ipv6) return false;
  std::size_t header = 0;
  std::size_t total = 0;
  if (version == 4) {
    if (length < 20) return false;
    header = static_cast<std::size_t>(p[0] & 0x0F) * 4;
    total = be16(p + 2);
    // The mask takes the more-fragments bit and the offset but leaves out don't-fragment, so the
    // 0x4000 our own packets carry passes.
    const bool fragment = (be16(p + 6) & 0x3FFF) != 0;
    // A packet the capture cut short has total > length and is dropped whole.
    if (header < 20 || total < header || total > length || fragment || p[9] != ip_protocol_tcp) return false;
    // IPv4 fills four of the sixteen bytes; the rest must still be zero from TcpSegment's
    // initializer, as the whole array is part of the connection's key.
    std::copy(p + 12, p + 16, s.source.begin());
    std::copy(p + 16, p + 20, s.destination.begin());
  } else if (version == 6) {
    if (length < 40) return false;
    header = 40;
    total = 40 + static_cast<std::size_t>(be16(p + 4));
    // TCP must follow the fixed header directly; a packet with extension headers is passed over.
    if (total > length || p[6] != ip_protocol_tcp) return false;
    std::copy(p + 8, p + 24, s.source.begin());
    std::copy(p + 24, p + 40, s.destination.begin());
  } else {
    return false;
  }
  const std::uint8_t* tcp = p + header;
  // Counted from IP's own length, so padding after a short Ethernet frame does not enter the
  // stream.
  const std::size_t tcp_length = total - header;
  if (tcp_length < 20) return false;
  // The offset is in 32-bit words and includes options: 0x80 in this byte means 8 words, so data
  // starts at 32.
  const std::size_t offset = static_cast<std::size_t>(tcp[12] >> 4) * 4;
  if (offset < 20 || offset > tcp_length) return false;
  s.source_port = be16(tcp);
  s.destination_port = be16(tcp + 2);
  s.seq = be32(tcp + 4);
  s.flags = tcp[13];
  // Points into the caller's packet without copying, so it must be used before the next packet is
  // read.
  s.payload = tcp + offset;
  s.length = tcp_length - offset;
  return true;
}

}  // namespace

Result read_capture(const std::string& path, Recording& out) {
  char error[PCAP_ERRBUF_SIZE] = {};
  // Asking for microseconds makes libpcap scale nanosecond files, so the division of tv_usec by
  // 1e6 holds for both.
  pcap_t* handle = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_MICRO, error);
  if (handle == nullptr) return {Problem::unreadable, std::string("cannot be read as a capture: ") + error};
  const Result result = read_capture(handle, out);
  pcap_close(handle);
  return result;
}

Result read_capture(pcap_t* handle, Recording& out) {
  // Exchanges are filled only after the last packet, so a failed read leaves them empty, though
  // packets may already be counted.
  out = Recording{};
  const int link = pcap_datalink(handle);
  if (!reads_link(link)) {
    const char* name = pcap_datalink_val_to_name(link);
    return {Problem::link_type, "link type " + std::to_string(link) +
                                    (name != nullptr ? std::string(" (") + name + ")" : "") +
                                    " carries no Modbus the replay reads (Ethernet, Linux cooked, raw IP, "
                                    "loopback, or RTU as the probe captures it)"};
  }
  out.rtu = link == linktype_rtu;
  std::vector<Numbered> found;
  std::size_t requests = 0;
  TcpSessions tcp(found, requests);
  RtuFrames rtu(found, requests);
  for (;;) {
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    const int rc = pcap_next_ex(handle, &header, &data);
    if (rc == PCAP_ERROR_BREAK) break;  // the end of the file
    if (rc != 1)
      return {Problem::truncated,
              "damaged or cut off after " + std::to_string(out.packets) + " packets (" + pcap_geterr(handle) + ")"};
    ++out.packets;
    const double time = static_cast<double>(header->ts.tv_sec) + static_cast<double>(header->ts.tv_usec) / 1e6;
    // The bytes actually stored, which may be fewer than the packet had on the wire.
    const std::size_t length = header->caplen;
    if (out.rtu) {
      // Empty packets are passed on too, as they mark a timeout.
      rtu.packet(data, length, time);
      continue;
    }
    std::size_t at = 0;
    std::uint16_t type = 0;
    TcpSegment segment;
    // ip_start succeeds only with at <= length, so the subtraction cannot wrap.
    if (!ip_start(link, data, length, at, type) || !tcp_in_ip(data + at, length - at, type, segment)) continue;
    segment.time = time;
    tcp.segment(segment);
  }
  // Tests requests, not exchanges: a capture whose requests all stay open at its end succeeds with
  // an empty list.
  if (requests == 0)
    return {Problem::no_modbus, "holds no Modbus request (" + std::to_string(out.packets) + " packets)"};
  // Exchanges are added when they are settled: if request 1 is answered before request 0, the list
  // holds 1, 0 until sorted.
  std::stable_sort(found.begin(), found.end(), [](const Numbered& a, const Numbered& b) { return a.order < b.order; });
  out.exchanges.reserve(found.size());
  for (Numbered& n : found) out.exchanges.push_back(std::move(n.exchange));
  return {};
}

}  // namespace kvxlink::capture
