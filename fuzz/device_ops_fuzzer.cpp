// SPDX-License-Identifier: Apache-2.0
// One meter on the host runtime with the test recorder, driven through whatever
// sequence of host and client operations the input decodes to: settings from
// arbitrary JSON text or deeply nested values, stored records of any bytes and
// length, polling, answers in any exchange state with any words, control calls
// with any code, input and output lengths, deeply nested 310 texts, value
// queries, the host's own data_status and last_update set to any time (the
// fuzzer's clock: the driver's runs on, the host's fields move), the host's
// calendar, and host operations that fail. Besides the sanitizers, every step
// checks what a host relies on: 801 stays inside its buffer, reports the text's
// length and reads exactly what the last published record says, the value query
// answers what the host's fields say, the command status is -1, 1 or 3, every
// record handed over is 155 bytes, and no exception leaves a call but the
// host's own failures and JsonCpp's type errors on unusable settings.
//
// What each step takes from the input is described in device_ops_steps.h;
// -seeds=DIR writes the seed corpus (device_ops_seeds.cpp) and exits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/writer.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "fuzz/device_ops_inputs.h"
#include "fuzz/device_ops_oracle.h"
#include "fuzz/device_ops_steps.h"
#include "fuzz/fuzz_codec.h"
#include "fuzz/seed_corpus.h"
#include "meter/qrm710.h"
#include "standin/standin.h"
#include "tests/support/register_oracle.h"
#include "tests/support/rounds.h"
#include "tests/support/stdout_capture.h"

namespace {

using namespace device_ops;
using namespace fuzz_inputs;
using oracle::fail;
using oracle::require;

constexpr int max_steps = 48;
constexpr int no_size = 0x5a5a5a5a;  // out_size before a call, to see whether it was written

// The host operations may be told to throw; their exception is the host's
// failure passing through the driver, which catches nothing.
bool host_failure(const std::runtime_error& e) {
  return std::strncmp(e.what(), standin::injected_failure, sizeof standin::injected_failure - 1) == 0;
}

class Session {
 public:
  explicit Session(FuzzedDataProvider& in) : in_(in) {
    standin::clear_calls();
    standin::fix_calendar(nullptr);
    session_fields(in_, meter_.device_id);
  }
  ~Session() { standin::fix_calendar(nullptr); }

  // A host failure the test recorder injected passes through the driver, which
  // catches nothing; any other exception out of a plug-in call is a finding.
  void run() {
    for (int n = 0; n < max_steps && !in_.empty(); ++n) {
      Step step;
      in_.pick(step, steps);
      try {
        one_step(step);
      } catch (const std::runtime_error& e) {
        if (!host_failure(e)) oracle::escaped(step_name(step), e.what());
      } catch (const std::exception& e) {
        oracle::escaped(step_name(step), e.what());
      } catch (...) {
        oracle::escaped(step_name(step), "not a std::exception");
      }
      check_state();
    }
  }

 private:
  template <typename Input>
  Input decoded() {
    Input input;
    fields(in_, input);
    return input;
  }

  void one_step(Step step) {
    switch (step) {
      case Step::init_setting:
        init_setting(parsed_settings(decoded<InitSettingInput>().text));
        break;
      case Step::load_from_cache:
        load_from_cache(decoded<LoadInput>());
        break;
      case Step::refresh:
        require(meter_.RefreshStatus() == 1, "RefreshStatus result");
        require(meter_.exchange_state == exchange_measure, "state after RefreshStatus", meter_.exchange_state);
        break;
      case Step::payload:
        payload(decoded<PayloadInput>());
        break;
      case Step::control:
        control(decoded<ControlInput>());
        break;
      case Step::get_value:
        get_value(decoded<GetValueInput>());
        break;
      case Step::whole_round:
        whole_round(decoded<RoundInput>());
        break;
      case Step::host_checks:
        host_checks(decoded<ChecksInput>());
        break;
      case Step::host_faults:
        host_faults(decoded<FaultInput>());
        break;
      case Step::on_error:
        require(standin::fail(meter_) == 0, "on_error result");
        break;
      case Step::host_fields:
        host_fields(decoded<HostFieldsInput>());
        break;
      case Step::host_calendar:
        host_calendar(decoded<CalendarInput>());
        break;
      case Step::deep_signal: {
        DeepInput deep;
        if (deep_signal_fields(in_, deep, deep_done_)) deep_signal(deep);
        break;
      }
      case Step::deep_settings: {
        DeepInput deep;
        if (deep_settings_fields(in_, deep, deep_done_)) {
          deep_done_ = true;
          init_setting(deep_settings(deep));
        }
        break;
      }
    }
  }

