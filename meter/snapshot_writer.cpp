// SPDX-License-Identifier: Apache-2.0
#include "meter/snapshot_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <json/writer.h>

namespace {

constexpr char real_suffix[] = {'.', '0'};

bool plain_string(const char* begin, const char* end) {
  return std::all_of(begin, end, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte <= 0x7F && c != '"' && c != '\\';
  });
}

// The shapes a test of the library's formatting must see: every kind of number
// the meter produces (whole register values, single-precision quotients,
// tenths of energy counters, the most negative counter), numbers whose %.17g
// text takes an exponent or needs ".0", the other scalars this writer writes
// itself, and strings plain and escaped.
std::vector<Json::Value> self_check_values() {
  return {Json::Value(0.0),
          Json::Value(230.0),
          Json::Value(65535.0),
          Json::Value(static_cast<double>(1234.0f / 1000.0f)),
          Json::Value(static_cast<double>(65535.0f / 1000.0f)),
          Json::Value(static_cast<double>(1.0f / 1000.0f)),
          Json::Value(12.3),
          Json::Value(-0.1),
          Json::Value(-214748364.8),
          Json::Value(214748364.7),
          Json::Value(1677721.7),
          Json::Value(-0.0),
          Json::Value(-5.0),
          Json::Value(1e-7),
          Json::Value(1e17),
          Json::Value(123456789012345678.0),
          Json::Value(9007199254740993.0),
          Json::Value(-9007199254740991.0),
          Json::Value(std::ldexp(1.0, -25)),  // 18 digits ending in 5: a tie, to the even 2
          Json::Value(std::ldexp(3.0, -25)),  // a tie, to the even 8
          Json::Value(std::numeric_limits<double>::denorm_min()),
          Json::Value(-std::numeric_limits<double>::max()),
          Json::Value(Json::Int64{-9223372036854775807 - 1}),
          Json::Value(Json::UInt64{18446744073709551615u}),
          Json::Value(true),
          Json::Value(false),
          Json::Value(),
          Json::Value("2024-5-7 9:3:1"),
          Json::Value("C:\\"),
          Json::Value("\"\\/\b\f\n\r\t\x01\x7f\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\xed\xa0\x80\xff")};
}

}  // namespace

char* json_real_text(char* at, double number) {
  // Whole numbers below 2^53 have at most 16 digits, which %.17g prints in
  // full, with neither point nor exponent: the integer and ".0". Zero keeps
  // its sign ("-0.0").
  if (number == 0.0) {
    if (std::signbit(number)) *at++ = '-';
    *at++ = '0';
    return std::copy(std::begin(real_suffix), std::end(real_suffix), at);
  }
  if (std::fabs(number) < 9007199254740992.0) {
    const auto whole = static_cast<std::int64_t>(number);
    if (static_cast<double>(whole) == number) {
      at = std::to_chars(at, at + json_real_capacity, whole).ptr;
      return std::copy(std::begin(real_suffix), std::end(real_suffix), at);
    }
  }
  char* const start = at;
  at = std::to_chars(at, at + json_real_capacity, number, std::chars_format::general, 17).ptr;
  if (std::none_of(start, at, [](char c) { return c == '.' || c == 'e'; }))
    at = std::copy(std::begin(real_suffix), std::end(real_suffix), at);
  return at;
}

// A bounded window of the caller's buffer; running out of room sends the
// text to the library's writer.
class SnapshotWriter::Sink {
 public:
  Sink(char* begin, std::size_t capacity) : begin_(begin), at_(begin), end_(begin + capacity) {}
  bool room(std::size_t n) const { return static_cast<std::size_t>(end_ - at_) >= n; }
  bool put(char c) {
    if (at_ == end_) return false;
    *at_++ = c;
    return true;
  }
  bool append(const char* text, std::size_t n) {
    if (!room(n)) return false;
    std::memcpy(at_, text, n);
    at_ += n;
    return true;
  }
  // Raw access for the number writers, after room() said yes.
  char* at() const { return at_; }
  void move_to(char* at) { at_ = at; }
  std::size_t size() const { return static_cast<std::size_t>(at_ - begin_); }

 private:
  char* begin_;
  char* at_;
  char* end_;
};

std::string fast_writer_text(const Json::Value& value) {
  Json::FastWriter writer;
  return writer.write(value);
}

SnapshotWriter::SnapshotWriter(const SnapshotLayout& layout) : layout_(&layout) {}

std::string_view SnapshotWriter::write(const Json::Value& value, char* buffer, std::size_t capacity,
                                       std::string& spill) {
  if (path_ == Path::unchecked) {
    escape_keys();
    check_against_library();
  }
  if (path_ == Path::fast) {
    Sink sink(buffer, capacity);
    if (write_fast(value, sink) && sink.put('\n')) return {buffer, sink.size()};
  }
  spill = layout_->library(value);
  return spill;
}

constexpr unsigned char not_cached = 0xFF;

void SnapshotWriter::escape_keys() {
  std::string entries;
  for (std::size_t k = 0; k < layout_->count; ++k) {
    const std::string key(layout_->keys[k]);
    const std::string quoted = Json::valueToQuotedString(key.c_str());
    const std::size_t body = quoted.size() - 2;  // without the quotes
    // The library's escaping stops at a NUL; such a key, or one too long to
    // note its length in a byte, is left to the library.
    if (key.find('\0') != std::string::npos || body >= not_cached) {
      entries += static_cast<char>(not_cached);
      continue;
    }
    entries += static_cast<char>(body);
    entries.append(quoted, 1, body);
  }
  if (entries.size() > std::numeric_limits<std::uint32_t>::max()) return;
  escaped_size_ = static_cast<std::uint32_t>(entries.size());
  if (layout_->escaped != nullptr && layout_->escaped_size == entries.size() &&
      std::memcmp(layout_->escaped, entries.data(), entries.size()) == 0) {
    escaped_ = layout_->escaped;
    return;
  }
  own_escaped_ = std::make_unique<char[]>(entries.size());
  std::memcpy(own_escaped_.get(), entries.data(), entries.size());
  escaped_ = own_escaped_.get();
}

