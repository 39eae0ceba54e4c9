// SPDX-License-Identifier: Apache-2.0
// A device_ops_fuzzer session as its seeds are written: each step encoded
// through the steps' own descriptions (device_ops_steps.h), so that the
// fuzzer decodes it to what was written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/device_ops_steps.h"
#include "fuzz/fuzz_codec.h"

namespace device_ops {

using Bytes = std::vector<unsigned char>;
using Words = std::vector<std::uint16_t>;

// A session as the fuzzer will decode it, step by step.
class SeedSession {
 public:
  explicit SeedSession(std::uint32_t device_id) { session_fields(io_, device_id); }

  void init_setting(const std::string& text) {
    InitSettingInput a{text};
    step(Step::init_setting, a);
  }
  void load(const Bytes& record, int length, bool as_text = false) {
    LoadInput a;
    a.length = length;
    a.as_text = as_text;
    a.content = record;
    a.null_bytes = length == 0;
    step(Step::load_from_cache, a);
  }
  void refresh() { io_.pick(Step::refresh, steps); }
  void answer(const Words& words, std::optional<int> state = std::nullopt, int kind = SPModbus::tab_holding_registers) {
    PayloadInput a;
    a.set_state = state.has_value();
    a.state = state.value_or(0);
    a.kind = kind;
    a.words = words;
    step(Step::payload, a);
  }
  // Output lengths: small ones (-2 to 10) as such, others from the large range.
  void control(int code, const Bytes& in = {}, std::optional<int> in_len = std::nullopt, int out_len = 4,
               bool null_in = false) {
    ControlInput a = command(code, in, in_len, null_in);
    a.out_kind = out_len >= -2 && out_len <= 10 ? ControlInput::small : ControlInput::large;
    a.out_len = out_len;
    step(Step::control, a);
  }
  // 801 with an output length relative to the last text's.
  void text_with(int delta) {
    ControlInput a = command(801, {}, std::nullopt, false);
    a.out_kind = ControlInput::after_text;
    a.out_len = delta;
    step(Step::control, a);
  }
  void get_value(unsigned int index = 0, const std::string& name = "A相电压") {
    GetValueInput a{index, name};
    step(Step::get_value, a);
  }
  void round(const Words& measure, const Words& energy) {
    RoundInput a{measure, energy};
    step(Step::whole_round, a);
  }
  void checks(const std::vector<ChecksInput::Name>& names, std::size_t batch, bool batch_result) {
    ChecksInput a{names, batch, batch_result};
    step(Step::host_checks, a);
  }
  // Empty status or time: the host leaves that field alone.
  void host_fields(std::optional<unsigned char> status, std::optional<int> age,
                   HostFieldsInput::Time time = HostFieldsInput::near_now) {
    HostFieldsInput a;
    a.set_status = status.has_value();
    a.status = status.value_or(0);
    a.set_time = age.has_value() || (time != HostFieldsInput::near_now && time != HostFieldsInput::wide);
    a.time = time;
    a.age = age.value_or(0);
    step(Step::host_fields, a);
  }
  // Empty: the real calendar again.
  void calendar(std::optional<std::vector<int>> fields = std::nullopt) {
    CalendarInput a;
    a.real = !fields.has_value();
    if (fields) {
      const std::vector<int>& f = *fields;
      a.year = static_cast<std::uint16_t>(f[0]);
      std::uint8_t* parts[] = {&a.month, &a.day, &a.hour, &a.minute, &a.second};
      for (int i = 0; i < 5; ++i) *parts[i] = static_cast<std::uint8_t>(f[static_cast<std::size_t>(i) + 1]);
    }
    step(Step::host_calendar, a);
  }
  void deep_signal(int levels, int style, bool closed) {
    io_.pick(Step::deep_signal, steps);
    DeepInput a = deep(levels, style);
    a.closed = closed;
    deep_signal_fields(io_, a, false);
  }
  void deep_settings(int levels, int style, int where) {
    io_.pick(Step::deep_settings, steps);
    DeepInput a = deep(levels, style);
    a.where = where;
    deep_settings_fields(io_, a, false);
  }
  void fault(const char* operation) {
    FaultInput a{operation};
    step(Step::host_faults, a);
  }
  void fail() { io_.pick(Step::on_error, steps); }

  Bytes bytes() const { return io_.data(); }

 private:
  template <typename Input>
  void step(Step kind, Input& input) {
    io_.pick(kind, steps);
    fields(io_, input);
  }

  static ControlInput command(int code, const Bytes& in, std::optional<int> in_len, bool null_in) {
    ControlInput a;
    a.code = code;
    a.in_len = in_len.value_or(static_cast<int>(in.size()));
    a.content = in;
    a.null_in = null_in ? 0 : 1;
    return a;
  }

  // Levels at the reader's edges picked from its table, others in the range
  // that holds them.
  static DeepInput deep(int levels, int style) {
    DeepInput a;
    a.levels = levels;
    a.style = style;
    a.levels_kind = holds(nesting_edges, levels) ? DeepInput::edge
                    : levels <= 1100             ? DeepInput::around
                                                 : DeepInput::any;
    return a;
  }

  fuzz_codec::Encoder io_;
};

}  // namespace device_ops
