// SPDX-License-Identifier: Apache-2.0
// What the device fuzzer makes of its inputs beyond plain values: client
// buffers that end where their allocation ends, deeply nested JSON, and the
// host's idea of when the last round was.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <json/value.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "fuzz/device_ops_steps.h"

namespace fuzz_inputs {

constexpr unsigned char canary = 0xA5;

// A heap block of exactly `size` bytes at `offset` bytes past an allocation
// boundary: the end of the block is the end of the allocation, so ASan sees
// the first byte past it. The offset makes client buffers unaligned.
class Buffer {
 public:
  Buffer(std::size_t size, std::size_t offset)
      : storage_(new unsigned char[size + offset]), offset_(offset), size_(size) {
    std::memset(storage_.get(), canary, size + offset);
  }
  unsigned char* data() { return storage_.get() + offset_; }
  std::size_t size() const { return size_; }
  bool untouched() const {
    for (std::size_t i = 0; i < size_; ++i)
      if (storage_[offset_ + i] != canary) return false;
    return true;
  }

 private:
  std::unique_ptr<unsigned char[]> storage_;
  std::size_t offset_;
  std::size_t size_;
};

// Level i of a nesting is an object for style 1, an array for style 0, and
// each in turn for style 2.
inline bool object_level(int style, int i) { return style == 1 || (style == 2 && i % 2 == 1); }

// `levels` arrays or objects around a number, closed or left open.
inline std::string nested_text(int levels, int style, bool closed) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += object_level(style, i) ? "{\"a\":" : "[";
  text += "1";
  if (closed)
    for (int i = levels - 1; i >= 0; --i) text += object_level(style, i) ? "}" : "]";
  return text;
}

// Settings as a host might build them, nested deeper than its reader would
// parse: at the top, as "appSetting" or as "b_mode".
inline Json::Value deep_settings(const device_ops::DeepInput& a) {
  Json::Value value(1);
  for (int i = 0; i < a.levels; ++i) {
    Json::Value outer(object_level(a.style, i) ? Json::objectValue : Json::arrayValue);
    if (outer.isObject())
      outer["a"] = std::move(value);
    else
      outer.append(std::move(value));
    value = std::move(outer);
  }
  Json::Value settings(Json::objectValue);
  switch (a.where) {
    case device_ops::DeepInput::top:
      return value;
    case device_ops::DeepInput::app_setting:
      settings["appSetting"] = std::move(value);
      return settings;
    default:
      settings["appSetting"]["b_mode"] = std::move(value);
      return settings;
  }
}

// The last update the host sets.
inline boost::posix_time::ptime host_time(const device_ops::HostFieldsInput& a, boost::posix_time::ptime now) {
  using namespace boost::posix_time;
  switch (a.time) {
    case device_ops::HostFieldsInput::near_now:
    case device_ops::HostFieldsInput::wide:
      return now - seconds(a.age);
    case device_ops::HostFieldsInput::not_a_time:
      return ptime(not_a_date_time);
    case device_ops::HostFieldsInput::pos_infin:
      return ptime(pos_infin);
    default:
      return ptime(neg_infin);
  }
}

}  // namespace fuzz_inputs
