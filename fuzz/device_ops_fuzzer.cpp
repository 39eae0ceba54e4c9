// One meter on the stand-in host, driven through whatever sequence of host
// and client operations the input decodes to: settings from arbitrary JSON
// text or deeply nested values, stored records of any bytes and length,
// polling, answers in any exchange state with any words, control calls with
// any code, input and output lengths, deeply nested 310 texts, value queries,
// the host's own data_status and last_update set to any time (the fuzzer's
// clock: the driver's runs on, the host's fields move), the host's calendar,
// and host operations that fail. Besides the sanitizers, every step checks
// what a host relies on: 801 stays inside its buffer, reports the text's
// length and reads exactly what the last published record says, the value
// query answers what the host's fields say, the command status is -1, 1 or
// 3, every record handed over is 155 bytes, and no exception leaves a call
// but the host's own failures and JsonCpp's type errors on unusable settings.
#include <fuzzer/FuzzedDataProvider.h>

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
#include "meter/qrm710.h"
#include "meter/register_map.h"
#include "standin/standin.h"

namespace {

constexpr std::size_t record_size = sizeof(QRM710_Data_t);
// 32 measurements, "C相视在功率" among them, four energies and the update time.
constexpr std::size_t snapshot_keys = 37;
constexpr int max_steps = 48;
constexpr int no_size = 0x5a5a5a5a;  // out_size before a call, to see whether it was written

using namespace fuzz_inputs;
using oracle::fail;
using oracle::require;

const char* const host_operations[] = {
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

const int interesting_states[] = {exchange_measure,
                                  exchange_energy,
                                  exchange_write_register,
                                  exchange_write_registers,
                                  exchange_signal,
                                  exchange_command,
                                  0,
                                  -1};

const int interesting_codes[] = {206, 210, 310, 320, 801, 803, 0, 802, 804, -1, 205, 211};

// The host operations may be told to throw; their exception is the host's
// failure passing through the driver, which catches nothing.
bool host_failure(const std::runtime_error& e) { return std::strncmp(e.what(), "stand-in host: ", 15) == 0; }

// What each operation number of the input does, named for findings.
const char* const step_names[] = {
    "InitSetting",     "LoadFromCache", "RefreshStatus", "process_payload",   "DeviceIoControl",
    "DeviceIoControl", "Get_Value",     "a whole round", "host check lists",  "host faults",
    "on_error",        "host fields",   "host calendar", "310 deeply nested", "InitSetting deeply nested",
};
constexpr int last_step = static_cast<int>(sizeof step_names / sizeof step_names[0]) - 1;

class Session {
 public:
  explicit Session(FuzzedDataProvider& in) : in_(in) {
    standin::clear_calls();
    standin::fix_calendar(nullptr);
    meter_.device_id = in_.ConsumeIntegral<std::uint32_t>();
  }
  ~Session() { standin::fix_calendar(nullptr); }

  // A host failure the stand-in injected passes through the driver, which
  // catches nothing; any other exception out of a plug-in call is a finding.
  void run() {
    for (int step = 0; step < max_steps && in_.remaining_bytes() > 0; ++step) {
      const int op = in_.ConsumeIntegralInRange<int>(0, last_step);
      try {
        one_step(op);
      } catch (const std::runtime_error& e) {
        if (!host_failure(e)) oracle::escaped(step_names[op], e.what());
      } catch (const std::exception& e) {
        oracle::escaped(step_names[op], e.what());
      } catch (...) {
        oracle::escaped(step_names[op], "not a std::exception");
      }
      check_state();
    }
  }

 private:
  void one_step(int op) {
    switch (op) {
      case 0:
        init_setting(parsed_settings());
        break;
      case 1:
        load_from_cache();
        break;
      case 2:
        require(meter_.RefreshStatus() == 1, "RefreshStatus result");
        require(meter_.exchange_state == exchange_measure, "state after RefreshStatus", meter_.exchange_state);
        break;
      case 3:
        payload();
        break;
      case 4:
      case 5:
        control();
        break;
      case 6:
        get_value();
        break;
      case 7:
        whole_round();
        break;
      case 8:
        host_checks();
        break;
      case 9:
        host_faults();
        break;
      case 10:
        require(standin::fail(meter_) == 0, "on_error result");
        break;
      case 11:
        host_fields();
        break;
      case 12:
        host_calendar();
        break;
      case 13:
        if (deep_once()) deep_signal();
        break;
      case 14:
        if (deep_once()) init_setting(deep_settings(in_));
        break;
    }
  }

  // The host parses its settings itself; text its reader refuses (deep
  // nesting makes it throw) reaches the driver as null settings.
  Json::Value parsed_settings() {
    const std::string text = in_.ConsumeRandomLengthString(2048);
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

  // A deeply nested step costs as much as ten to fifty whole sessions of the
  // others (a thousand levels built, parsed, unwound), and the corpus keeps
  // sessions that have one: a session gets one at most, and only one in 32
  // of the steps that ask. The seeds have theirs.
  bool deep_once() {
    if (deep_done_ || in_.ConsumeIntegralInRange<int>(0, 31) != 0) return false;
    deep_done_ = true;
    return true;
  }

  // 310 with text nested around and far past the JSON reader's limit: never
  // an exception, and -1 once the text is deeper than the reader follows.
  void deep_signal() {
    const int levels = nesting_levels(in_, 100000);
    const int style = in_.ConsumeIntegralInRange<int>(0, 2);
    const bool closed = in_.ConsumeBool();
    const std::string text = nested_text(levels, style, closed);
    int out_size = no_size;
    const int result =
        meter_.DeviceIoControl(control_signal, text.data(), static_cast<int>(text.size()), nullptr, 0, out_size);
    require(result == 0 || result == -1, "310 result", result);
    if (levels >= 1000) require(result == -1, "310 accepted nesting past the reader's limit", levels);
    if (levels < 1000 && closed) require(result == 0, "310 refused well-formed nesting", levels);
    require(meter_.exchange_state == exchange_signal && meter_.command_result == command_pending, "310 state");
    require(out_size == no_size, "310 wrote out_size");
  }

  // The host's own fields, set as a host may: ready or not (any byte), and a
  // last update around the one-minute edge, anywhere in a wide range, or a
  // special time. This is the fuzzer's clock for the value query.
  void host_fields() {
    using namespace boost::posix_time;
    const bool set_status = in_.ConsumeBool();
    const unsigned char status =
        in_.ConsumeBool() ? static_cast<unsigned char>(in_.ConsumeBool()) : in_.ConsumeIntegral<unsigned char>();
    const bool set_time = in_.ConsumeBool();
    const ptime updated = host_time(in_, second_clock::local_time());
    std::lock_guard<std::mutex> lock(meter_.snapshot_mutex);
    if (set_status) meter_.data_status = status;
    if (set_time) meter_.last_update = updated;
  }

  void host_calendar() {
    if (in_.ConsumeBool()) {
      standin::fix_calendar(nullptr);
      return;
    }
    const ttime fields{in_.ConsumeIntegral<std::uint16_t>(), in_.ConsumeIntegral<std::uint8_t>(),
                       in_.ConsumeIntegral<std::uint8_t>(),  in_.ConsumeIntegral<std::uint8_t>(),
                       in_.ConsumeIntegral<std::uint8_t>(),  in_.ConsumeIntegral<std::uint8_t>()};
    standin::fix_calendar(&fields);
  }

  void load_from_cache() {
    const bool near = in_.ConsumeBool();
    const int length = near ? static_cast<int>(record_size) + in_.ConsumeIntegralInRange<int>(-2, 2)
                            : in_.ConsumeIntegralInRange<int>(-16, 400);
    const bool as_text = in_.ConsumeBool();
    const std::size_t size = length > 0 ? static_cast<std::size_t>(length) : 0;
    Buffer bytes(size, in_.ConsumeIntegralInRange<std::size_t>(0, 3));
    const std::vector<unsigned char> content = in_.ConsumeBytes<unsigned char>(size);
    if (!content.empty()) std::memcpy(bytes.data(), content.data(), content.size());

    int result;
    if (as_text) {
      const std::string stored(reinterpret_cast<const char*>(bytes.data()), size);
      result = meter_.LoadFromCache(stored);
    } else {
      result = meter_.LoadFromCache(length == 0 && in_.ConsumeBool() ? nullptr : bytes.data(), length);
    }
    const bool adopted = size == record_size;
    require(result == (adopted ? 1 : 0), "LoadFromCache result", result);
    if (adopted) {
      require(meter_.data_status == 1, "data_status after adoption", meter_.data_status);
      require(std::memcmp(&meter_.record, bytes.data(), offsetof(QRM710_Data_t, update_time)) == 0, "adopted record");
    }
  }

  void payload() {
    if (in_.ConsumeBool()) {
      meter_.exchange_state = in_.ConsumeBool() ? in_.PickValueInArray(interesting_states) : in_.ConsumeIntegral<int>();
    }
    const int state = meter_.exchange_state;
    const auto kind = static_cast<SPModbus::tab_type>(in_.ConsumeIntegralInRange<int>(0, 3));
    const unsigned int count = in_.ConsumeIntegralInRange<unsigned int>(0, 300);
    std::vector<std::uint16_t> words(count);
    for (std::uint16_t& word : words) word = in_.ConsumeIntegral<std::uint16_t>();
    const int result = meter_.complete_request(kind, words.empty() ? nullptr : words.data(), count);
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
      require(meter_.command_result != command_pending, "write answer judged");
  }

  void whole_round() {
    std::vector<std::uint16_t> measure(qrm710_measure_words);
    std::vector<std::uint16_t> energy(qrm710_energy_words);
    for (std::uint16_t& word : measure) word = in_.ConsumeIntegral<std::uint16_t>();
    for (std::uint16_t& word : energy) word = in_.ConsumeIntegral<std::uint16_t>();
    // A round marks the data ready only where it was not: a status the host
    // set to another true value stays.
    const unsigned char before = meter_.data_status;
    meter_.RefreshStatus();
    standin::answer(meter_, measure);
    standin::answer(meter_, energy);
    require(meter_.data_status == (before == 0 ? 1 : before), "data_status after a round", meter_.data_status);
  }

  void control() {
    const int code = in_.ConsumeBool() ? in_.PickValueInArray(interesting_codes) : in_.ConsumeIntegral<int>();

    // The host's contract: in_len never exceeds the bytes behind `in`.
    const int in_len = in_.ConsumeIntegralInRange<int>(-8, 600);
    const std::size_t in_size = in_len > 0 ? static_cast<std::size_t>(in_len) : 0;
    const std::size_t in_extra = in_.ConsumeIntegralInRange<std::size_t>(0, 2);
    const std::size_t in_offset = in_.ConsumeIntegralInRange<std::size_t>(0, 1);
    Buffer input(in_size + in_extra, in_offset);
    const std::vector<unsigned char> content = in_.ConsumeBytes<unsigned char>(input.size());
    if (!content.empty()) std::memcpy(input.data(), content.data(), content.size());
    const void* in = in_.ConsumeIntegralInRange<int>(0, 15) == 0 ? nullptr : input.data();

    int out_len;
    switch (in_.ConsumeIntegralInRange<int>(0, 3)) {
      case 0:
        out_len = text_length_ + in_.ConsumeIntegralInRange<int>(-2, 2);
        break;
      case 1:
        out_len = in_.ConsumeIntegralInRange<int>(-2, 10);
        break;
      case 2:
        out_len = in_.ConsumeIntegralInRange<int>(-16, 8192);
        break;
      default:
        out_len = in_.ConsumeIntegral<int>() % 8192;
    }
    const std::size_t out_bytes = out_len > 0 ? static_cast<std::size_t>(out_len) : 0;
    Buffer out(out_bytes, in_.ConsumeIntegralInRange<std::size_t>(0, 3));

    const std::int32_t status_before = meter_.command_result;
    const int state_before = meter_.exchange_state;
    int out_size = no_size;
    const int result = meter_.DeviceIoControl(code, in, in_len, out.data(), out_len, out_size);

    switch (code) {
      case control_snapshot_text: {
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
      case control_snapshot_value: {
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
      case control_write_register:
      case control_write_registers:
      case control_signal:
      case control_command:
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
    if (code == control_write_register) refused = in == nullptr || in_len < 4;
    if (code == control_write_registers) refused = in == nullptr || in_len < 2;
    if (code == control_signal) refused = in == nullptr || in_len < 0;
    if (refused) {
      require(result == -1, "refused command result", result);
      require(meter_.exchange_state == state_before && meter_.command_result == status_before,
              "refused command changed state");
      require(standin::calls(meter_).empty(), "refused command called the host");
      return;
    }
    require(result == 0 || (code == control_signal && result == -1), "command result", result);
    require(meter_.exchange_state == code && meter_.command_result == command_pending, "command state",
            meter_.exchange_state);
    if (code == control_write_register) {
      const auto* bytes = static_cast<const unsigned char*>(in);
      std::uint16_t words[2];
      std::memcpy(words, bytes, sizeof words);
      require(meter_.expected_value == words[1], "206 expected value");
      require(last_call_args("modbus_write_register") == std::vector<long long>{words[0], words[1]}, "206 request");
    }
    if (code == control_write_registers) {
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
  void get_value() {
    using boost::posix_time::second_clock;
    const unsigned int index = in_.ConsumeIntegral<unsigned int>();
    const std::string name = in_.ConsumeRandomLengthString(32);
    const auto before = second_clock::local_time();
    try {
      meter_.Get_Value(index, name);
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
  void host_checks() {
    KVXDeviceContext& host = standin::context(meter_);
    meter_.check_names.clear();
    meter_.check_values.clear();
    const int names = in_.ConsumeIntegralInRange<int>(0, 4);
    for (int i = 0; i < names; ++i) {
      std::string name = in_.ConsumeRandomLengthString(16);
      if (in_.ConsumeBool()) meter_.check_values[name] = in_.ConsumeFloatingPoint<float>();
      host.ao_report[name] = in_.ConsumeBool();
      meter_.check_names.push_back(std::move(name));
    }
    meter_.rule_batch.resize(in_.ConsumeIntegralInRange<std::size_t>(0, 3));
    host.batch_result = in_.ConsumeBool();
  }

  void host_faults() {
    std::set<std::string>& throw_on = standin::context(meter_).throw_on;
    const std::string op = in_.PickValueInArray(host_operations);
    if (throw_on.count(op) != 0)
      throw_on.erase(op);
    else
      throw_on.insert(op);
  }

  void check_state() {
    const std::int32_t status = meter_.command_result;
    require(status == command_pending || status == command_confirmed || status == command_not_confirmed,
            "command_result", status);

    for (const standin::Call& call : standin::calls()) {
      if (call.op != "SendSP" && call.op != "SaveDeviceHistory") continue;
      require(call.bytes.size() == record_size, "record handed to the host", static_cast<long long>(call.bytes.size()));
      if (call.op == "SendSP") {
        require(call.args.size() == 3 && call.args[0] == 5156 && call.args[1] == 155, "SendSP arguments");
        published_ = call.bytes;
      } else {
        require(call.args.size() == 1 && call.args[0] == 155, "SaveDeviceHistory length");
      }
    }
    standin::clear_calls();

    if (meter_.snapshot.isNull()) return;
    require(meter_.snapshot.isObject() && meter_.snapshot.size() == snapshot_keys, "snapshot key count",
            meter_.snapshot.isObject() ? static_cast<long long>(meter_.snapshot.size()) : -1);
    for (const MeterRegister& reg : qrm710_registers)
      require(meter_.snapshot.isMember(reg.key) && meter_.snapshot[reg.key].isDouble(), "snapshot member", reg.word);
    require(meter_.snapshot.isMember(qrm710_update_time_key) && meter_.snapshot[qrm710_update_time_key].isString(),
            "snapshot update time");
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

  FuzzedDataProvider& in_;
  QRM710 meter_;
  std::vector<unsigned char> published_;  // the last record handed to SendSP
  bool deep_done_ = false;
  int text_length_ = 5;  // "null\n"
  std::vector<standin::Call> calls_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every round prints its "rvSize is" line; libFuzzer reports on stderr.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::perror("stdout");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Session session(in);
  session.run();
  return 0;
}
