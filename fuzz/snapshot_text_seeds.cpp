// SPDX-License-Identifier: Apache-2.0
// The seed corpus of snapshot_text_fuzzer: rounds whose registers give the
// edge values of the number text (0, 65535 / 1000, 2^24 + 1 tenths, the most
// negative energy, -0.1) and client edits through the 803 address of every
// kind the fuzzer knows, encoded through the steps' own descriptions.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fuzz/fuzz_codec.h"
#include "fuzz/snapshot_text_steps.h"
#include "tests/support/register_oracle.h"

namespace snapshot_text {
namespace {

using Words = std::vector<std::uint16_t>;

// The index must stay below oracle::snapshot_members(), the range the key is encoded with.
Key known(int index) {
  Key key;
  key.index = index;
  return key;
}

// The round's update time: the member after the registers' (Key::name).
Key update_time() { return known(static_cast<int>(oracle::registers().size())); }

Key other(const std::string& text) {
  Key key;
  key.known = false;
  key.text = text;
  return key;
}

Scalar of(int kind) {
  Scalar s;
  s.kind = kind;
  return s;
}

Scalar real(double value) {
  Scalar s = of(Scalar::real);
  s.real_value = value;
  return s;
}

Scalar text(const std::string& chars) {
  Scalar s = of(Scalar::text);
  s.chars = chars;
  return s;
}

// Builds one seed as a run of steps, encoded in call order, which is the order the fuzzer replays
// them in. The fuzzer stops after max_steps (64), so steps beyond that would be written but never
// run.
class Session {
 public:
  // fields() cuts or zero-fills both blocks to the meter's word counts before they are encoded.
  void round(const Words& measure, const Words& energy) {
    RoundInput a{measure, energy};
    step(Step::round, a);
  }
  // The inner key is encoded only for Member::in_object; with other shapes it is dropped.
  void set(const Key& key, const Scalar& scalar, int shape = Member::plain, const Key& inner = {}) {
    SetInput a;
    a.key = key;
    a.member.shape = shape;
    a.member.inner = inner;
    a.member.scalar = scalar;
    step(Step::set, a);
  }
  // Copied because fields() takes its input by non-const reference, to serve decoding too.
  void remove(const Key& key) {
    Key a = key;
    step(Step::remove, a);
  }
  // empty_object is true by default, so only that flag is encoded and no member follows.
  void replace_by_empty_object() {
    ReplaceInput a;
    step(Step::replace, a);
  }
  void replace(const Scalar& scalar) {
    ReplaceInput a;
    a.empty_object = false;
    a.member.scalar = scalar;
    step(Step::replace, a);
  }
  void look() { io_.pick(Step::look, steps); }

  std::vector<unsigned char> bytes() const { return io_.data(); }

 private:
  template <typename Input>
  void step(Step kind, Input& input) {
    // The kind goes first: the fuzzer picks the step before it knows which fields to read.
    io_.pick(kind, steps);
    fields(io_, input);
  }

  fuzz_codec::Encoder io_;
};

// One rising value a word, so each register differs from its neighbours: counting(100) gives 100
// to 163.
Words counting(int first, int count = 64) {
  Words out;
  for (int i = 0; i < count; ++i) out.push_back(static_cast<std::uint16_t>(first + i));
  return out;
}

Words repeated(std::size_t times, Words pattern) {
  Words out;
  for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), pattern.begin(), pattern.end());
  return out;
}

}  // namespace

