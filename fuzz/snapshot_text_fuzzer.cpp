// SPDX-License-Identifier: Apache-2.0
// The 801 text is FastWriter's, byte for byte, whatever the rounds put into
// the snapshot and whatever a client does to the value at the 803 address:
// reals of every bit pattern (NaN and infinities included), integers,
// booleans, null, strings of any bytes, nested values, unknown and removed
// keys, the whole value replaced. What each step takes from the input is
// described in snapshot_text_steps.h; the text is checked after every step.
// -seeds=DIR writes the seed corpus (snapshot_text_seeds.cpp) and exits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <json/writer.h>

#include "fuzz/fuzz_codec.h"
#include "fuzz/seed_corpus.h"
#include "fuzz/snapshot_text_steps.h"
#include "meter/qrm710.h"
#include "standin/standin.h"
#include "tests/support/rounds.h"
#include "tests/support/stdout_capture.h"

namespace {

using namespace snapshot_text;

constexpr int max_steps = 64;

template <typename Input>
Input decoded(fuzz_codec::Decoder& in) {
  Input input;
  fields(in, input);
  return input;
}

Json::Value& value_at_803(QRM710& meter) {
  Json::Value* value = nullptr;
  int size = 0;
  if (meter.DeviceIoControl(803, nullptr, 0, &value, sizeof value, size) != 0 || value == nullptr) std::abort();
  return *value;
}

void one_step(QRM710& meter, fuzz_codec::Decoder& in) {
  Json::Value& value = value_at_803(meter);
  Step step;
  switch (in.pick(step, steps)) {
    case Step::round: {
      const RoundInput round = decoded<RoundInput>(in);
      support::poll_round(meter, round.measure, round.energy);
      break;
    }
    case Step::set: {
      const SetInput set = decoded<SetInput>(in);
      if (value.isObject() || value.isNull()) value[set.key.name()] = set.member.value();
      break;
    }
    case Step::remove: {
      const Key key = decoded<Key>(in);
      if (value.isObject()) value.removeMember(key.name());
      break;
    }
    case Step::replace: {
      // Whatever a client leaves there (null, an object, a number, a text,
      // an array), the next round's build must not throw and starts it over
      // as an object where it has to.
      const ReplaceInput replace = decoded<ReplaceInput>(in);
      value = replace.empty_object ? Json::Value(Json::objectValue) : replace.member.value();
      break;
    }
    case Step::look:
      break;
  }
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

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  seed_corpus::write_if_asked(*argc, *argv, snapshot_text::seeds);
  // Every round prints its console line.
  static support::StdoutCapture quiet("/dev/null");
  standin::set_recording(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  fuzz_codec::Decoder in(provider);
  QRM710 meter;
  meter.device_id = 1;
  meter.InitSetting(Json::Value(Json::objectValue));
  for (int step = 0; step < max_steps && !in.empty(); ++step) {
    one_step(meter, in);
    check_text(meter);
  }
  return 0;
}
