// SPDX-License-Identifier: Apache-2.0
// The capture reader and the replay's script against any file: libpcap opens
// what it takes for a capture (pcap or pcapng, any link type), the reader
// pulls Modbus out of it, the script plays each unit's exchanges. Nothing may
// crash, leak or read out of bounds, and what comes out must hold together:
// every exchange a request the reader knows, every answer that request's
// function (or its exception), every recorded request answerable by the
// script of its unit. -seeds=DIR writes the seed corpus
// (capture_read_seeds.cpp) and exits.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include <pcap/pcap.h>

#include "fuzz/seed_corpus.h"
#include "link/capture_reader.h"
#include "probe/replay_script.h"

namespace capture_read {
seed_corpus::Corpus seeds();
}

namespace {

using kvxlink::capture::Exchange;

void check(const kvxlink::capture::Recording& recording) {
  std::set<int> units;
  for (const Exchange& e : recording.exchanges) {
    std::uint8_t function = 0;
    int address = 0;
    int count = 0;
    std::uint8_t pdu[5] = {e.function, static_cast<std::uint8_t>(e.address >> 8), static_cast<std::uint8_t>(e.address),
                           static_cast<std::uint8_t>(e.count >> 8), static_cast<std::uint8_t>(e.count)};
    const bool known =
        e.function == 15 || e.function == 16 || kvxlink::capture::request_fields(pdu, 5, function, address, count);
    if (!known || e.unit < 0 || e.unit > 255 || e.address < 0 || e.address > 0xFFFF || !std::isfinite(e.delay_ms))
      std::abort();
    if (e.outcome == Exchange::Outcome::answered &&
        (e.answer.empty() || e.answer.size() > 253 || (e.answer[0] & 0x7F) != e.function))
      std::abort();
    units.insert(e.unit);
  }
  for (int unit : units) {
    ReplayScript script;
    std::string error;
    if (!script.take(recording, unit, error)) std::abort();
    for (const Exchange& e : recording.exchanges) {
      if (e.unit != unit) continue;
      const auto reply = script.next(e.function, e.address, e.count);
      if (!reply || reply->answer == nullptr) std::abort();
    }
  }
  ReplayScript any;
  std::string error;
  if (!any.take(recording, -1, error) && error.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  seed_corpus::write_if_asked(*argc, *argv, capture_read::seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;  // fmemopen takes no empty buffer
  std::FILE* file = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
  if (file == nullptr) return 0;
  char error[PCAP_ERRBUF_SIZE];
  pcap_t* handle = pcap_fopen_offline_with_tstamp_precision(file, PCAP_TSTAMP_PRECISION_MICRO, error);
  if (handle == nullptr) {
    std::fclose(file);
    return 0;
  }
  kvxlink::capture::Recording recording;
  const kvxlink::capture::Result result = kvxlink::capture::read_capture(handle, recording);
  pcap_close(handle);
  if (result.problem == kvxlink::capture::Problem::none)
    check(recording);
  else if (result.message.empty())
    std::abort();
  return 0;
}
