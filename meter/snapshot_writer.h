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
  // library escapes it. One block per device, made at the first text.
  std::unique_ptr<char[]> escaped_;
  std::uint32_t escaped_size_ = 0;
  Path path_ = Path::unchecked;
};
