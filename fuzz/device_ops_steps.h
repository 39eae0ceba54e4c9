// SPDX-License-Identifier: Apache-2.0
// What each step of device_ops_fuzzer takes from its input, described once
// for both directions (fuzz/fuzz_codec.h): the fuzzer decodes its input with
// these, and writes its seeds with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/round_input.h"
#include "fuzz/seed_corpus.h"
#include "meter/qrm710.h"
#include "meter/qrm710_codes.h"

namespace device_ops {

// The seed corpus (device_ops_seeds.cpp).
seed_corpus::Corpus seeds();

enum class Step {
  init_setting,
  load_from_cache,
  refresh,
  payload,
  control,
  get_value,
  whole_round,
  host_checks,
  host_faults,
  on_error,
  host_fields,
  host_calendar,
  deep_signal,
  deep_settings,
};

// The input's step numbers; clients' calls come up twice as often.
constexpr Step steps[] = {
    Step::init_setting, Step::load_from_cache, Step::refresh,       Step::payload,     Step::control,
    Step::control,      Step::get_value,       Step::whole_round,   Step::host_checks, Step::host_faults,
    Step::on_error,     Step::host_fields,     Step::host_calendar, Step::deep_signal, Step::deep_settings,
};

// For findings.
inline const char* step_name(Step step) {
  switch (step) {
    case Step::init_setting:
      return "InitSetting";
    case Step::load_from_cache:
      return "LoadFromCache";
    case Step::refresh:
      return "RefreshStatus";
    case Step::payload:
      return "process_payload";
    case Step::control:
      return "DeviceIoControl";
    case Step::get_value:
      return "Get_Value";
    case Step::whole_round:
      return "a whole round";
    case Step::host_checks:
      return "host check lists";
    case Step::host_faults:
      return "host faults";
    case Step::on_error:
      return "on_error";
    case Step::host_fields:
      return "host fields";
    case Step::host_calendar:
      return "host calendar";
    case Step::deep_signal:
      return "310 deeply nested";
    case Step::deep_settings:
      return "InitSetting deeply nested";
  }
  return "?";
}

// The host operations a step may make fail.
constexpr const char* host_operations[] = {
    "SendSP",
    "Reset",
    "CheckAOReport",
    "CheckThreshold",
    "DoBatchCheckThreshold",
    "SaveDeviceHistory",
    "RefreshStatus",
    "OpenPort",
    "InitSetting",
    "modbus_read_registers",
    "modbus_write_register",
    "modbus_write_registers",
};

constexpr int interesting_states[] = {exchange_measure,
                                      exchange_energy,
                                      exchange_write_register,
                                      exchange_write_registers,
                                      exchange_signal,
                                      exchange_command,
                                      0,
                                      -1};

// Every code the driver knows, then codes beside them that it does not.
constexpr int odd_codes[] = {802, 804, -1, 205, 211};
struct CodeTable {
  int codes[std::size(qrm710::controls) + std::size(odd_codes)];
};
inline constexpr CodeTable code_table = [] {
  CodeTable table{};
  std::size_t n = 0;
  for (int code : qrm710::controls) table.codes[n++] = code;
  for (int code : odd_codes) table.codes[n++] = code;
  return table;
}();
inline constexpr const auto& interesting_codes = code_table.codes;

constexpr int record_size = sizeof(QRM710_Data_t);

template <std::size_t N>
bool holds(const int (&table)[N], int value) {
  for (int entry : table)
    if (entry == value) return true;
  return false;
}

// A value from `table`, or any value: which of the two, then the value.
template <typename Io, std::size_t N>
void one_of_or_any(Io& io, int& value, const int (&table)[N]) {
  bool known = holds(table, value);
  if (io.flag(known))
    io.pick(value, table);
  else
    io.whole(value);
}

// The device id, before the first step.
template <typename Io>
void session_fields(Io& io, std::uint32_t& device_id) {
  io.whole(device_id);
}

struct InitSettingInput {
  std::string text;  // as the host's reader parses it
};

template <typename Io>
void fields(Io& io, InitSettingInput& a) {
  io.text(a.text, 2048);
}

// A stored record near its size or of any length, as bytes or as text.
struct LoadInput {
  int length = record_size;
  bool as_text = false;
  std::size_t offset = 1;  // of the bytes past an allocation boundary
  std::vector<unsigned char> content;
  bool null_bytes = false;  // length 0 from a null pointer
};

template <typename Io>
void fields(Io& io, LoadInput& a) {
  bool near = a.length >= record_size - 2 && a.length <= record_size + 2;
  int delta = a.length - record_size;
  if (io.flag(near)) {
    io.range(delta, -2, 2);
    a.length = record_size + delta;
  } else {
    io.range(a.length, -16, 400);
  }
  io.flag(a.as_text);
  io.range(a.offset, std::size_t{0}, std::size_t{3});
  io.bytes(a.content, a.length > 0 ? static_cast<std::size_t>(a.length) : 0);
  if (!a.as_text && a.length == 0) io.flag(a.null_bytes);
}

// An answer handed to the device, in the state it finds or in one set first.
struct PayloadInput {
  bool set_state = false;
  int state = 0;
  int kind = SPModbus::tab_holding_registers;
  std::vector<std::uint16_t> words;
};

template <typename Io>
void fields(Io& io, PayloadInput& a) {
  if (io.flag(a.set_state)) {
    one_of_or_any(io, a.state, interesting_states);
  }
  io.range(a.kind, 0, 3);
  unsigned int count = static_cast<unsigned int>(a.words.size());
  io.range(count, 0u, 300u);
  a.words.resize(count);
  for (std::uint16_t& word : a.words) io.whole(word);
}

// A client's control call: any code, input and output lengths, buffers that
// end where their allocation ends.
struct ControlInput {
  enum OutLength { after_text, small, large, any };

