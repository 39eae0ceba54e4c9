// SPDX-License-Identifier: Apache-2.0
// The reader's inner parts: Modbus/TCP put together from TCP segments, RTU
// frames one a packet, each turned into requests and their outcomes.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "link/capture_reader.h"

namespace kvxlink::capture {

// An exchange, with the place of its request among all requests.
struct Numbered {
  std::size_t order = 0;
  Exchange exchange;
};

// A TCP segment as the link layers hand it over.
struct TcpSegment {
  std::array<std::uint8_t, 16> source{};  // IPv4 in the first four bytes
  std::array<std::uint8_t, 16> destination{};
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::uint32_t seq = 0;
  std::uint8_t flags = 0;
  const std::uint8_t* payload = nullptr;
  std::size_t length = 0;
  double time = 0.0;  // seconds
};

// A request awaiting its answer.
struct Pending {
  std::size_t order = 0;
  int unit = 0;
  std::uint8_t function = 0;
  int address = 0;
  int count = 0;
  double time = 0.0;
};

class TcpSessions {
 public:
  explicit TcpSessions(std::vector<Numbered>& out, std::size_t& requests) : out_(out), requests_(requests) {}
  void segment(const TcpSegment& segment);

 private:
  using Endpoint = std::pair<std::array<std::uint8_t, 16>, std::uint16_t>;
  struct Stream {
    bool synced = false;
    std::uint32_t next = 0;
    Bytes buffer;
  };
  struct Flow {
    Endpoint low;  // the ends in a fixed order: streams[0] is from low
    Endpoint high;
    int server = -1;  // 0: low, 1: high; -1: not known yet
    Stream streams[2];
    std::map<std::uint16_t, Pending> pending;  // by transaction id
  };

  void take(Flow& flow, int from, const TcpSegment& segment);
  void frames(Flow& flow, int from, double time);
  void frame(Flow& flow, int from, const std::uint8_t* frame, std::size_t length, double time);
  void close(Flow& flow, int closer);

  std::map<std::pair<Endpoint, Endpoint>, Flow> flows_;
  std::vector<Numbered>& out_;
  std::size_t& requests_;
};

class RtuFrames {
 public:
  explicit RtuFrames(std::vector<Numbered>& out, std::size_t& requests) : out_(out), requests_(requests) {}
  void packet(const std::uint8_t* bytes, std::size_t length, double time);

 private:
  bool answers(const std::uint8_t* bytes, std::size_t length) const;

  std::optional<Pending> pending_;
  std::vector<Numbered>& out_;
  std::size_t& requests_;
};

}  // namespace kvxlink::capture
