// SPDX-License-Identifier: Apache-2.0
// Reading Modbus out of captures other tools make: every link type a gateway's
// tcpdump or Wireshark writes, pcapng, IPv6, a server on any port, and the
// ways TCP hands the bytes over (split frames, several in a segment,
// retransmissions, a lost segment, answers out of order, a meter that hangs
// up). Files that are not captures, are cut off, carry another link type or
// no Modbus are told apart, each with its reason.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include "link/capture_packets.h"
#include "link/capture_reader.h"
#include "tests/evidence/capture_session.h"
#include "tests/support/temp_dir.h"

namespace {

using capture_session::Bytes;
using capture_session::framed;
using capture_session::pdu_read;
using capture_session::pdu_values;
using kvxlink::capture::End;
using kvxlink::capture::Exchange;
using kvxlink::capture::Problem;
using kvxlink::capture::Recording;
using kvxlink::capture::Result;
using kvxlink::capture::Segment;
namespace cap = kvxlink::capture;

constexpr std::uint32_t client_ip = 0xC0A80105;  // only ever bytes in a file
constexpr std::uint32_t meter_ip = 0xC0A80132;

struct Packet {
  double time;
  Bytes bytes;
};

// A TCP conversation as a capture on the wire shows it.
class Conversation {
 public:
  Conversation(std::uint16_t client_port, std::uint16_t meter_port)
      : client_{client_ip, client_port}, meter_{meter_ip, meter_port} {}

  void handshake() {
    add(true, cap::tcp_syn, {});
    client_seq_ += 1;
    add(false, cap::tcp_syn | cap::tcp_ack, {});
    meter_seq_ += 1;
  }
  void client(const Bytes& payload) { add(true, cap::tcp_ack | cap::tcp_psh, payload); }
  void meter(const Bytes& payload) { add(false, cap::tcp_ack | cap::tcp_psh, payload); }
  void fin(bool from_client) { add(from_client, cap::tcp_fin | cap::tcp_ack, {}); }
  // The same bytes again, as a retransmission sends them.
  void again(std::size_t index) { packets_.push_back(packets_.at(index)); }
  // A segment that never made it into the capture.
  void lost_meter(const Bytes& payload) { meter_seq_ += static_cast<std::uint32_t>(payload.size()); }

  std::vector<Packet>& packets() { return packets_; }

 private:
  void add(bool from_client, std::uint8_t flags, const Bytes& payload) {
    Segment s;
    s.from = from_client ? client_ : meter_;
    s.to = from_client ? meter_ : client_;
    std::uint32_t& seq = from_client ? client_seq_ : meter_seq_;
    s.seq = seq;
    s.ack = from_client ? meter_seq_ : client_seq_;
    s.flags = flags;
    s.payload = payload.data();
    s.length = payload.size();
    packets_.push_back({time_, cap::ipv4_tcp(s, 0)});
    seq += static_cast<std::uint32_t>(payload.size());
    time_ += 0.005;
  }

  End client_;
  End meter_;
  std::uint32_t client_seq_ = 1000;
  std::uint32_t meter_seq_ = 0xFFFFFF00u;  // wraps during the conversation
  double time_ = 1700000000.0;
  std::vector<Packet> packets_;
};

Bytes request(std::uint16_t transaction, int address, int count, std::uint8_t unit = 1) {
  return framed(false, transaction, unit, pdu_read(3, address, count));
}
Bytes answer(std::uint16_t transaction, int count, int seed, std::uint8_t unit = 1) {
  return framed(false, transaction, unit, pdu_values(3, count, seed));
}

class Files : public ::testing::Test {
 protected:
  support::TempDir temp_{"reader"};
  const std::string& dir_ = temp_.dir();