  // The host parses its settings itself; text its reader refuses (deep
  // nesting makes it throw) reaches the driver as null settings.
  static Json::Value parsed_settings(const std::string& text) {
    Json::Value settings;
    Json::Reader reader;
    try {
      reader.parse(text, settings, false);
    } catch (const Json::Exception&) {
      settings = Json::Value();
    }
    return settings;
  }

  // JsonCpp's type error on settings of the wrong types is the one exception
  // InitSetting lets through; anything else escapes to run().
  void init_setting(const Json::Value& settings) {
    try {
      meter_.InitSetting(settings);
    } catch (const Json::LogicError&) {
      require(oracle::settings_may_throw(settings), "InitSetting threw on usable settings");
    }
    std::uint32_t id;
    std::memcpy(&id, &meter_.record, sizeof id);
    require(id == meter_.device_id, "record id after InitSetting", id);
  }

  // 310 with text nested around and far past the JSON reader's limit: never
  // an exception, and -1 once the text is deeper than the reader follows.
  void deep_signal(const DeepInput& deep) {
    deep_done_ = true;
    const std::string text = nested_text(deep.levels, deep.style, deep.closed);
    int out_size = no_size;
    const int result =
        meter_.DeviceIoControl(qrm710::check_signal, text.data(), static_cast<int>(text.size()), nullptr, 0, out_size);
    require(result == 0 || result == -1, "310 result", result);
    if (deep.levels >= 1000) require(result == -1, "310 accepted nesting past the reader's limit", deep.levels);
    if (deep.levels < 1000 && deep.closed) require(result == 0, "310 refused well-formed nesting", deep.levels);
    require(meter_.exchange_state == exchange_signal && meter_.command_result == qrm710::pending, "310 state");
    require(out_size == no_size, "310 wrote out_size");
  }

  // The host's own fields, set as a host may. This is the fuzzer's clock for
  // the value query.
  void host_fields(const HostFieldsInput& a) {
    const auto updated = host_time(a, boost::posix_time::second_clock::local_time());
    std::lock_guard<std::mutex> lock(meter_.host_fields_mutex);
    if (a.set_status) meter_.data_status = a.status;
    if (a.set_time) meter_.last_update = updated;
  }

  void host_calendar(const CalendarInput& a) {
    if (a.real) {
      standin::fix_calendar(nullptr);
      return;
    }
    const ttime fields{a.year, a.month, a.day, a.hour, a.minute, a.second};
    standin::fix_calendar(&fields);
  }

  void load_from_cache(const LoadInput& a) {
    const std::size_t size = a.length > 0 ? static_cast<std::size_t>(a.length) : 0;
    Buffer bytes(size, a.offset);
    if (!a.content.empty()) std::memcpy(bytes.data(), a.content.data(), a.content.size());

    int result;
    if (a.as_text) {
      const std::string stored(reinterpret_cast<const char*>(bytes.data()), size);
      result = meter_.LoadFromCache(stored);
    } else {
      result = meter_.LoadFromCache(a.null_bytes ? nullptr : bytes.data(), a.length);
    }
    const bool adopted = size == record_size;
    require(result == (adopted ? 1 : 0), "LoadFromCache result", result);
    if (adopted) {
      require(meter_.data_status == 1, "data_status after adoption", meter_.data_status);
      require(std::memcmp(&meter_.record, bytes.data(), offsetof(QRM710_Data_t, update_time)) == 0, "adopted record");
    }
  }

  void payload(const PayloadInput& a) {
    if (a.set_state) meter_.exchange_state = a.state;
    const int state = meter_.exchange_state;
    const auto kind = static_cast<SPModbus::tab_type>(a.kind);
    const auto count = static_cast<unsigned int>(a.words.size());
    const int result = meter_.complete_request(kind, a.words.empty() ? nullptr : a.words.data(), count);
    switch (state) {
      case exchange_measure:
        require(result == 1 && meter_.exchange_state == exchange_energy, "answer to the first read", result);
        break;
      case exchange_energy:
      case exchange_write_register:
      case exchange_write_registers:
        require(result == 0, "answer result", result);
        break;
      default:
        require(result == 1 && meter_.exchange_state == state, "answer in an idle state", result);
    }
    if (state == exchange_write_register || state == exchange_write_registers)
      require(meter_.command_result != qrm710::pending, "write answer judged");
  }

  void whole_round(const RoundInput& a) {
    // A round marks the data ready only where it was not: a status the host
    // set to another true value stays.
    const unsigned char before = meter_.data_status;
    support::poll_round(meter_, a.measure, a.energy);
    require(meter_.data_status == (before == 0 ? 1 : before), "data_status after a round", meter_.data_status);
  }

