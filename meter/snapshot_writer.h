// The 801 text: exactly the bytes Json::FastWriter writes for the snapshot,
// at a fraction of its cost. Clients compare and cache those bytes, so the
// library's writer stays the authority: whatever this writer cannot be sure
// to write the same way (nested values, NaN and infinities, strings with a
// NUL in them, keys it has not escaped before) is written by FastWriter, and
// a device whose JsonCpp formats differently uses FastWriter throughout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <json/value.h>

// Longest text of one JSON real: "-2.2250738585072014e-308" and the like.
constexpr std::size_t json_real_capacity = 32;

// Writes `number` as JsonCpp 1.9 writes a finite real: 17 significant digits
// as printf's %.17g gives them, ".0" added when that leaves neither a point
// nor an exponent. Returns the end of the text.
char* json_real_text(char* at, double number);

class SnapshotWriter {
 public:
  // What the library writes for a value; FastWriter's text by default, another
  // one only where a test stands in for a JsonCpp that formats differently.
  using LibraryWriter = std::string (*)(const Json::Value& value);
  static std::string fast_writer_text(const Json::Value& value);

  // `keys`: the names the object's members are expected to have, alive as
  // long as the writer (string literals of a register table).
  SnapshotWriter(const char* const* keys, std::size_t count, LibraryWriter library = &fast_writer_text);

  // The text of `value`: in `buffer` when the fast path wrote it, otherwise
  // in `spill`, where the library's writer put it.
  std::string_view write(const Json::Value& value, char* buffer, std::size_t capacity, std::string& spill);

  enum class Path : std::uint8_t { unchecked, fast, library };
  Path path() const { return path_; }

 private:
  class Sink;
  void escape_keys();
  void check_against_library();
  bool write_fast(const Json::Value& value, Sink& sink) const;
  bool write_object(const Json::Value& value, Sink& sink) const;
  std::size_t find_key(const char* name, std::size_t length, std::size_t cursor) const;
  bool write_key(const char* name, std::size_t length, std::size_t& cursor, Sink& sink) const;

  const char* const* keys_;
  LibraryWriter library_;
  // One entry per key in the library's member order (bytewise by name): the
  // key's index, the length of its quoted text, the quoted text as the
  // library escapes it. One block per device, made at the first text.
  std::string escaped_;
  std::uint8_t count_;
  Path path_ = Path::unchecked;
};
