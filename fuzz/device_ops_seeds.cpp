// SPDX-License-Identifier: Apache-2.0
// The seed corpus of device_ops_fuzzer: short sessions a host really runs
// (settings, rounds, restores, writes and their answers, snapshot reads at the
// edges of the buffer size) and hostile ones (JSON nested around and past the
// reader's limit, "nan" and "inf" texts, the host's own fields and calendar
// set to any time), encoded through the steps' own descriptions.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/device_ops_seed_session.h"
#include "fuzz/device_ops_steps.h"
#include "fuzz/seed_corpus.h"

namespace device_ops {
namespace {

// Counts up modulo 65536, so words(65535) gives 65535, 0, 1 and so on up to 62. The default count
// of 64 fills the measure block; callers pass 8 for the energy block.
Words words(int first, int count = 64) {
  Words out;
  for (int i = 0; i < count; ++i) out.push_back(static_cast<std::uint16_t>(first + i));
  return out;
}

// Low byte first whatever the machine: 2024 (0x07E8) becomes E8 07. Bits above the lowest 16 are
// dropped.
void put16(Bytes& out, int value) {
  out.push_back(static_cast<unsigned char>(value & 0xFF));
  out.push_back(static_cast<unsigned char>((value >> 8) & 0xFF));
}

// The input of a write command: regs({5505, 42}) gives the four bytes 81 15 2A 00.
Bytes regs(std::initializer_list<int> values) {
  Bytes out;
  for (int value : values) put16(out, value);
  return out;
}

// A stored record: id, both blocks counting up from `base`, 7 May 2024 09:03:01.
Bytes record(std::uint32_t device_id = 7, int base = 100) {
  // The fields follow each other without padding: 4 + 2 * 64 + 2 * 8 + 2 + 5 = 155 bytes, the
  // length the load steps below give for a whole record. A change to either block's count changes
  // those lengths too.
  Bytes out(4);
  std::memcpy(out.data(), &device_id, 4);
  for (std::uint16_t word : words(base)) put16(out, word);
  for (std::uint16_t word : words(base, 8)) put16(out, word);
  put16(out, 2024);
  for (int field : {5, 7, 9, 3, 1}) out.push_back(static_cast<unsigned char>(field));
  return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Takes `a` by value, so the caller's bytes stay as they were.
Bytes plus(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each session has an encoder of its own, so a step builds only on earlier steps of the same
// session. bytes() copies what has been written so far and therefore comes after the last step.
void everyday(seed_corpus::Corpus& s) {
  SeedSession x(0x01020304);
  x.init_setting(R"({"appSetting": {"b_mode": 2}})");
  x.round(words(230), {0, 123, 0x8000, 0, 0x0100, 1, 0xFFFF, 0xFFFF});
  // Comes before text_with, whose output length is counted from the last 801 text.
  x.control(801, {}, std::nullopt, 0);
  x.text_with(0);
  x.control(803, {}, std::nullopt, 8);
  x.control(0);
  x.get_value();
  s.push_back({"round_and_snapshot", x.bytes()});

  SeedSession settings(9);
  for (const char* t :
       {R"({"appSetting":{"b_mode":[1]}})", "[1,2]", R"({"appSetting":"x"})", R"({"appSetting":{"b_mode":true}})",
        R"({"appSetting":{"b_mode":1e400}})", R"({"appSetting":{"b_mode":"-2147483649"}})", "7", "{"})
    settings.init_setting(t);
  s.push_back({"settings_of_every_type", settings.bytes()});

  SeedSession restore(3);
  restore.get_value();
  restore.load(record(), 155);
  // The encoder cuts the content to the stated length, so this record loses its last byte, the
  // second. The next one is a byte too long instead.
  restore.load(record(), 154);
  restore.load(plus(record(), {0}), 156, true);
  // Length 0 is encoded as a null pointer; the length of -1 after it is not.
  restore.load({}, 0);
  restore.load({}, -1);
  restore.load(record(), 155, true);
  restore.control(801, {}, std::nullopt, 0);
  restore.text_with(0);
  restore.text_with(-1);
  s.push_back({"restore_lengths", restore.bytes()});

  SeedSession one(4);
  one.control(206, regs({5505, 42}));
  one.answer({42});
  one.control(0);
  one.control(206, regs({5505, 42}));
  // Answers 41 to a write of 42, where the first exchange echoed the value written.
  one.answer({41});
  one.control(-1, {}, std::nullopt, 3);
  // Two bytes of content under a length of 3: the encoder pads with a zero, so the input is 81 15
  // 00, one and a half registers.
  one.control(206, regs({5505}), 3);
  // A null input that still claims its four bytes.
  one.control(206, regs({5505, 1}), std::nullopt, 4, true);
  s.push_back({"write_one", one.bytes()});

  SeedSession many(5);
  many.control(210, regs({5505, 1, 2, 3}));
  many.answer({16, 3});
  many.control(802);
  many.control(210, plus(regs({5505}), {1}), 3);
  many.answer({16, 0});
  many.control(210, {1}, 1);
  // One address and 200 values make 402 bytes. Control input may be 600 bytes at most, so a run
  // can hold up to 299 values; a longer one makes the encoder abort.
  Bytes run = regs({5505});
  for (int i = 0; i < 200; ++i) put16(run, i);
  many.control(210, run);
  // Claims 7 registers where 200 were sent; the first answer's 3 matched its write.
  many.answer({16, 7});
  many.control(804);
  s.push_back({"write_many", many.bytes()});

  SeedSession signal(6);
  signal.control(310, text(R"({"signal_id":3})"));
  signal.control(310, text("{not json"));
  signal.control(310, {}, -3);
  signal.control(310, text("12345"), std::nullopt, 4, true);
  signal.control(320);
  signal.control(0);
  s.push_back({"signal_and_command", signal.bytes()});
}

void answers_and_rounds(seed_corpus::Corpus& s) {
  SeedSession x(7);
  // A state given here is set before the answer is handed over; without one, the device takes the
  // answer in whatever state it is in.
  x.answer(words(1, 8), 12);
  x.answer({}, 11);
  x.answer(words(5, 3), 12);
  x.answer(words(9, 70), 320);
  x.answer(words(9, 2), 123456);
  x.refresh();
  x.answer(words(500, 256), std::nullopt, 3);
  // 300 words is the most a payload step can encode, and 0 and 3 are the ends of the range for its
  // kind.
  x.answer(words(600, 300), std::nullopt, 0);
  x.control(801, {}, std::nullopt, 4096);
  s.push_back({"answers_in_any_state", x.bytes()});

  SeedSession host(8);
  // The name "a" comes twice with opposite report answers, and "b" has no value, so no float is
  // written for it.
  host.checks({{"a", true, 0.0f, true}, {"b", false, 0.0f, false}, {"a", true, 0.0f, false}}, 2, true);
  host.round(words(1), words(2, 8));
  // A fault step toggles, so each operation is named twice, around the step it should fail in.
  // Dropping one of a pair would leave the operation failing for the rest of the session.
  host.fault("SendSP");
  host.round(words(3), words(4, 8));
  host.fault("SendSP");
  host.fault("RefreshStatus");
  host.refresh();
  host.fault("RefreshStatus");
  host.fault("OpenPort");
  host.control(206, regs({1, 2}));
  host.fault("OpenPort");
  host.fail();
  host.control(801, {}, std::nullopt, 4096);
  s.push_back({"host_checks_and_failures", host.bytes()});

  SeedSession edges(10);
  edges.round(words(65535), words(0xFFFF, 8));
  edges.control(801, {}, std::nullopt, 0);
  // These are all the offsets an after_text length can take; one beyond them makes the encoder
  // abort.
  for (int delta : {-2, -1, 0, 1, 2}) edges.text_with(delta);
  edges.control(801, {}, std::nullopt, -1);
  edges.control(803, {}, std::nullopt, 7);
  edges.control(803, {}, std::nullopt, -5);
  s.push_back({"snapshot_buffer_edges", edges.bytes()});

  SeedSession halves(11);
  halves.round(words(1), words(1, 8));
  halves.control(801, {}, std::nullopt, 4096);
  halves.round(words(2), words(2, 8));
  halves.control(801, {}, std::nullopt, 4096);
  // Splits a round by hand: the 64 measure words arrive first and a snapshot is read before the 8
  // energy words follow.
  halves.refresh();
  halves.answer(words(3));
  halves.control(801, {}, std::nullopt, 4096);
  halves.answer(words(3, 8));
  halves.control(801, {}, std::nullopt, 4096);
  s.push_back({"rounds_and_half_rounds", halves.bytes()});
}

// JSON nested around and past the reader's limit of 1000 levels: one deep
// step a session, then the ordinary commands still work.
void nesting(seed_corpus::Corpus& s) {
  const char* const styles[] = {"arrays", "objects", "mixed"};
  struct Signal {
    int levels, style;
    bool closed;
  };
  // 100000 is the most levels a deep signal can encode; deep settings stop at 2000.
  for (const Signal& c : {Signal{999, 0, true}, Signal{1000, 1, true}, Signal{1001, 2, true}, Signal{100000, 0, false},
                          Signal{100000, 1, true}}) {
    // A new session for each case, because a decoder that already went deep reads no fields for a
    // second deep step, and the bytes written for it would be taken by later steps.
    SeedSession x(12);
    x.deep_signal(c.levels, c.style, c.closed);
    x.control(0);
    x.control(310, text(R"({"signal_id":1})"));
    s.push_back({"signal_nested_" + std::to_string(c.levels) + "_" + styles[c.style], x.bytes()});
  }
  // Indexed by DeepInput::Where, so the order must follow that enum.
  const char* const places[] = {"top", "app", "b_mode"};
  struct Settings {
    int levels, style, where;
  };
  for (const Settings& c : {Settings{1001, 0, DeepInput::b_mode}, Settings{1001, 1, DeepInput::app_setting},
                            Settings{2000, 2, DeepInput::top}}) {
    SeedSession x(13);
    x.deep_settings(c.levels, c.style, c.where);
    x.init_setting(R"({"appSetting": {"b_mode": 3}})");
    x.round(words(1), words(1, 8));
    s.push_back({"settings_nested_" + std::to_string(c.levels) + "_" + places[c.where], x.bytes()});
  }
  SeedSession x(14);
  // Nesting through the ordinary steps, with no deep step used. Both signal texts fill the 600
  // byte limit exactly: 600 brackets, then 120 times the five characters of one opened object.
  x.control(310, text(std::string(600, '[')));
  std::string objects;
  for (int i = 0; i < 120; ++i) objects += R"({"a":)";
  x.control(310, text(objects));
  x.init_setting(R"({"appSetting":{"b_mode":)" + std::string(200, '[') + std::string(200, ']') + "}}");
  s.push_back({"nested_texts_in_the_input", x.bytes()});
}

// "nan" and "inf" where the meter reads numbers from text, and in 310.
void not_finite(seed_corpus::Corpus& s) {
  SeedSession x(15);
  for (const char* mode : {"nan", "NaN", "-nan", "inf", "-inf", "Infinity", "-Infinity", "1e999", "-1e999", "0x10"})
    x.init_setting(std::string(R"({"appSetting":{"b_mode":")") + mode + "\"}}");
  // The same kind of values as bare JSON tokens, where the loop above passes them as strings.
  x.init_setting(R"({"appSetting":{"b_mode":1e999}})");
  x.init_setting(R"({"appSetting":{"b_mode":NaN}})");
  x.round(words(2), words(2, 8));
  x.control(801, {}, std::nullopt, 4096);
  s.push_back({"settings_nan_and_inf", x.bytes()});

  SeedSession y(16);
  for (const char* t : {"[nan]", R"({"signal_id":NaN})", "[Infinity]", "[-inf]", "[1e999]", R"({"signal_id":-1e999})"})
    y.control(310, text(t));
  y.control(0);
  s.push_back({"signal_nan_and_inf", y.bytes()});
}

// The host's own fields: the fuzzer's clock for the value query; and the
// host's calendar at its extremes, and what the snapshot says of it.
void host_time(seed_corpus::Corpus& s) {
  SeedSession x(17);
  x.get_value();
  x.host_fields(1, 0);
  x.get_value();
  // The two sides of the one-minute edge: at status 1, an age of 60 seconds still counts as fresh
  // and 61 is timed out.
  x.host_fields(std::nullopt, 60);
  x.get_value();
  x.host_fields(std::nullopt, 61);
  x.get_value();
  // A negative age puts the last update in the future, which the oracle does not count as stale.
  x.host_fields(std::nullopt, -30);
  x.get_value();
  x.host_fields(0, std::nullopt);
  x.get_value();
  x.round(words(3), words(3, 8));
  x.get_value();
  x.host_fields(std::nullopt, 3600);
  x.get_value();
  for (HostFieldsInput::Time special :
       {HostFieldsInput::not_a_time, HostFieldsInput::pos_infin, HostFieldsInput::neg_infin}) {
    // With no age given, a special time still sets the field, whereas near_now or wide would leave
    // it alone.
    x.host_fields(std::nullopt, std::nullopt, special);
    x.get_value();
  }
  x.host_fields(std::nullopt, -1000000000, HostFieldsInput::wide);
  x.get_value();
  // Only status 1 counts as ready, so 2 must read as not ready even with a fresh update time.
  x.host_fields(2, 0);
  x.get_value();
  x.round(words(4), words(4, 8));
  x.get_value();
  s.push_back({"host_fields_and_value_query", x.bytes()});

  SeedSession y(18);
  // Year, month, day, hour, minute, second, each at the top of its type. calendar() reads all six
  // by index, so none may be left out.
  y.calendar(std::vector<int>{65535, 255, 255, 255, 255, 255});
  y.round(words(65000), words(0xFFF0, 8));
  y.control(801, {}, std::nullopt, 4096);
  y.calendar(std::vector<int>{0, 0, 0, 0, 0, 0});
  // The record carries its own time in 2024 while the calendar is all zeros, so the snapshot shows
  // which of the two it took.
  y.load(record(), 155);
  y.control(803, {}, std::nullopt, 8);
  y.control(801, {}, std::nullopt, 4096);
  y.calendar();
  y.round(words(7), words(7, 8));
  y.control(801, {}, std::nullopt, 4096);
  s.push_back({"calendar_and_snapshot", y.bytes()});
}

}  // namespace

seed_corpus::Corpus seeds() {
  seed_corpus::Corpus s;
  everyday(s);
  answers_and_rounds(s);
  nesting(s);
  not_finite(s);
  host_time(s);
  return s;
}

}  // namespace device_ops