// Each shape goes under some key; with fewer keys than shapes, several
// samples are written.
void SnapshotWriter::check_against_library() {
  const std::vector<Json::Value> shapes = self_check_values();
  bool same = layout_->count > 0;
  for (std::size_t first = 0; same && first < shapes.size(); first += layout_->count) {
    Json::Value sample(Json::objectValue);
    for (std::size_t i = 0; i < layout_->count; ++i)
      sample[std::string(layout_->keys[i])] = shapes[(first + i) % shapes.size()];
    std::string text(escaped_size_ + (json_real_capacity + 8) * layout_->count + 1024, '\0');
    Sink sink(text.data(), text.size());
    same = write_fast(sample, sink) && sink.put('\n');
    text.resize(sink.size());
    same = same && text == layout_->library(sample);
  }
  path_ = same ? Path::fast : Path::library;
  if (path_ == Path::library) {
    own_escaped_.reset();
    escaped_ = nullptr;
    escaped_size_ = 0;
  }
}

bool SnapshotWriter::write_fast(const Json::Value& value, Sink& sink) const {
  return value.type() == Json::objectValue ? write_object(value, sink) : write_scalar(value, sink);
}

bool SnapshotWriter::write_scalar(const Json::Value& value, Sink& sink) const {
  switch (value.type()) {
    case Json::nullValue:
      return sink.append("null", 4);
    case Json::intValue:
      if (!sink.room(json_real_capacity)) return false;
      sink.move_to(std::to_chars(sink.at(), sink.at() + json_real_capacity, value.asLargestInt()).ptr);
      return true;
    case Json::uintValue:
      if (!sink.room(json_real_capacity)) return false;
      sink.move_to(std::to_chars(sink.at(), sink.at() + json_real_capacity, value.asLargestUInt()).ptr);
      return true;
    case Json::realValue: {
      const double number = value.asDouble();
      if (!std::isfinite(number) || !sink.room(json_real_capacity)) return false;
      sink.move_to(json_real_text(sink.at(), number));
      return true;
    }
    case Json::stringValue:
      return write_string(value, sink);
    case Json::booleanValue:
      return value.asBool() ? sink.append("true", 4) : sink.append("false", 5);
    case Json::objectValue:
    case Json::arrayValue:
      return false;
  }
  return false;
}

bool SnapshotWriter::write_string(const Json::Value& value, Sink& sink) const {
  const char* begin = nullptr;
  const char* end = nullptr;
  if (!value.getString(&begin, &end)) return false;
  const auto length = static_cast<std::size_t>(end - begin);
  if (plain_string(begin, end)) return sink.put('"') && sink.append(begin, length) && sink.put('"');
  // The library's own escaping, which stops at a NUL: such text stays with
  // the library's writer.
  if (std::memchr(begin, '\0', length) != nullptr) return false;
  const std::string quoted = Json::valueToQuotedString(std::string(begin, end).c_str());
  return sink.append(quoted.data(), quoted.size());
}

// Members in the library's order, scalars only: a nested value is the
// library's to write.
bool SnapshotWriter::write_object(const Json::Value& value, Sink& sink) const {
  if (!sink.put('{')) return false;
  Cursor cursor;
  bool first = true;
  const Json::Value::const_iterator end = value.end();
  for (auto it = value.begin(); it != end; ++it) {
    if (!first && !sink.put(',')) return false;
    first = false;
    const char* name_end = nullptr;
    const char* name = it.memberName(&name_end);
    if (name == nullptr || !write_key(std::string_view(name, static_cast<std::size_t>(name_end - name)), cursor, sink))
      return false;
    if (!write_scalar(*it, sink)) return false;
  }
  return sink.put('}');
}

std::size_t SnapshotWriter::next_entry(std::size_t at) const {
  const auto length = static_cast<unsigned char>(escaped_[at]);
  return at + 1 + (length == not_cached ? 0 : length);
}

// Where a key's entry is when it is not where the previous one ended: a walk
// over all of them. False for a key that is not there.
bool SnapshotWriter::find_key(std::string_view name, Cursor& cursor) const {
  Cursor scan;
  while (scan.key < layout_->count && scan.at < escaped_size_ && layout_->keys[scan.key] != name) {
    ++scan.key;
    scan.at = next_entry(scan.at);
  }
  if (scan.key >= layout_->count || scan.at >= escaped_size_) return false;
  cursor = scan;
  return true;
}

// The quoted key and its colon, from the cache; false for a key not there.
bool SnapshotWriter::write_key(std::string_view name, Cursor& cursor, Sink& sink) const {
  const bool expected = cursor.key < layout_->count && cursor.at < escaped_size_ && layout_->keys[cursor.key] == name;
  if (!expected && !find_key(name, cursor)) return false;
  const auto body = static_cast<unsigned char>(escaped_[cursor.at]);
  if (body == not_cached || !sink.room(body + 3u)) return false;
  char* at = sink.at();
  *at++ = '"';
  std::memcpy(at, escaped_ + cursor.at + 1, body);
  at += body;
  *at++ = '"';
  *at++ = ':';
  sink.move_to(at);
  ++cursor.key;
  cursor.at += 1u + body;
  return true;
}