  // The packets under a link type: its header in front of each IP packet.
  std::string write(const std::string& name, int link, const std::vector<Packet>& packets,
                    const std::function<Bytes(const Bytes&)>& wrap) {
    const std::string file = dir_ + "/" + name;
    pcap_t* dead = pcap_open_dead(link, 65535);
    pcap_dumper_t* dumper = pcap_dump_open(dead, file.c_str());
    EXPECT_NE(dumper, nullptr) << pcap_geterr(dead);
    for (const Packet& p : packets) {
      const Bytes bytes = wrap(p.bytes);
      pcap_pkthdr header{};
      header.ts.tv_sec = static_cast<time_t>(p.time);
      header.ts.tv_usec = static_cast<suseconds_t>((p.time - static_cast<double>(header.ts.tv_sec)) * 1e6 + 0.5);
      header.caplen = header.len = static_cast<bpf_u_int32>(bytes.size());
      pcap_dump(reinterpret_cast<u_char*>(dumper), &header, bytes.data());
    }
    pcap_dump_close(dumper);
    pcap_close(dead);
    return file;
  }
  std::string write_ip(const std::string& name, const std::vector<Packet>& packets) {
    return write(name, DLT_RAW, packets, [](const Bytes& ip) { return ip; });
  }
  std::string text(const std::string& name, const std::string& content) {
    const std::string file = dir_ + "/" + name;
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }
};

Bytes with_header(Bytes header, const Bytes& ip) {
  header.insert(header.end(), ip.begin(), ip.end());
  return header;
}

// IPv4 as IPv6: the same TCP segment under a 40-byte header.
Bytes as_ipv6(const Bytes& v4) {
  const std::size_t header = static_cast<std::size_t>(v4[0] & 0x0F) * 4;
  const std::size_t length = v4.size() - header;
  // Room for the segment first: GCC 12 at -O3 takes the insert into a
  // vector of exactly 40 bytes for an overflow.
  Bytes out;
  out.reserve(40 + length);
  out.resize(40, 0);
  out[0] = 0x60;
  out[4] = static_cast<std::uint8_t>(length >> 8);
  out[5] = static_cast<std::uint8_t>(length);
  out[6] = cap::ip_protocol_tcp;
  out[7] = 64;
  out[8 + 15] = v4[15];  // ::a.b.c.d, enough to tell the ends apart
  out[24 + 15] = v4[19];
  out.insert(out.end(), v4.begin() + static_cast<std::ptrdiff_t>(header), v4.end());
  return out;
}

// Two rounds' reads, answered.
Conversation two_reads(std::uint16_t meter_port) {
  Conversation c(51000, meter_port);
  c.handshake();
  c.client(request(1, 5505, 64));
  c.meter(answer(1, 64, 3));
  c.client(request(2, 5069, 8));
  c.meter(answer(2, 8, 9));
  c.fin(true);
  return c;
}

void expect_two_reads(const Recording& r) {
  ASSERT_EQ(r.exchanges.size(), 2u);
  EXPECT_EQ(r.exchanges[0].address, 5505);
  EXPECT_EQ(r.exchanges[0].count, 64);
  EXPECT_EQ(r.exchanges[0].outcome, Exchange::Outcome::answered);
  EXPECT_EQ(r.exchanges[0].answer, pdu_values(3, 64, 3));
  EXPECT_NEAR(r.exchanges[0].delay_ms, 5.0, 0.01);
  EXPECT_EQ(r.exchanges[1].address, 5069);
  EXPECT_EQ(r.exchanges[1].answer, pdu_values(3, 8, 9));
}

TEST_F(Files, EveryLinkTypeAGatewayCaptureComesIn) {
  Conversation c = two_reads(502);
  const Bytes ethernet{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0x08, 0x00};
  const Bytes vlan{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0x81, 0x00, 0x00, 0x05, 0x08, 0x00};
  Bytes sll(16, 0);
  sll[14] = 0x08;
  Bytes sll2(20, 0);
  sll2[0] = 0x08;
  const struct {
    const char* name;
    int link;
    std::function<Bytes(const Bytes&)> wrap;
  } cases[] = {
      {"ethernet", DLT_EN10MB, [&](const Bytes& ip) { return with_header(ethernet, ip); }},
      {"ethernet_vlan", DLT_EN10MB, [&](const Bytes& ip) { return with_header(vlan, ip); }},
      // Ethernet pads short frames: the IP length says where the packet ends.
      {"ethernet_padded", DLT_EN10MB,
       [&](const Bytes& ip) {
         Bytes out = with_header(ethernet, ip);
         out.resize(out.size() < 60 ? 60 : out.size() + 4, 0xEE);
         return out;
       }},
      {"linux_cooked_v1", DLT_LINUX_SLL, [&](const Bytes& ip) { return with_header(sll, ip); }},
      {"linux_cooked_v2", DLT_LINUX_SLL2, [&](const Bytes& ip) { return with_header(sll2, ip); }},
      {"raw_ip", DLT_RAW, [](const Bytes& ip) { return ip; }},
      {"raw_ipv6", DLT_RAW, [](const Bytes& ip) { return as_ipv6(ip); }},
      {"bsd_loopback", DLT_NULL,
       [](const Bytes& ip) {
         return with_header({2, 0, 0, 0}, ip);
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string file = write(std::string(k.name) + ".pcap", k.link, c.packets(), k.wrap);
    Recording r;
    const Result result = cap::read_capture(file, r);
    ASSERT_EQ(result.problem, Problem::none) << result.message;
    EXPECT_FALSE(r.rtu);
    expect_two_reads(r);
  }
}

TEST_F(Files, PcapngAsWiresharkSavesIt) {
  if (access("/usr/bin/editcap", X_OK) != 0) GTEST_SKIP() << "editcap (tshark's package) is not installed";
  Conversation c = two_reads(502);
  const std::string pcap = write_ip("plain.pcap", c.packets());
  const std::string pcapng = dir_ + "/saved.pcapng";
  ASSERT_EQ(std::system(("/usr/bin/editcap -F pcapng '" + pcap + "' '" + pcapng + "' 2>/dev/null").c_str()), 0);
  Recording r;
  const Result result = cap::read_capture(pcapng, r);
  ASSERT_EQ(result.problem, Problem::none) << result.message;
  expect_two_reads(r);
}

// How TCP hands bytes over, and what the meter does, on a port other than 502
// whose opening the capture missed.
TEST_F(Files, TcpAsItComes) {
  Conversation c(40123, 1502);  // no handshake: the lower port is the meter's
  Bytes first = request(1, 5505, 64);
  c.client(Bytes(first.begin(), first.begin() + 5));  // one frame in two segments
  c.client(Bytes(first.begin() + 5, first.end()));
  c.again(1);  // retransmitted
  c.meter(answer(1, 64, 3));
  Bytes two = request(2, 5069, 8);
  Bytes three = request(3, 5505, 64);
  two.insert(two.end(), three.begin(), three.end());
  c.client(two);              // two requests in one segment...
  c.meter(answer(3, 64, 4));  // ...answered out of order
  c.meter(answer(2, 8, 5));
  c.client(request(4, 5069, 8));
  c.lost_meter(answer(4, 8, 6));  // its answer's segment is missing
  c.meter(answer(99, 8, 7));      // an answer to no request
  c.client(request(6, 100, 2));
  Bytes noisy{0xFF, 0x00, 0x13};  // noise, then the answer in the same segment
  const Bytes six = answer(6, 2, 11);
  noisy.insert(noisy.end(), six.begin(), six.end());
  c.meter(noisy);
  c.client(request(5, 5505, 64));
  c.meter(Bytes{0x12, 0x34, 0x00, 0x07});  // not Modbus: dropped, no crash
  c.meter(answer(5, 64, 8, 2));            // another unit's answer: not this request's
  c.fin(false);                            // the meter hangs up: 4 and 5 were hung up on
  Recording r;
  const Result result = cap::read_capture(write_ip("tcp.pcap", c.packets()), r);
  ASSERT_EQ(result.problem, Problem::none) << result.message;
  ASSERT_EQ(r.exchanges.size(), 6u);
  const struct {
    int address;
    Exchange::Outcome outcome;
    int seed;
  } expected[] = {
      {5505, Exchange::Outcome::answered, 3}, {5069, Exchange::Outcome::answered, 5},
      {5505, Exchange::Outcome::answered, 4}, {5069, Exchange::Outcome::hung_up, 0},
      {100, Exchange::Outcome::answered, 11}, {5505, Exchange::Outcome::hung_up, 0},
  };
  for (std::size_t i = 0; i < 6; ++i) {
    const Exchange& e = r.exchanges[i];
    EXPECT_EQ(e.address, expected[i].address) << i;
    EXPECT_EQ(e.outcome, expected[i].outcome) << i;
    if (e.outcome == Exchange::Outcome::answered) {
      EXPECT_EQ(e.answer, pdu_values(3, e.count, expected[i].seed)) << i;
    }
  }
}

// A request the capture ended on was not timed out by the meter: left out.
TEST_F(Files, TheLastRequestUnansweredAtTheEndIsLeftOut) {
  Conversation c(40123, 502);
  c.handshake();
  c.client(request(1, 5505, 64));
  c.meter(answer(1, 64, 3));
  c.client(request(2, 5069, 8));
  Recording r;
  ASSERT_EQ(cap::read_capture(write_ip("end.pcap", c.packets()), r).problem, Problem::none);
  ASSERT_EQ(r.exchanges.size(), 1u);
  EXPECT_EQ(r.exchanges[0].address, 5505);
}

TEST_F(Files, RtuFramesAmongNoise) {
  using K = std::vector<Packet>;
  double t = 100.0;
  auto at = [&t](Bytes b) { return Packet{t += 0.01, std::move(b)}; };
  Bytes bad_crc = framed(true, 0, 1, pdu_values(3, 8, 0));
  bad_crc.back() ^= 0xFF;
  const K packets = {
      at(framed(true, 0, 1, pdu_read(3, 5505, 64))),
      at(framed(true, 0, 2, pdu_values(3, 64, 1))),  // another unit's: not the answer
      at(framed(true, 0, 1, pdu_values(3, 64, 2))),
      at({0x00, 0xFF}),  // line noise
      at(framed(true, 0, 1, pdu_read(3, 5069, 8))),
      at(bad_crc),  // a damaged answer is none
      at({}),       // the timeout marker
      at(framed(true, 0, 1, pdu_read(3, 5069, 8))),
      at(framed(true, 0, 1, {0x83, 0x02})),
  };
  const std::string file = write("rtu.pcap", cap::linktype_rtu, packets, [](const Bytes& b) { return b; });
  Recording r;
  const Result result = cap::read_capture(file, r);
  ASSERT_EQ(result.problem, Problem::none) << result.message;
  EXPECT_TRUE(r.rtu);
  ASSERT_EQ(r.exchanges.size(), 3u);
  EXPECT_EQ(r.exchanges[0].answer, pdu_values(3, 64, 2));
  EXPECT_EQ(r.exchanges[1].outcome, Exchange::Outcome::timeout);
  EXPECT_EQ(r.exchanges[2].answer, (Bytes{0x83, 0x02}));
}

TEST_F(Files, WhatIsNoUsableCaptureSaysWhy) {
  Conversation c = two_reads(502);
  const std::string good = write_ip("good.pcap", c.packets());
  std::ifstream in(good, std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Conversation other(40000, 22);
  other.handshake();
  other.client(Bytes{'S', 'S', 'H', '-', '2', '.', '0', '-', 'x', '\r', '\n'});
  const struct {
    const char* name;
    std::string file;
    Problem problem;
    const char* says;
  } cases[] = {
      {"text", text("notes.txt", "round 1 completed\n"), Problem::unreadable, "cannot be read as a capture"},
      {"empty", text("empty.pcap", ""), Problem::unreadable, "cannot be read as a capture"},
      {"missing", dir_ + "/nothing-here.pcap", Problem::unreadable, "No such file"},
      {"cut_in_a_packet", text("cut.pcap", whole.substr(0, whole.size() - 30)), Problem::truncated,
       "cut off after 6 packets"},
      {"cut_in_the_header", text("cut-header.pcap", whole.substr(0, 12)), Problem::unreadable, "capture"},
      {"wireless", write("wifi.pcap", DLT_IEEE802_11, c.packets(), [](const Bytes& b) { return b; }),
       Problem::link_type, "link type 105"},
      {"other_traffic", write_ip("ssh.pcap", other.packets()), Problem::no_modbus, "holds no Modbus request"},
      {"no_packets", write_ip("none.pcap", {}), Problem::no_modbus, "0 packets"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Recording r;
    const Result result = cap::read_capture(k.file, r);
    EXPECT_EQ(result.problem, k.problem) << result.message;
    EXPECT_NE(result.message.find(k.says), std::string::npos) << result.message;
  }
}

}  // namespace
