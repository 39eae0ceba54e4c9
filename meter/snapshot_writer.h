// SPDX-License-Identifier: Apache-2.0
// The 801 text: exactly the bytes Json::FastWriter writes for the snapshot,
// at a fraction of its cost. Clients compare and cache those bytes, so the
// library's writer stays the authority: whatever this writer cannot be sure
// to write the same way (nested values, NaN and infinities, strings with a
// NUL in them, keys it has not escaped before) is written by FastWriter, and
// a device whose JsonCpp formats differently uses FastWriter throughout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <json/value.h>

// Longest text of one JSON real: "-2.2250738585072014e-308" and the like.
constexpr std::size_t json_real_capacity = 32;

// Writes `number` as JsonCpp 1.9 writes a finite real: 17 significant digits
// as printf's %.17g gives them, ".0" added when that leaves neither a point
// nor an exponent. Returns the end of the text.
char* json_real_text(char* at, double number);

// Keys in the library's member order (bytewise by name): given in that order,
// the writer finds each member's key where the previous one ended.
template <std::size_t N>
constexpr std::array<std::string_view, N> in_member_order(std::array<std::string_view, N> keys) {
  for (std::size_t i = 1; i < N; ++i)
    for (std::size_t j = i; j > 0 && keys[j] < keys[j - 1]; --j) {
      const std::string_view moved = keys[j];
      keys[j] = keys[j - 1];
      keys[j - 1] = moved;
    }
  return keys;
}

// A key's entry in a writer's key cache: its length, then its text as JsonCpp
// quotes it, without the quotes (control characters, '"' and '\\' escaped,
// everything outside ASCII as \uXXXX with lower-case hex, surrogate pairs
// beyond the basic plane). Worked out at compile time so that devices can
// share one constant cache; a writer checks it against the library it runs
// with before it uses it, and keeps a cache of its own where they differ.
constexpr std::size_t escaped_key_length(std::string_view key) {
  std::size_t length = 0;
  for (std::size_t i = 0; i < key.size();) {
    const auto lead = static_cast<unsigned char>(key[i]);
    const std::size_t bytes = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (lead >= 0x80)
      length += bytes == 4 ? 12 : 6;
    else if (lead == '"' || lead == '\\' || lead == '\b' || lead == '\f' || lead == '\n' || lead == '\r' ||
             lead == '\t')
      length += 2;
    else
      length += lead < 0x20 ? 6 : 1;
    i += bytes;
  }
  return length;
}

template <std::size_t N>
constexpr std::size_t escaped_keys_size(const std::array<std::string_view, N>& keys) {
  std::size_t size = 0;
  for (const std::string_view key : keys) size += 1 + escaped_key_length(key);
  return size;
}

template <std::size_t Size, std::size_t N>
constexpr std::array<char, Size> escaped_keys(const std::array<std::string_view, N>& keys) {
  constexpr char hex[] = "0123456789abcdef";
  std::array<char, Size> out{};
  std::size_t at = 0;
  const auto put_u = [&](unsigned unit) {
    out[at++] = '\\';
    out[at++] = 'u';
    for (int shift = 12; shift >= 0; shift -= 4) out[at++] = hex[(unit >> shift) & 0xF];
  };
  for (const std::string_view key : keys) {
    out[at++] = static_cast<char>(escaped_key_length(key));
    for (std::size_t i = 0; i < key.size();) {
      const auto lead = static_cast<unsigned char>(key[i]);
      if (lead < 0x80) {
        const char shorthand = lead == '"'    ? '"'
                               : lead == '\\' ? '\\'
                               : lead == '\b' ? 'b'
                               : lead == '\f' ? 'f'
                               : lead == '\n' ? 'n'
                               : lead == '\r' ? 'r'
                               : lead == '\t' ? 't'
                                              : '\0';
        if (shorthand != '\0') {
          out[at++] = '\\';
          out[at++] = shorthand;
        } else if (lead < 0x20) {
          put_u(lead);
        } else {
          out[at++] = static_cast<char>(lead);
        }
        ++i;
        continue;
      }
      const std::size_t bytes = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      unsigned point = lead & (bytes == 4 ? 0x07u : bytes == 3 ? 0x0Fu : 0x1Fu);
      for (std::size_t k = 1; k < bytes && i + k < key.size(); ++k)
        point = (point << 6) | (static_cast<unsigned char>(key[i + k]) & 0x3Fu);
      if (point >= 0x10000) {
        put_u(0xD800 + ((point - 0x10000) >> 10));
        put_u(0xDC00 + ((point - 0x10000) & 0x3FF));
      } else {
        put_u(point);
      }
      i += bytes;
    }
  }
  return out;
}

// What the library writes for a value: FastWriter's text, or another writer's
// where a test stands in for a JsonCpp that formats differently.
using LibraryWriter = std::string (*)(const Json::Value& value);
std::string fast_writer_text(const Json::Value& value);

// What a writer knows of the objects it writes, constant for a device type:
// the keys their members are expected to have (best in member order) and the
// library's writer whose bytes it gives.
struct SnapshotLayout {
  const std::string_view* keys;
  std::size_t count;
  LibraryWriter library;
  // The keys' cache entries worked out beforehand (escaped_keys), or none.
  const char* escaped = nullptr;
  std::size_t escaped_size = 0;
};

class SnapshotWriter {
 public:
  // `layout` lives as long as the writer (a constant of the device type).
  explicit SnapshotWriter(const SnapshotLayout& layout);

  // The text of `value`: in `buffer` when the fast path wrote it, otherwise
  // in `spill`, where the library's writer put it.
  std::string_view write(const Json::Value& value, char* buffer, std::size_t capacity, std::string& spill);

  enum class Path : std::uint8_t { unchecked, fast, library };
  Path path() const { return path_; }
  // Whether the key cache in use is the layout's constant one (no copy of
  // its own).
  bool shares_layout_keys() const { return escaped_ != nullptr && escaped_ == layout_->escaped; }

 private:
  class Sink;
  // Where the walk over an object expects the next key: its index in keys_
  // and the start of its entry in escaped_.
  struct Cursor {
    std::size_t key = 0;
    std::size_t at = 0;
  };
  void escape_keys();
  void check_against_library();
  bool write_fast(const Json::Value& value, Sink& sink) const;
  bool write_scalar(const Json::Value& value, Sink& sink) const;
  bool write_string(const Json::Value& value, Sink& sink) const;
  bool write_object(const Json::Value& value, Sink& sink) const;
  bool find_key(std::string_view name, Cursor& cursor) const;  // the slow way
  bool write_key(std::string_view name, Cursor& cursor, Sink& sink) const;
  std::size_t next_entry(std::size_t at) const;

  const SnapshotLayout* layout_;
  // Per key, in the layout's key order: the length of its quoted text without the
  // quotes (not_cached for a key left to the library), then that text as the
  // library escapes it. Checked at the first text: the layout's constant
  // block where the library agrees with it, else one made for this device
  // (own_escaped_).
  const char* escaped_ = nullptr;
  std::unique_ptr<char[]> own_escaped_;
  std::uint32_t escaped_size_ = 0;
  Path path_ = Path::unchecked;
};
