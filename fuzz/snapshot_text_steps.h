// SPDX-License-Identifier: Apache-2.0
// What each step of snapshot_text_fuzzer takes from its input, described once
// for both directions (fuzz/fuzz_codec.h): a round's registers, or a client's
// edit of the value at the 803 address.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <json/value.h>

#include "fuzz/round_input.h"
#include "fuzz/seed_corpus.h"
#include "meter/qrm710_data.h"
#include "tests/support/register_oracle.h"

namespace snapshot_text {

// The seed corpus (snapshot_text_seeds.cpp).
seed_corpus::Corpus seeds();

enum class Step { round, set, remove, replace, look };
constexpr Step steps[] = {Step::round, Step::set, Step::remove, Step::replace, Step::look};

// The values the meter and its clients put at the edges of the number text.
const double edges[] = {0.0,
                        -0.0,
                        static_cast<double>(65535.0f / 1000.0f),
                        static_cast<double>(1234.0f / 1000.0f),
                        1677721.7,
                        -214748364.8,
                        214748364.7,
                        -0.1,
                        0.1,
                        1e-7,
                        1e17,
                        9007199254740992.0,
                        9007199254740993.0,
                        123456789012345678.0,
                        std::numeric_limits<double>::denorm_min(),
                        std::numeric_limits<double>::min(),
                        std::numeric_limits<double>::max(),
                        -std::numeric_limits<double>::max(),
                        std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
constexpr int edge_count = static_cast<int>(sizeof edges / sizeof edges[0]);

using fuzz_inputs::RoundInput;

// One of the snapshot's keys (as the tests' register map has them), or any
// text.
struct Key {
  bool known = true;
  int index = 0;
  std::string text;

  std::string name() const {
    if (!known) return text;
    const auto& registers = oracle::registers();
    const auto at = static_cast<std::size_t>(index);
    return at < registers.size() ? registers[at].key : oracle::update_time().key;
  }
};

template <typename Io>
void fields(Io& io, Key& a) {
  if (io.flag(a.known))
    io.range(a.index, 0, static_cast<int>(oracle::snapshot_members()) - 1);
  else
    io.text(a.text, 48);
}

// A JSON scalar of any kind, with the values at the edges of the text.
struct Scalar {
  enum Kind { real, edge, int64, uint64, boolean, null, text, milli, tenths, whole_number, object };

  int kind = real;
  double real_value = 0.0;  // real: any bits
  int edge_index = 0;
  std::int64_t signed_value = 0;  // int64; whole_number: shifted right by `shift`
  std::uint64_t unsigned_value = 0;
  bool truth = false;
  std::string chars;
  std::uint16_t raw = 0;   // milli: a 16-bit register divided in single precision
  std::int32_t count = 0;  // tenths: an energy counter
  std::uint8_t shift = 0;

  Json::Value value() const;
};

template <typename Io>
void fields(Io& io, Scalar& a) {
  switch (io.range(a.kind, 0, static_cast<int>(Scalar::object))) {
    case Scalar::real: {
      std::uint64_t bits;
      std::memcpy(&bits, &a.real_value, sizeof bits);
      io.whole(bits);
      std::memcpy(&a.real_value, &bits, sizeof bits);
      break;
    }
    case Scalar::edge:
      io.range(a.edge_index, 0, edge_count - 1);
      break;
    case Scalar::int64:
      io.whole(a.signed_value);
      break;
    case Scalar::uint64:
      io.whole(a.unsigned_value);
      break;
    case Scalar::boolean:
      io.flag(a.truth);
      break;
    case Scalar::text:
      io.text(a.chars, 6000);
      break;
    case Scalar::milli:
      io.whole(a.raw);
      break;
    case Scalar::tenths:
      io.whole(a.count);
      break;
    case Scalar::whole_number:
      io.whole(a.signed_value);
      io.range(a.shift, std::uint8_t{0}, std::uint8_t{63});
      break;
    default:  // null, object
      break;
  }
}

inline Json::Value Scalar::value() const {
  switch (kind) {
    case real:
      return real_value;
    case edge:
      return edges[edge_index];
    case int64:
      return Json::Value(static_cast<Json::Int64>(signed_value));
    case uint64:
      return Json::Value(static_cast<Json::UInt64>(unsigned_value));
    case boolean:
      return truth;
    case null:
      return Json::Value();
    case text:
      return Json::Value(chars.data(), chars.data() + chars.size());
    case milli:
      return static_cast<double>(static_cast<float>(raw) / 1000.0f);
    case tenths:
      return static_cast<double>(count) / 10;
    case whole_number:
      return static_cast<double>(signed_value >> shift);
    default:
      return Json::Value(Json::objectValue);
  }
}

// What a client puts under a key: a scalar, or one inside an array or an
// object.
struct Member {
  enum Shape { plain, in_array, in_object };

  int shape = plain;
  Key inner;  // in_object: its key
  Scalar scalar;

  Json::Value value() const {
    Json::Value out = scalar.value();
    if (shape == in_array) {
      Json::Value list(Json::arrayValue);
      list.append(out);
      return list;
    }
    if (shape == in_object) {
      Json::Value nested(Json::objectValue);
      nested[inner.name()] = out;
      return nested;
    }
    return out;
  }
};

template <typename Io>
void fields(Io& io, Member& a) {
  if (io.range(a.shape, 0, static_cast<int>(Member::in_object)) == Member::in_object) fields(io, a.inner);
  fields(io, a.scalar);
}

struct SetInput {
  Key key;
  Member member;
};

template <typename Io>
void fields(Io& io, SetInput& a) {
  fields(io, a.key);
  fields(io, a.member);
}

// The whole value replaced: by an empty object, or anything.
struct ReplaceInput {
  bool empty_object = true;
  Member member;
};

template <typename Io>
void fields(Io& io, ReplaceInput& a) {
  if (!io.flag(a.empty_object)) fields(io, a.member);
}

}  // namespace snapshot_text
