// SPDX-License-Identifier: Apache-2.0
// The seed corpus of capture_read_fuzzer: the capture writer's own files of a
// polling session on each framing (reads, a timeout and a reconnection, an
// exception, discarded bytes, a write), the same Modbus/TCP session under the
// link types a gateway's tcpdump writes (Ethernet, Linux cooked v1 and v2)
// and with nanosecond times, and one that holds no Modbus.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <pcap/pcap.h>

#include "fuzz/seed_corpus.h"
#include "link/capture_writer.h"
#include "tests/evidence/capture_session.h"

namespace capture_read {
namespace {

using Bytes = std::vector<unsigned char>;

// A name no file has yet, in a folder of its own: the writer makes its
// capture only where there is none.
std::string scratch() {
  char folder[] = "/tmp/qrm710-capture-seed-XXXXXX";
  if (mkdtemp(folder) == nullptr) std::abort();
  return std::string(folder) + "/seed.pcap";
}

// The file and its folder gone.
void discard(const std::string& file) {
  std::remove(file.c_str());
  rmdir(file.substr(0, file.rfind('/')).c_str());
}

Bytes contents(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  Bytes out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  discard(file);
  return out;
}

// A fixed time, so that the seeds are the same on every run.
const std::chrono::system_clock::time_point start{std::chrono::seconds(1797000000)};

// The scratch file is made empty first (its name taken), so the writer is
// told it may replace it.
Bytes written(bool rtu) {
  const std::string file = scratch();
  kvxlink::CaptureWriter writer({file, 64u << 20, rtu, true});
  if (!writer.open()) std::abort();
  capture_session::play(writer, rtu, 1, start);
  capture_session::play(writer, rtu, 1, start + std::chrono::seconds(1));
  return contents(file);
}

// The writer's raw IP packets again, under another link type's header.
Bytes rewrapped(int link, const Bytes& header, int precision) {
  const std::string from = scratch();
  {
    kvxlink::CaptureWriter writer({from, 64u << 20, false, true});
    if (!writer.open()) std::abort();
    capture_session::play(writer, false, 1, start);
  }
  char error[PCAP_ERRBUF_SIZE];
  pcap_t* in = pcap_open_offline(from.c_str(), error);
  const std::string to = scratch();
  pcap_t* dead = pcap_open_dead_with_tstamp_precision(link, 262144, precision);
  pcap_dumper_t* out = in != nullptr && dead != nullptr ? pcap_dump_open(dead, to.c_str()) : nullptr;
  if (out == nullptr) std::abort();
  pcap_pkthdr* h = nullptr;
  const u_char* data = nullptr;
  while (pcap_next_ex(in, &h, &data) == 1) {
    Bytes packet = header;
    packet.insert(packet.end(), data, data + h->caplen);
    pcap_pkthdr copy = *h;
    copy.caplen = copy.len = static_cast<bpf_u_int32>(packet.size());
    pcap_dump(reinterpret_cast<u_char*>(out), &copy, packet.data());
  }
  pcap_dump_close(out);
  pcap_close(dead);
  pcap_close(in);
  discard(from);
  return contents(to);
}

Bytes ethertype_ipv4_at(std::size_t size, std::size_t at) {
  Bytes header(size, 0);
  header[at] = 0x08;
  return header;
}

}  // namespace

seed_corpus::Corpus seeds() {
  return {
      {"tcp_session", written(false)},
      {"rtu_session", written(true)},
      {"ethernet", rewrapped(DLT_EN10MB, ethertype_ipv4_at(14, 12), PCAP_TSTAMP_PRECISION_MICRO)},
      {"linux_cooked_v1", rewrapped(DLT_LINUX_SLL, ethertype_ipv4_at(16, 14), PCAP_TSTAMP_PRECISION_MICRO)},
      {"linux_cooked_v2_nanoseconds", rewrapped(DLT_LINUX_SLL2, ethertype_ipv4_at(20, 0), PCAP_TSTAMP_PRECISION_NANO)},
      {"not_modbus", rewrapped(DLT_EN10MB, ethertype_ipv4_at(14, 0), PCAP_TSTAMP_PRECISION_MICRO)},
  };
}

}  // namespace capture_read