  int out_length(const ControlInput& a) const {
    switch (a.out_kind) {
      case ControlInput::after_text:
        return text_length_ + a.out_len;
      case ControlInput::any:
        return a.out_len % 8192;
      default:
        return a.out_len;
    }
  }

  void control(const ControlInput& a) {
    const int code = a.code;
    // The host's contract: in_len never exceeds the bytes behind `in`.
    const int in_len = a.in_len;
    Buffer input((in_len > 0 ? static_cast<std::size_t>(in_len) : 0) + a.in_extra, a.in_offset);
    if (!a.content.empty()) std::memcpy(input.data(), a.content.data(), a.content.size());
    const void* in = a.null_in == 0 ? nullptr : input.data();

    const int out_len = out_length(a);
    const std::size_t out_bytes = out_len > 0 ? static_cast<std::size_t>(out_len) : 0;
    Buffer out(out_bytes, a.out_offset);

    const std::int32_t status_before = meter_.command_result;
    const int state_before = meter_.exchange_state;
    int out_size = no_size;
    const int result = meter_.DeviceIoControl(code, in, in_len, out.data(), out_len, out_size);

    switch (code) {
      case qrm710::snapshot_text: {
        const std::string text = Json::FastWriter().write(meter_.snapshot);
        text_length_ = static_cast<int>(text.size());
        require(out_size == text_length_, "801 out_size is the text's length", out_size);
        if (result == 0) {
          require(out_len >= out_size, "801 wrote past out_len", out_len);
          require(std::memcmp(out.data(), text.data(), text.size()) == 0, "801 text");
        } else {
          require(result == -1 && out_len < out_size, "801 refused a buffer large enough", out_len);
          require(out.untouched(), "801 wrote into a buffer it refused");
        }
        require(meter_.exchange_state == state_before && meter_.command_result == status_before, "801 side effects");
        check_snapshot(meter_.snapshot, "801 snapshot");
        if (result == 0) {
          Json::Value shown;
          Json::Reader reader;
          require(reader.parse(text, shown), "801 text does not parse");
          check_snapshot(shown, "801 text");
        }
        break;
      }
      case qrm710::snapshot_value: {
        require(out_size == static_cast<int>(sizeof(void*)), "803 out_size", out_size);
        if (result == 0) {
          require(out_len >= out_size, "803 wrote past out_len", out_len);
          const Json::Value* address;
          std::memcpy(&address, out.data(), sizeof address);
          require(address == &meter_.snapshot, "803 address");
        } else {
          require(result == -1 && out_len < out_size && out.untouched(), "803 refusal", out_len);
        }
        check_snapshot(meter_.snapshot, "803 snapshot");
        break;
      }
      case qrm710::write_register:
      case qrm710::write_registers:
      case qrm710::check_signal:
      case qrm710::command:
        check_command(code, in, in_len, result, state_before, status_before);
        require(out_size == no_size && out.untouched(), "command wrote output");
        break;
      default:
        require(result == 0, "status read result", result);
        if (out_len >= 4) {
          require(out_size == 4, "status read out_size", out_size);
          std::int32_t status;
          std::memcpy(&status, out.data(), sizeof status);
          require(status == meter_.command_result, "status read value", status);
        } else {
          require(out.untouched(), "status read wrote past out_len");
        }
        require(meter_.exchange_state == state_before, "status read changed the state");
    }
  }

  // A command refused for its input changes nothing; an accepted one waits
  // for its own answer with no status yet.
  void check_command(int code, const void* in, int in_len, int result, int state_before, std::int32_t status_before) {
    bool refused = false;
    if (code == qrm710::write_register) refused = in == nullptr || in_len < 4;
    if (code == qrm710::write_registers) refused = in == nullptr || in_len < 2;
    if (code == qrm710::check_signal) refused = in == nullptr || in_len < 0;
    if (refused) {
      require(result == -1, "refused command result", result);
      require(meter_.exchange_state == state_before && meter_.command_result == status_before,
              "refused command changed state");
      require(standin::calls(meter_).empty(), "refused command called the host");
      return;
    }
    require(result == 0 || (code == qrm710::check_signal && result == -1), "command result", result);
    require(meter_.exchange_state == code && meter_.command_result == qrm710::pending, "command state",
            meter_.exchange_state);
    if (code == qrm710::write_register) {
      const auto* bytes = static_cast<const unsigned char*>(in);
      std::uint16_t words[2];
      std::memcpy(words, bytes, sizeof words);
      require(meter_.expected_value == words[1], "206 expected value");
      require(last_call_args("modbus_write_register") == std::vector<long long>{words[0], words[1]}, "206 request");
    }
    if (code == qrm710::write_registers) {
      const int count = in_len / 2 - 1;
      require(meter_.expected_value == count, "210 expected value", meter_.expected_value);
      std::uint16_t address;
      std::memcpy(&address, in, sizeof address);
      require(last_call_args("modbus_write_registers") == std::vector<long long>{address, count}, "210 request");
      std::vector<std::uint16_t> values(static_cast<std::size_t>(count));
      if (count > 0) std::memcpy(values.data(), static_cast<const unsigned char*>(in) + 2, values.size() * 2);
      require(last_call_words("modbus_write_registers") == values, "210 values");
    }
  }