// Each session becomes one seed. The names must differ, as the corpus writer exits on a duplicate.
seed_corpus::Corpus seeds() {
  seed_corpus::Corpus s;

  Session x;
  x.look();  // before any round: the null snapshot
  x.round(Words(64, 0), Words(8, 0));
  // Energy counters are pairs of words, high word first, in tenths: 0x01000001 is 16777217, or
  // 1677721.7, one past what a float counts exactly; then come -214748364.8, -0.1 and 214748364.7.
  x.round(Words(64, 65535), {0x0100, 0x0001, 0x8000, 0x0000, 0xFFFF, 0xFFFF, 0x7FFF, 0xFFFF});
  Words awkward;
  for (int i = 0; i < 64; ++i) awkward.push_back(static_cast<std::uint16_t>(2301 + 37 * i));
  x.round(awkward, {0x0012, 0x3456, 0, 0x0789, 0x0003, 0xABCD, 0, 0x0042});
  s.push_back({"edge_rounds", x.bytes()});

  Session edges;
  edges.round(Words(64, 1234), {0, 123, 0, 0, 0, 0, 0, 0});
  // Each edge goes under its own key, so earlier ones stay in the text while later ones are added.
  // This needs at least edge_count snapshot members.
  for (int edge = 0; edge < edge_count; ++edge) {
    Scalar value = of(Scalar::edge);
    value.edge_index = edge;
    edges.set(known(edge), value);
  }
  s.push_back({"edge_values", edges.bytes()});

  Session kinds;
  kinds.round(Words(64, 230), repeated(4, {0, 1}));
  // Reals are encoded by their bits, so the sign of the zero survives.
  kinds.set(known(0), real(-0.0));
  Scalar most_negative = of(Scalar::int64);
  most_negative.signed_value = std::numeric_limits<std::int64_t>::min();
  kinds.set(known(1), most_negative);
  Scalar largest = of(Scalar::uint64);
  largest.unsigned_value = std::numeric_limits<std::uint64_t>::max();
  kinds.set(known(2), largest);
  Scalar truth = of(Scalar::boolean);
  truth.truth = true;
  kinds.set(known(3), truth);
  kinds.set(known(4), of(Scalar::null));
  kinds.set(known(5), text("2024-5-7 9:3:1"));
  // Mixes characters JSON must escape, control bytes, UTF-8 of several lengths and, at the end,
  // bytes that are not valid UTF-8.
  kinds.set(known(6), text("q\"b\\c\n\t\x01\x7f\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\xed\xa0\x80\xff"));
  // The explicit length keeps the zero byte and what follows it; the literal alone would end at
  // "a".
  kinds.set(known(7), text(std::string("a\0b", 3)));
  Scalar milli = of(Scalar::milli);
  milli.raw = 65535;
  kinds.set(known(8), milli);
  // The negative count goes under key 9 as -214748364.8, the other under key 10 as 1677721.7.
  for (std::int32_t count : {std::numeric_limits<std::int32_t>::min(), (1 << 24) + 1}) {
    Scalar tenths = of(Scalar::tenths);
    tenths.count = count;
    kinds.set(known(count < 0 ? 9 : 10), tenths);
  }
  Scalar whole = of(Scalar::whole_number);
  // Shifted right by 3 this is 2^59 + 1543, which a double, with steps of 128 there, rounds to
  // 2^59 + 1536.
  whole.signed_value = (std::int64_t{1} << 62) + 12345;
  whole.shift = 3;
  kinds.set(known(11), whole);
  kinds.set(known(12), of(Scalar::object));
  s.push_back({"edits_of_every_type", kinds.bytes()});

  Session keys;
  keys.round(counting(100), repeated(4, {0, 5}));
  keys.set(other("zzz"), real(1.5));
  keys.set(other("0"), real(2.5));
  keys.set(other("\xff"), real(3.5));
  // The next round then finds an object without two of its own members but still holding the
  // foreign keys "0" and "\xff".
  keys.remove(known(0));
  keys.remove(update_time());
  keys.remove(other("zzz"));
  keys.round(counting(200), repeated(4, {0, 6}));
  keys.replace_by_empty_object();
  keys.look();
  keys.round(counting(300), repeated(4, {0, 7}));
  // Here and with the text below, the following round starts from a value that is not an object.
  keys.replace(of(Scalar::null));
  keys.round(counting(400), repeated(4, {0, 8}));
  keys.replace(text("a text where the object was"));
  keys.round(counting(500), repeated(4, {0, 9}));
  s.push_back({"unknown_and_removed_keys", keys.bytes()});

  Session nested;
  nested.round(Words(64, 1), Words(8, 0));
  nested.set(known(3), real(0.5), Member::in_array);
  nested.set(known(4), real(0.25), Member::in_object, known(4));
  // Must stay within the 6000 bytes that Scalar's text field allows.
  nested.set(known(5), text(std::string(5000, 'x')));
  nested.set(known(6), real(std::nan("")));
  nested.set(known(7), real(HUGE_VAL));
  nested.set(known(8), real(-HUGE_VAL));
  // A last round over the nested, long and non-finite values, so they are met by a round's update
  // as well as by the edits.
  nested.round(Words(64, 2), Words(8, 0));
  s.push_back({"nested_long_and_not_finite", nested.bytes()});
  return s;
}

}  // namespace snapshot_text
