// The 801 text is FastWriter's, byte for byte, whatever the rounds put into
// the snapshot and whatever a client does to the value at the 803 address:
// reals of every bit pattern (NaN and infinities included), integers,
// booleans, null, strings of any bytes, nested values, unknown and removed
// keys, the whole value replaced. The input is read front to back: one byte
// an operation, then its operands; the text is checked after every one.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include <json/writer.h>

#include "meter/qrm710.h"
#include "standin/standin.h"

namespace {

constexpr int max_operations = 64;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : at_(data), end_(data + size) {}
  bool empty() const { return at_ == end_; }
  // Little-endian; what is past the end reads as zero bytes.
  template <typename T>
  T take() {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) bits |= std::uint64_t{byte()} << (8 * i);
    T value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  std::string text(std::size_t length) {
    const std::size_t n = std::min<std::size_t>(length, static_cast<std::size_t>(end_ - at_));
    std::string taken(reinterpret_cast<const char*>(at_), n);
    at_ += n;
    return taken;
  }

 private:
  std::uint8_t byte() { return at_ == end_ ? 0 : *at_++; }
  const std::uint8_t* at_;
  const std::uint8_t* end_;
};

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

std::string key(Input& in) {
  const auto pick = in.take<std::uint8_t>();
  if (pick < QRM710::snapshot_keys.size()) return std::string(QRM710::snapshot_keys[pick]);
  return in.text(in.take<std::uint8_t>() % 48);
}

Json::Value scalar(Input& in) {
  switch (in.take<std::uint8_t>() % 11) {
    case 0:
      return in.take<double>();
    case 1:
      return edges[in.take<std::uint8_t>() % std::size(edges)];
    case 2:
      return Json::Value(in.take<Json::Int64>());
    case 3:
      return Json::Value(in.take<Json::UInt64>());
    case 4:
      return in.take<std::uint8_t>() % 2 == 0;
    case 5:
      return Json::Value();
    case 6: {
      const std::string bytes = in.text(in.take<std::uint16_t>() % 6000);
      return Json::Value(bytes.data(), bytes.data() + bytes.size());
    }
    case 7:  // a 16-bit register divided in single precision
      return static_cast<double>(static_cast<float>(in.take<std::uint16_t>()) / 1000.0f);
    case 8:  // an energy counter in tenths
      return static_cast<double>(in.take<std::int32_t>()) / 10;
    case 9:
      return static_cast<double>(in.take<std::int64_t>() >> (in.take<std::uint8_t>() % 64));
    default:
      return Json::Value(Json::objectValue);
  }
}

Json::Value any(Input& in) {
  switch (in.take<std::uint8_t>() % 4) {
    case 0: {
      Json::Value list(Json::arrayValue);
      list.append(scalar(in));
      return list;
    }
    case 1: {
      Json::Value nested(Json::objectValue);
      nested[key(in)] = scalar(in);
      return nested;
    }
    default:
      return scalar(in);
  }
}

void round(QRM710& meter, Input& in) {
  std::vector<std::uint16_t> measure(qrm710_measure_words);
  std::vector<std::uint16_t> energy(qrm710_energy_words);
  for (auto& word : measure) word = in.take<std::uint16_t>();
  for (auto& word : energy) word = in.take<std::uint16_t>();
  meter.RefreshStatus();
  standin::answer(meter, measure);
  standin::answer(meter, energy);
}

Json::Value& value_at_803(QRM710& meter) {
  Json::Value* value = nullptr;
  int size = 0;
  if (meter.DeviceIoControl(803, nullptr, 0, &value, sizeof value, size) != 0 || value == nullptr) std::abort();
  return *value;
}

void check_text(QRM710& meter) {
  int size = -1;
  if (meter.DeviceIoControl(801, nullptr, 0, nullptr, 0, size) != -1 || size < 0) std::abort();
  std::vector<char> out(static_cast<std::size_t>(size) + 1, '#');
  int written = -1;
  if (meter.DeviceIoControl(801, nullptr, 0, out.data(), size, written) != 0 || written != size) std::abort();
  const std::string text(out.data(), static_cast<std::size_t>(size));
  const std::string expected = Json::FastWriter().write(value_at_803(meter));
  if (text != expected || out.back() != '#') {
    std::fprintf(stderr, "801 text:\n%s\nFastWriter:\n%s\n", text.c_str(), expected.c_str());
    std::abort();
  }
  // The self-check passes with the JsonCpp the fuzzer runs with: a fast path
  // that gave up would leave everything above to the library.
  if (meter.snapshot_writer.path() != SnapshotWriter::Path::fast) {
    std::fprintf(stderr, "the snapshot writer fell back to the library\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every round prints its console line.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::perror("stdout");
  standin::set_recording(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  QRM710 meter;
  meter.device_id = 1;
  meter.InitSetting(Json::Value(Json::objectValue));
  for (int step = 0; step < max_operations && !in.empty(); ++step) {
    Json::Value& value = value_at_803(meter);
    switch (in.take<std::uint8_t>() % 5) {
      case 0:
        round(meter, in);
        break;
      case 1: {
        const std::string name = key(in);
        Json::Value member = any(in);
        if (value.isObject() || value.isNull()) value[name] = std::move(member);
        break;
      }
      case 2:
        if (value.isObject()) value.removeMember(key(in));
        break;
      case 3:
        // Whatever a client leaves there (null, an object, a number, a text,
        // an array), the next round's build must not throw and starts it
        // over as an object where it has to.
        value = in.take<std::uint8_t>() % 2 == 0 ? Json::Value(Json::objectValue) : any(in);
        break;
      default:
        break;
    }
    check_text(meter);
  }
  return 0;
}
