// SPDX-License-Identifier: Apache-2.0
#include "link/pcapng_blocks.h"

namespace kvxlink::capture {
namespace {

// Builds pcapng blocks in memory as byte vectors, leaving the writing to the caller. Each body is
// filled field by field, low byte first, closed with its options and then wrapped by block(),
// which needs the finished size. The output of pcapng_start has to precede any packet, since
// packets refer to its interface 0 and count time in the unit it declares. Nothing is remembered
// between calls.
constexpr std::uint32_t section_header = 0x0A0D0D0Au;
constexpr std::uint32_t interface_description = 1;
constexpr std::uint32_t enhanced_packet = 6;
constexpr std::uint32_t byte_order_magic = 0x1A2B3C4Du;
constexpr std::uint16_t opt_end = 0;
constexpr std::uint16_t opt_comment = 1;
constexpr std::uint16_t epb_flags = 2;
constexpr std::uint16_t if_tsresol = 9;
constexpr std::uint8_t microseconds = 6;  // 10^-6 s a tick

void put16(Bytes& out, unsigned value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFFu));
  out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFFu));
}

void put32(Bytes& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>((value >> shift) & 0xFFu));
}

// Aligns the whole vector, not just the last value; this works because each body starts empty and
// its fixed fields fill whole groups of four bytes.
void pad(Bytes& out) {
  while (out.size() % 4 != 0) out.push_back(0);
}

// The length field leaves out the padding: a 5-byte value is stored with length 5 but takes 4 + 5
// + 3 = 12 bytes.
void option(Bytes& out, std::uint16_t code, const std::uint8_t* value, std::size_t length) {
  put16(out, code);
  put16(out, static_cast<unsigned>(length));
  out.insert(out.end(), value, value + length);
  pad(out);
}

// A block around its body: type, total length, body, total length again.
Bytes block(std::uint32_t type, const Bytes& body) {
  Bytes out;
  // 12 is the type and the two length fields, 4 bytes each. The section body below has 20 bytes,
  // so its total is 32.
  const std::uint32_t total = static_cast<std::uint32_t>(12 + body.size());
  put32(out, type);
  put32(out, total);
  out.insert(out.end(), body.begin(), body.end());
  put32(out, total);
  return out;
}

}  // namespace

Bytes pcapng_start(int linktype, std::uint32_t snapshot_length) {
  Bytes section;
  put32(section, byte_order_magic);
  put16(section, 1);  // version 1.0
  put16(section, 0);
  put32(section, 0xFFFFFFFFu);  // section length not given
  put32(section, 0xFFFFFFFFu);
  option(section, opt_end, nullptr, 0);
  Bytes interface;
  put16(interface, static_cast<unsigned>(linktype));
  put16(interface, 0);
  put32(interface, snapshot_length);
  // Must agree with the cast to microseconds in pcapng_packet, or readers would scale every time
  // stamp wrongly.
  option(interface, if_tsresol, &microseconds, 1);
  option(interface, opt_end, nullptr, 0);
  Bytes out = block(section_header, section);
  const Bytes second = block(interface_description, interface);
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

Bytes pcapng_packet(std::chrono::system_clock::time_point when, const std::uint8_t* bytes, std::size_t length,
                    Direction direction, const std::string& comment) {
  const auto ticks = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count());
  Bytes body;
  put32(body, 0);  // the one interface
  // The high half of the time goes first, although each half is itself little-endian.
  put32(body, static_cast<std::uint32_t>(ticks >> 32));
  put32(body, static_cast<std::uint32_t>(ticks & 0xFFFFFFFFu));
  // Captured and original length are equal because the data is not cut here, not even to the
  // snapshot length.
  put32(body, static_cast<std::uint32_t>(length));
  put32(body, static_cast<std::uint32_t>(length));
  if (length > 0) body.insert(body.end(), bytes, bytes + length);
  pad(body);
  if (direction != Direction::none) {
    Bytes flags;
    // The enum's values go into the file as they are, so they must not be renumbered.
    put32(flags, static_cast<std::uint32_t>(direction));
    option(body, epb_flags, flags.data(), flags.size());
  }
  if (!comment.empty()) {
    // An option's length is 16 bits.
    const std::size_t most = 0xFFF0;
    option(body, opt_comment, reinterpret_cast<const std::uint8_t*>(comment.data()),
           comment.size() < most ? comment.size() : most);
  }
  // The end marker is written only after at least one option, so this condition has to cover each
  // option above.
  if (direction != Direction::none || !comment.empty()) option(body, opt_end, nullptr, 0);
  return block(enhanced_packet, body);
}

}  // namespace kvxlink::capture