  int code = 0;
  int in_len = 0;
  std::size_t in_extra = 0;   // bytes behind `in` beyond in_len
  std::size_t in_offset = 1;  // past an allocation boundary
  std::vector<unsigned char> content;
  int null_in = 1;  // 0: `in` is null
  OutLength out_kind = small;
  int out_len = 4;  // after_text: added to the last 801 text's length; any: taken % 8192
  std::size_t out_offset = 1;
};

template <typename Io>
void fields(Io& io, ControlInput& a) {
  one_of_or_any(io, a.code, interesting_codes);
  io.range(a.in_len, -8, 600);
  io.range(a.in_extra, std::size_t{0}, std::size_t{2});
  io.range(a.in_offset, std::size_t{0}, std::size_t{1});
  io.bytes(a.content, (a.in_len > 0 ? static_cast<std::size_t>(a.in_len) : 0) + a.in_extra);
  io.range(a.null_in, 0, 15);
  int kind = a.out_kind;
  switch (io.range(kind, 0, 3)) {
    case ControlInput::after_text:
      io.range(a.out_len, -2, 2);
      break;
    case ControlInput::small:
      io.range(a.out_len, -2, 10);
      break;
    case ControlInput::large:
      io.range(a.out_len, -16, 8192);
      break;
    default:
      io.whole(a.out_len);
  }
  a.out_kind = static_cast<ControlInput::OutLength>(kind);
  io.range(a.out_offset, std::size_t{0}, std::size_t{3});
}

struct GetValueInput {
  unsigned int index = 0;
  std::string name;
};

template <typename Io>
void fields(Io& io, GetValueInput& a) {
  io.whole(a.index);
  io.text(a.name, 32);
}

using fuzz_inputs::RoundInput;

// What the host may have set up for the round's checks.
struct ChecksInput {
  struct Name {
    std::string name;
    bool has_value = false;
    float value = 0.0f;
    bool report = false;  // CheckAOReport's answer
  };
  std::vector<Name> names;
  std::size_t batch = 0;  // rule evaluations gathered
  bool batch_result = false;
};

template <typename Io>
void fields(Io& io, ChecksInput& a) {
  int count = static_cast<int>(a.names.size());
  io.range(count, 0, 4);
  a.names.resize(static_cast<std::size_t>(count));
  for (ChecksInput::Name& name : a.names) {
    io.text(name.name, 16);
    if (io.flag(name.has_value)) io.real(name.value);
    io.flag(name.report);
  }
  io.range(a.batch, std::size_t{0}, std::size_t{3});
  io.flag(a.batch_result);
}

// Toggles whether one host operation fails.
struct FaultInput {
  const char* operation = host_operations[0];
};

template <typename Io>
void fields(Io& io, FaultInput& a) {
  io.pick(a.operation, host_operations);
}

// The host's own fields: ready or not (any byte), and a last update around the
// one-minute edge, anywhere in a wide range, or a special time.
struct HostFieldsInput {
  enum Time { near_now, wide, not_a_time, pos_infin, neg_infin };

