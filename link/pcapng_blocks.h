// SPDX-License-Identifier: Apache-2.0
// The blocks of a pcapng file, as bytes: what a pcap file cannot carry, a
// packet's direction (sent or received) and a comment on it, pcapng can. One
// section and one interface of one link type, microsecond time stamps, every
// field little-endian (a reader follows the section's byte-order magic).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvxlink::capture {

using Bytes = std::vector<std::uint8_t>;

enum class Direction : std::uint32_t { none = 0, inbound = 1, outbound = 2 };

// The section header and the one interface's description: a file's start.
Bytes pcapng_start(int linktype, std::uint32_t snapshot_length);

// One packet of the interface: an enhanced packet block, with its direction
// (where it has one) and a comment (where it is not empty).
Bytes pcapng_packet(std::chrono::system_clock::time_point when, const std::uint8_t* bytes, std::size_t length,
                    Direction direction, const std::string& comment);

}  // namespace kvxlink::capture
