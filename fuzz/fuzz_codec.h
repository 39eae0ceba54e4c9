// SPDX-License-Identifier: Apache-2.0
// A fuzz input both ways. Each fuzzer describes what a step takes from its
// input once, as a function template over the direction: with a Decoder it
// reads a libFuzzer input through FuzzedDataProvider, with an Encoder it
// writes the bytes from which FuzzedDataProvider reads the values given. The
// fuzzer's seeds are written through the same description, so they cannot
// drift from the decoding.
//
// Both take every value by reference: a Decoder sets it, an Encoder reads it.
// The choices that steer what is taken next are returned, so the description
// reads the same both ways.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace fuzz_codec {

class Decoder {
 public:
  explicit Decoder(FuzzedDataProvider& in) : in_(in) {}

  bool empty() { return in_.remaining_bytes() == 0; }

  template <typename T>
  T whole(T& value) {
    return value = in_.ConsumeIntegral<T>();
  }
  template <typename T>
  T range(T& value, T low, T high) {
    return value = in_.ConsumeIntegralInRange<T>(low, high);
  }
  bool flag(bool& value) { return value = in_.ConsumeBool(); }
  template <typename T, std::size_t N>
  T pick(T& value, const T (&table)[N]) {
    return value = in_.PickValueInArray(table);
  }
  void real(float& value) { value = in_.ConsumeFloatingPoint<float>(); }
  void bytes(std::vector<unsigned char>& value, std::size_t count) { value = in_.ConsumeBytes<unsigned char>(count); }
  void text(std::string& value, std::size_t most) { value = in_.ConsumeRandomLengthString(most); }

 private:
  FuzzedDataProvider& in_;
};

// FuzzedDataProvider takes byte blocks and texts from the front of the input
// and numbers from the back, the first number from the very end.
class Encoder {
 public:
  bool empty() { return false; }

  template <typename T>
  T whole(const T& value) {
    return range(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  }
  // As many bytes as the provider takes for the range, the most significant
  // first taken.
  template <typename T>
  T range(const T& value, T low, T high) {
    if (value < low || value > high) invalid("a number outside its range");
    const std::uint64_t span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
    const std::uint64_t offset = static_cast<std::uint64_t>(value) - static_cast<std::uint64_t>(low);
    std::size_t count = 0;
    while (count * 8 < sizeof(T) * 8 && (span >> (count * 8)) > 0) ++count;
    for (std::size_t i = count; i-- > 0;) back_.push_back(static_cast<unsigned char>(offset >> (8 * i)));
    return value;
  }
  bool flag(const bool& value) {
    const unsigned char byte = value ? 1 : 0;
    range(byte, static_cast<unsigned char>(0), static_cast<unsigned char>(255));
    return value;
  }
  template <typename T, std::size_t N>
  T pick(const T& value, const T (&table)[N]) {
    for (std::size_t i = 0; i < N; ++i)
      if (same(table[i], value)) {
        range(i, std::size_t{0}, N - 1);
        return value;
      }
    invalid("a value its table does not hold");
  }
  // The provider's float is an offset into one half of the whole range: the
  // nearest it can give is written (the seeds use simple values).
  void real(const float& value) {
    const float low = std::numeric_limits<float>::lowest();
    const float half = std::numeric_limits<float>::max() / 2.0f - low / 2.0f;
    const bool upper = value >= low + half;
    flag(upper);
    const double share = (static_cast<double>(value) - (upper ? low + half : low)) / half;
    const double steps = share * std::numeric_limits<std::uint32_t>::max();
    whole(static_cast<std::uint32_t>(steps < 0 ? 0 : steps + 0.5));
  }
  // Exactly `count` bytes: the value, cut or padded with zeros.
  void bytes(const std::vector<unsigned char>& value, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) front_.push_back(i < value.size() ? value[i] : 0);
  }
  // Backslashes doubled; a backslash and another byte end the text, unless it
  // is as long as the provider takes.
  void text(const std::string& value, std::size_t most) {
    std::size_t i = 0;
    for (; i < value.size() && i < most; ++i) {
      if (value[i] == '\\') front_.push_back('\\');
      front_.push_back(static_cast<unsigned char>(value[i]));
    }
    if (i < most) {
      front_.push_back('\\');
      front_.push_back('E');
    }
  }

  std::vector<unsigned char> data() const {
    std::vector<unsigned char> all(front_);
    all.insert(all.end(), back_.rbegin(), back_.rend());
    return all;
  }

 private:
  template <typename T>
  static bool same(const T& a, const T& b) {
    return a == b;
  }
  static bool same(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

  [[noreturn]] static void invalid(const char* what) {
    std::fprintf(stderr, "seed encoding: %s\n", what);
    std::abort();
  }

  std::vector<unsigned char> front_;
  std::vector<unsigned char> back_;
};

}  // namespace fuzz_codec