  const standin::Call* last_call(const char* op) {
    calls_ = standin::calls(meter_);
    for (auto call = calls_.rbegin(); call != calls_.rend(); ++call)
      if (call->op == op) return &*call;
    fail("request not made");
  }
  std::vector<long long> last_call_args(const char* op) { return last_call(op)->args; }
  std::vector<std::uint16_t> last_call_words(const char* op) { return last_call(op)->words; }

  // The answer the host's fields call for; the clock may tick during the
  // call, so either second's answer will do.
  void get_value(const GetValueInput& a) {
    using boost::posix_time::second_clock;
    const auto before = second_clock::local_time();
    try {
      meter_.Get_Value(a.index, a.name);
    } catch (const std::out_of_range& e) {
      const auto after = second_clock::local_time();
      const std::string why = e.what();
      require(why == oracle::answer(meter_.data_status, meter_.last_update, before) ||
                  why == oracle::answer(meter_.data_status, meter_.last_update, after),
              "Get_Value's answer is not what the host's fields say", meter_.data_status);
      return;
    }
    fail("Get_Value returned a value");
  }

  // What the host may have set up for the round's checks.
  void host_checks(const ChecksInput& a) {
    standin::Host& host = standin::context(meter_);
    meter_.check_names.clear();
    meter_.check_values.clear();
    for (const ChecksInput::Name& name : a.names) {
      if (name.has_value) meter_.check_values[name.name] = name.value;
      host.ao_report[name.name] = name.report;
      meter_.check_names.push_back(name.name);
    }
    meter_.rule_batch.resize(a.batch);
    host.batch_result = a.batch_result;
  }

  void host_faults(const FaultInput& a) {
    std::set<std::string>& throw_on = standin::context(meter_).throw_on;
    const std::string op = a.operation;
    if (throw_on.count(op) != 0)
      throw_on.erase(op);
    else
      throw_on.insert(op);
  }

  void check_state() {
    const std::int32_t status = meter_.command_result;
    require(status == qrm710::pending || status == qrm710::confirmed || status == qrm710::not_confirmed,
            "command_result", status);

    for (const standin::Call& call : standin::calls()) {
      if (call.op != "SendSP" && call.op != "SaveDeviceHistory") continue;
      require(call.bytes.size() == sizeof(QRM710_Data_t), "record handed to the host",
              static_cast<long long>(call.bytes.size()));
      if (call.op == "SendSP") {
        require(call.args.size() == 3 && call.args[0] == 5156 && call.args[1] == 155, "SendSP arguments");
        published_ = call.bytes;
      } else {
        require(call.args.size() == 1 && call.args[0] == 155, "SaveDeviceHistory length");
      }
    }
    standin::clear_calls();

    if (meter_.snapshot.isNull()) return;
    require(meter_.snapshot.isObject() && meter_.snapshot.size() == oracle::snapshot_members(), "snapshot key count",
            meter_.snapshot.isObject() ? static_cast<long long>(meter_.snapshot.size()) : -1);
    for (const oracle::Row& row : oracle::registers())
      require(meter_.snapshot.isMember(row.key) && meter_.snapshot[row.key].isDouble(), "snapshot member", row.word);
    const std::string& time = oracle::update_time().key;
    require(meter_.snapshot.isMember(time) && meter_.snapshot[time].isString(), "snapshot update time");
  }

  // After 801 or 803 the snapshot reads what the last record handed to
  // SendSP says, and before any round it is null.
  void check_snapshot(const Json::Value& shown, const char* what) {
    if (published_.empty()) {
      require(shown.isNull(), what);
      return;
    }
    const std::string fault = oracle::snapshot_fault(shown, published_);
    if (!fault.empty()) {
      std::fprintf(stderr, "%s: %s\n", what, fault.c_str());
      fail(what);
    }
  }

  fuzz_codec::Decoder in_;
  QRM710 meter_;
  std::vector<unsigned char> published_;  // the last record handed to SendSP
  bool deep_done_ = false;
  int text_length_ = 5;  // "null\n"
  std::vector<standin::Call> calls_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  seed_corpus::write_if_asked(*argc, *argv, device_ops::seeds);
  // Every round prints its "rvSize is" line; libFuzzer reports on stderr.
  static support::StdoutCapture quiet("/dev/null");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Session session(in);
  session.run();
  return 0;
}