  bool set_status = false;
  unsigned char status = 1;
  bool set_time = false;
  Time time = near_now;
  int age = 0;  // seconds before now
};

template <typename Io>
void fields(Io& io, HostFieldsInput& a) {
  io.flag(a.set_status);
  bool small = a.status <= 1;
  if (io.flag(small)) {
    bool ready = a.status == 1;
    io.flag(ready);
    a.status = ready ? 1 : 0;
  } else {
    io.whole(a.status);
  }
  io.flag(a.set_time);
  int time = a.time;
  switch (io.range(time, 0, 4)) {
    case HostFieldsInput::near_now:
      io.range(a.age, -120, 7200);
      break;
    case HostFieldsInput::wide:
      io.range(a.age, -1000000000, 1000000000);
      break;
    default:
      break;
  }
  a.time = static_cast<HostFieldsInput::Time>(time);
}

// The host's calendar fixed to any fields, or the real one again.
struct CalendarInput {
  bool real = true;
  std::uint16_t year = 0;
  std::uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

template <typename Io>
void fields(Io& io, CalendarInput& a) {
  if (io.flag(a.real)) return;
  io.whole(a.year);
  for (std::uint8_t* field : {&a.month, &a.day, &a.hour, &a.minute, &a.second}) io.whole(*field);
}

// JSON nested around and far past the reader's limit. A deeply nested step
// costs as much as ten to fifty whole sessions of the others (a thousand
// levels built, parsed, unwound), and the corpus keeps sessions that have
// one: a session gets one at most, and only one in 32 of the steps that ask.
struct DeepInput {
  enum Levels { any, edge, around = 4 };  // how `levels` is taken
  enum Where { top, app_setting, b_mode };

  int gate = 0;  // 0: this step goes deep
  int levels_kind = edge;
  int levels = 1000;
  int style = 0;  // arrays, objects, each in turn
  bool closed = true;
  int where = b_mode;
};

constexpr int nesting_edges[] = {998, 999, 1000, 1001, 1002};

template <typename Io>
void nesting_fields(Io& io, DeepInput& a, int most) {
  switch (io.range(a.levels_kind, 0, 7)) {
    case DeepInput::any:
      io.range(a.levels, 0, most);
      break;
    case 1:
    case 2:
    case 3:
      io.pick(a.levels, nesting_edges);
      break;
    default:
      io.range(a.levels, 0, 1100);
  }
}

// False when the session already went deep, or the gate says no.
template <typename Io>
bool deep_signal_fields(Io& io, DeepInput& a, bool done) {
  if (done || io.range(a.gate, 0, 31) != 0) return false;
  nesting_fields(io, a, 100000);
  io.range(a.style, 0, 2);
  io.flag(a.closed);
  return true;
}

template <typename Io>
bool deep_settings_fields(Io& io, DeepInput& a, bool done) {
  if (done || io.range(a.gate, 0, 31) != 0) return false;
  nesting_fields(io, a, 2000);
  io.range(a.style, 0, 2);
  io.range(a.where, 0, 2);
  return true;
}

}  // namespace device_ops
