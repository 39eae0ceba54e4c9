// qrm710-probe: runs the driver the way the gateway's host does, against a
// meter on a Modbus line (RTU or TCP) or against a built-in simulated meter.
// The plug-in is loaded with dlopen and get_providers; the stand-in host
// provides the framework and the link performs the Modbus requests.
#include <dlfcn.h>
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "host/kvx_device.h"
#include "host/provider.h"
#include "link/kvxlink.h"
#include "meter/register_map.h"
#include "plugin/qrm710_plugin.h"
#include "probe/sim_meter.h"
#include "standin/standin.h"

namespace {

// Exit codes, documented in --help and docs/probe.md.
enum Exit : int {
  exit_ok = 0,
  exit_failure = 1,      // unexpected failure (the plug-in threw, out of memory)
  exit_usage = 2,        // bad command line
  exit_plugin = 3,       // qrm710.so cannot be loaded or gives no meter device
  exit_settings = 4,     // settings file unreadable or not JSON, or InitSetting refused it
  exit_unreachable = 5,  // the line cannot be opened: no such device, connection refused
  exit_no_rounds = 6,    // rounds were asked for and none completed
  exit_unconfirmed = 7,  // a write's status was not 1
  exit_simulator = 8,    // the simulated meter could not start
};

const char* const program = "qrm710-probe";

const char* const usage_text = R"(Usage: qrm710-probe [options]

Polls a three-phase meter through the qrm710 driver, the way the gateway's host
does, and prints every round's measurements. Without --tcp or --rtu it starts a
simulated meter on a loopback port and polls that.

Polling:
  --rounds N           rounds to poll; 0 polls until SIGINT/SIGTERM
                       (default 0, or 1 when a write is given)
  --interval MS        time from the start of one round to the next (default 1000)
  --json               print each round as the driver's JSON snapshot (code 801)
                       on one line; other probe lines then start with "# "
  --device-id N        device id handed to the driver (default 1)
  --settings FILE      settings JSON for InitSetting (default {})
  --plugin PATH        the qrm710.so to load (default: the one built with the probe)

Writes (done in the order given, before polling):
  --write ADDR=VALUE         write one register (code 206)
  --write-run ADDR=V1,V2,... write consecutive registers from ADDR (code 210)
  --no-poll                  send the writes and stop, polling no round

Line (default: the simulated meter):
  --tcp HOST:PORT      Modbus TCP
  --rtu DEVICE         Modbus RTU on a serial device, e.g. /dev/ttyUSB0
  --baud N             RTU speed (default 9600, the driver's)
  --parity N|E|O       RTU parity (default N)
  --data-bits N        RTU data bits, 5 to 8 (default 8)
  --stop-bits N        RTU stop bits, 1 or 2 (default 1)
  --slave N            slave address (RTU, 1 to 247) or unit id (TCP, 0 to 255); default 1
  --timeout MS         answer timeout of one request (default 1000)
  --debug              dump every Modbus frame

Simulated meter:
  --sim-fault KIND     misbehave: timeout (no answer), exception (slave failure),
                       drop (hang up the connection)
  --sim-fault-at N     first round that misbehaves (default 2)
  --sim-fault-rounds N how many rounds in a row (default 1)

Exit codes: 0 done; 1 unexpected failure; 2 bad arguments; 3 plug-in cannot be
loaded; 4 bad settings; 5 meter unreachable (line cannot be opened); 6 no round
completed; 7 a write was not confirmed; 8 simulated meter could not start.
)";

volatile std::sig_atomic_t stop_requested = 0;

void on_signal(int) { stop_requested = 1; }

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Write {
  int address = 0;
  std::vector<std::uint16_t> values;
  bool run = false;  // 210 rather than 206
  std::string text;
};

struct Options {
  std::string plugin;
  unsigned int device_id = 1;
  std::string settings_file;
  long rounds = 0;
  bool rounds_given = false;
  long interval_ms = 1000;
  bool json = false;
  std::vector<Write> writes;
  bool no_poll = false;

  bool tcp = false;
  bool rtu = false;
  std::string host;
  int port = 0;
  std::string device;
  int baud = -1;
  char parity = 0;
  int data_bits = -1;
  int stop_bits = -1;
  int slave = -1;
  int timeout_ms = 1000;
  bool debug = false;

  SimMeter::Options sim;
  bool sim_given = false;
};

long parse_number(const std::string& option, const std::string& text, long low, long high) {
  errno = 0;
  char* end = nullptr;
  // Decimal, or hexadecimal after 0x; a leading zero does not mean octal.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const long value = std::strtol(text.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
  if (text.empty() || end == nullptr || *end != '\0' || errno == ERANGE)
    throw UsageError(option + ": not a number: '" + text + "'");
  if (value < low || value > high)
    throw UsageError(option + ": " + text + " is out of range " + std::to_string(low) + ".." + std::to_string(high));
  return value;
}

// Register values may be given signed; they go out as their 16-bit pattern.
std::uint16_t parse_register_value(const std::string& option, const std::string& text) {
  return static_cast<std::uint16_t>(parse_number(option, text, -32768, 65535) & 0xFFFF);
}

Write parse_write(const std::string& option, const std::string& text, bool run) {
  const std::size_t equals = text.find('=');
  if (equals == std::string::npos) throw UsageError(option + ": expected ADDR=" + (run ? "V1,V2,..." : "VALUE"));
  Write write;
  write.run = run;
  write.text = text;
  write.address = static_cast<int>(parse_number(option, text.substr(0, equals), 0, 65535));
  std::stringstream values(text.substr(equals + 1));
  std::string item;
  while (std::getline(values, item, ',')) write.values.push_back(parse_register_value(option, item));
  if (write.values.empty()) throw UsageError(option + ": no value in '" + text + "'");
  if (!run && write.values.size() != 1) throw UsageError(option + ": one value only; use --write-run for several");
  // The driver takes any count; the link refuses what Modbus cannot carry.
  if (write.values.size() > 1000) throw UsageError(option + ": too many values");
  return write;
}

Options parse(int argc, char** argv) {
  enum : int {
    o_plugin = 256,
    o_device_id,
    o_settings,
    o_rounds,
    o_interval,
    o_json,
    o_write,
    o_write_run,
    o_no_poll,
    o_tcp,
    o_rtu,
    o_baud,
    o_parity,
    o_data_bits,
    o_stop_bits,
    o_slave,
    o_timeout,
    o_debug,
    o_sim_fault,
    o_sim_fault_at,
    o_sim_fault_rounds,
    o_help,
  };
  static const option table[] = {
      {"plugin", required_argument, nullptr, o_plugin},
      {"device-id", required_argument, nullptr, o_device_id},
      {"settings", required_argument, nullptr, o_settings},
      {"rounds", required_argument, nullptr, o_rounds},
      {"interval", required_argument, nullptr, o_interval},
      {"json", no_argument, nullptr, o_json},
      {"write", required_argument, nullptr, o_write},
      {"write-run", required_argument, nullptr, o_write_run},
      {"no-poll", no_argument, nullptr, o_no_poll},
      {"tcp", required_argument, nullptr, o_tcp},
      {"rtu", required_argument, nullptr, o_rtu},
      {"baud", required_argument, nullptr, o_baud},
      {"parity", required_argument, nullptr, o_parity},
      {"data-bits", required_argument, nullptr, o_data_bits},
      {"stop-bits", required_argument, nullptr, o_stop_bits},
      {"slave", required_argument, nullptr, o_slave},
      {"timeout", required_argument, nullptr, o_timeout},
      {"debug", no_argument, nullptr, o_debug},
      {"sim-fault", required_argument, nullptr, o_sim_fault},
      {"sim-fault-at", required_argument, nullptr, o_sim_fault_at},
      {"sim-fault-rounds", required_argument, nullptr, o_sim_fault_rounds},
      {"help", no_argument, nullptr, o_help},
      {nullptr, 0, nullptr, 0},
  };
  Options o;
  opterr = 0;
  optind = 1;
  for (;;) {
    const int previous = optind;
    const int c = getopt_long(argc, argv, ":h", table, nullptr);
    if (c == -1) break;
    const std::string arg = optarg != nullptr ? optarg : "";
    std::string name = previous < argc ? argv[previous] : "";
    if (name.find('=') != std::string::npos) name = name.substr(0, name.find('='));
    switch (c) {
      case o_help:
      case 'h':
        std::fputs(usage_text, stdout);
        std::exit(exit_ok);
      case o_plugin:
        o.plugin = arg;
        break;
      case o_device_id:
        o.device_id = static_cast<unsigned int>(parse_number(name, arg, 0, UINT_MAX));
        break;
      case o_settings:
        o.settings_file = arg;
        break;
      case o_rounds:
        o.rounds = parse_number(name, arg, 0, LONG_MAX);
        o.rounds_given = true;
        break;
      case o_interval:
        o.interval_ms = parse_number(name, arg, 0, 24L * 3600 * 1000);
        break;
      case o_json:
        o.json = true;
        break;
      case o_write:
        o.writes.push_back(parse_write(name, arg, false));
        break;
      case o_no_poll:
        o.no_poll = true;
        break;
      case o_write_run:
        o.writes.push_back(parse_write(name, arg, true));
        break;
      case o_tcp: {
        const std::size_t colon = arg.rfind(':');
        if (colon == std::string::npos || colon == 0)
          throw UsageError(name + ": expected HOST:PORT, got '" + arg + "'");
        o.host = arg.substr(0, colon);
        if (o.host.size() > 2 && o.host.front() == '[' && o.host.back() == ']')
          o.host = o.host.substr(1, o.host.size() - 2);
        o.port = static_cast<int>(parse_number(name, arg.substr(colon + 1), 1, 65535));
        o.tcp = true;
        break;
      }
      case o_rtu:
        if (arg.empty()) throw UsageError(name + ": expected a serial device");
        o.device = arg;
        o.rtu = true;
        break;
      case o_baud:
        o.baud = static_cast<int>(parse_number(name, arg, 50, 4000000));
        break;
      case o_parity:
        if (arg.size() != 1 || std::string("NEOneo").find(arg[0]) == std::string::npos)
          throw UsageError(name + ": expected N, E or O, got '" + arg + "'");
        o.parity = static_cast<char>(std::toupper(static_cast<unsigned char>(arg[0])));
        break;
      case o_data_bits:
        o.data_bits = static_cast<int>(parse_number(name, arg, 5, 8));
        break;
      case o_stop_bits:
        o.stop_bits = static_cast<int>(parse_number(name, arg, 1, 2));
        break;
      case o_slave:
        o.slave = static_cast<int>(parse_number(name, arg, 0, 255));
        break;
      case o_timeout:
        o.timeout_ms = static_cast<int>(parse_number(name, arg, 1, 600000));
        break;
      case o_debug:
        o.debug = true;
        break;
      case o_sim_fault:
        if (arg == "timeout")
          o.sim.fault = SimMeter::Fault::timeout;
        else if (arg == "exception")
          o.sim.fault = SimMeter::Fault::exception;
        else if (arg == "drop")
          o.sim.fault = SimMeter::Fault::drop;
        else
          throw UsageError(name + ": expected timeout, exception or drop, got '" + arg + "'");
        o.sim_given = true;
        break;
      case o_sim_fault_at:
        o.sim.fault_at = static_cast<int>(parse_number(name, arg, 1, INT_MAX / 2));
        o.sim_given = true;
        break;
      case o_sim_fault_rounds:
        o.sim.fault_rounds = static_cast<int>(parse_number(name, arg, 1, INT_MAX / 2));
        o.sim_given = true;
        break;
      case ':':
        throw UsageError(name + ": needs a value");
      default:
        throw UsageError("unknown option '" + name + "'");
    }
  }
  if (optind < argc) throw UsageError(std::string("unexpected argument '") + argv[optind] + "'");
  if (o.tcp && o.rtu) throw UsageError("--tcp and --rtu exclude each other");
  if (o.sim_given && (o.tcp || o.rtu)) throw UsageError("--sim-fault options apply to the simulated meter only");
  if (o.tcp && (o.baud > 0 || o.parity != 0 || o.data_bits > 0 || o.stop_bits > 0))
    throw UsageError("--baud, --parity, --data-bits and --stop-bits apply to --rtu only");
  if (o.rtu && o.slave == 0) throw UsageError("--slave: 0 is the broadcast address, which a meter never answers");
  if (o.rtu && o.slave > 247) throw UsageError("--slave: RTU addresses are 1..247");
  // "--rounds 0" means "until stopped", so writes alone get a spelling of their own.
  if (o.no_poll && o.writes.empty()) throw UsageError("--no-poll needs a --write or --write-run");
  if (o.no_poll && o.rounds_given) throw UsageError("--no-poll and --rounds exclude each other");
  if (!o.rounds_given && !o.writes.empty()) o.rounds = 1;
  return o;
}

// The plug-in next to the probe in the build tree, else where it was built.
std::string default_plugin() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    std::string dir(self);
    dir = dir.substr(0, dir.rfind('/'));
    for (const char* relative : {"/qrm710.so", "/../qrm710.so", "/../lib/qrm710/qrm710.so"}) {
      const std::string candidate = dir + relative;
      if (access(candidate.c_str(), R_OK) == 0) return candidate;
    }
  }
#ifdef QRM710_PLUGIN_PATH
  return QRM710_PLUGIN_PATH;
#else
  return "qrm710.so";
#endif
}

// Display width for lining up the table: the measurement names are Chinese.
std::size_t display_width(const std::string& text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const std::size_t bytes = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    width += bytes >= 3 ? 2 : 1;
    i += bytes;
  }
  return width;
}

// Shortest text that reads back as the same value; a value that a float holds
// exactly is shortened to float precision (1.2339999675750732 shows as 1.234).
std::string number_text(double value) {
  char text[400];
  const float narrow = static_cast<float>(value);
  const auto written = static_cast<double>(narrow) == value
                           ? std::to_chars(text, text + sizeof text, narrow, std::chars_format::fixed)
                           : std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  return std::string(text, written.ptr);
}

std::string freshness(const KVXSPDevice& device) {
  try {
    device.Get_Value(0, std::string());
    return "Get_Value returned a value";
  } catch (const std::out_of_range& e) {
    return e.what();
  }
}

const char* freshness_meaning(const std::string& message) {
  if (message == "数据未就绪") return "not ready";
  if (message == "数据已超时") return "stale";
  if (message == "不支持变量") return "fresh";
  return "?";
}

std::string snapshot_text(KVXSPDevice& device) {
  std::vector<char> buffer(4096);
  int size = 0;
  if (device.DeviceIoControl(801, nullptr, 0, buffer.data(), static_cast<int>(buffer.size()), size) != 0) {
    buffer.resize(static_cast<std::size_t>(size > 0 ? size : 0));
    if (device.DeviceIoControl(801, nullptr, 0, buffer.data(), static_cast<int>(buffer.size()), size) != 0)
      return "null\n";
  }
  return std::string(buffer.data(), static_cast<std::size_t>(size));
}

std::int32_t command_status(KVXSPDevice& device) {
  std::int32_t status = 0;
  int size = 0;
  unsigned char out[4] = {};
  device.DeviceIoControl(0, nullptr, 0, out, sizeof out, size);
  std::memcpy(&status, out, sizeof status);
  return status;
}

// The device's snapshot value itself (code 803): the probe runs in the
// driver's process, as the host does, so it reads the value in place instead
// of parsing the 801 text back.
const Json::Value* snapshot_value(KVXSPDevice& device) {
  unsigned char out[sizeof(const Json::Value*)] = {};
  int size = 0;
  if (device.DeviceIoControl(803, nullptr, 0, out, sizeof out, size) != 0) return nullptr;
  const Json::Value* value = nullptr;
  std::memcpy(&value, out, sizeof value);
  return value;
}

void print_table(const Json::Value* snapshot) {
  if (snapshot == nullptr || !snapshot->isObject()) {
    std::cout << "  (no snapshot)\n";
    return;
  }
  std::vector<std::string> keys;
  std::set<std::string> listed;
  for (const MeterRegister& reg : qrm710_registers) {
    keys.emplace_back(reg.key);
    listed.insert(reg.key);
  }
  for (const std::string& key : snapshot->getMemberNames())
    if (listed.count(key) == 0 && key != qrm710_update_time_key) keys.push_back(key);
  for (const std::string& key : keys) {
    if (!snapshot->isMember(key)) continue;
    const Json::Value& value = (*snapshot)[key];
    const std::size_t width = display_width(key);
    std::cout << "  " << key << std::string(width < 24 ? 24 - width : 1, ' ')
              << (value.isNumeric() ? number_text(value.asDouble()) : value.asString()) << '\n';
  }
}

class Plugin {
 public:
  explicit Plugin(const std::string& path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error(std::string("cannot load the plug-in: ") + dlerror());
    void* symbol = dlsym(handle_, qrm710_entry_point);
    if (symbol == nullptr) throw std::runtime_error(path + " has no " + qrm710_entry_point);
    get_providers_fn entry;
    std::memcpy(&entry, &symbol, sizeof entry);
    providers_ = entry();
    for (const auto& provider : providers_) {
      const auto* spdevice = dynamic_cast<const KVXSPDeviceProvider*>(provider.get());
      if (spdevice != nullptr) {
        provider_ = spdevice;
        break;
      }
    }
    if (provider_ == nullptr) throw std::runtime_error(path + " hands out no device provider");
  }
  ~Plugin() {
    providers_.clear();
    if (handle_ != nullptr) dlclose(handle_);
  }
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  const KVXSPDeviceProvider& provider() const { return *provider_; }

 private:
  void* handle_ = nullptr;
  std::vector<std::shared_ptr<Provider>> providers_;
  const KVXSPDeviceProvider* provider_ = nullptr;
};

struct DeviceDeleter {
  void operator()(KVXSPDevice* device) const { delete device; }
};

class Probe {
 public:
  explicit Probe(Options options) : o_(std::move(options)) {}
  int run();

 private:
  std::string note() const { return o_.json ? "# " : ""; }
  void line(const std::string& text) const { std::cout << note() << text << std::endl; }
  bool do_write(KVXSPDevice& device, SPModbus& modbus, kvxlink::Link& link, const Write& write);
  void print_stats(const kvxlink::Link& link, long completed, long failed) const;

  Options o_;
};

int fail(int code, const std::string& message) {
  std::cout.flush();
  std::cerr << program << ": " << message << std::endl;
  return code;
}

int Probe::run() {
  standin::set_recording(false);  // a long run must not keep every call

  Json::Value settings(Json::objectValue);
  if (!o_.settings_file.empty()) {
    std::ifstream file(o_.settings_file);
    if (!file) return fail(exit_settings, "cannot read settings file " + o_.settings_file);
    std::stringstream text;
    text << file.rdbuf();
    Json::Reader reader;
    if (!reader.parse(text.str(), settings)) {
      // One line: the reader's message spans several.
      std::string why;
      for (char c : reader.getFormattedErrorMessages()) {
        if (c == '\n' || c == '*') c = ' ';
        if (c != ' ' || (!why.empty() && why.back() != ' ')) why += c;
      }
      while (!why.empty() && why.back() == ' ') why.pop_back();
      return fail(exit_settings, o_.settings_file + " is not JSON: " + why.substr(0, 200));
    }
    if (!settings.isObject()) return fail(exit_settings, o_.settings_file + " does not hold a JSON object");
  }

  std::unique_ptr<SimMeter> sim;
  kvxlink::Settings line_settings;
  if (o_.tcp) {
    line_settings.transport = kvxlink::Settings::Transport::tcp;
    line_settings.host = o_.host;
    line_settings.port = o_.port;
  } else if (o_.rtu) {
    line_settings.transport = kvxlink::Settings::Transport::rtu;
    line_settings.device = o_.device;
  } else {
    sim = std::make_unique<SimMeter>(o_.sim);
    // The simulator's thread leaves the stop signals to this one.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    std::string error;
    const bool started = sim->start(error);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!started) return fail(exit_simulator, error);
    line_settings.transport = kvxlink::Settings::Transport::tcp;
    line_settings.host = "127.0.0.1";
    line_settings.port = sim->port();
  }

  const std::string plugin_path = o_.plugin.empty() ? default_plugin() : o_.plugin;
  std::unique_ptr<Plugin> plugin;
  try {
    plugin = std::make_unique<Plugin>(plugin_path);
  } catch (const std::exception& e) {
    return fail(exit_plugin, e.what());
  }

  int code = exit_ok;
  {
    std::unique_ptr<KVXSPDevice, DeviceDeleter> device(plugin->provider().create());
    auto* modbus = dynamic_cast<SPModbus*>(device.get());
    if (modbus == nullptr) return fail(exit_plugin, plugin_path + " creates no Modbus device");

    // The host's side of configuration: ids and line fields, then the device's settings.
    device->device_id = o_.device_id;
    if (o_.rtu) modbus->port_name = o_.device;
    if (o_.baud > 0) modbus->baud_rate = o_.baud;
    if (o_.data_bits > 0) modbus->data_bits = o_.data_bits;
    if (o_.stop_bits > 0) modbus->stop_bits = o_.stop_bits;
    if (o_.parity != 0) modbus->parity = o_.parity == 'E' ? PARITY_EVEN : o_.parity == 'O' ? PARITY_ODD : PARITY_NONE;
    if (o_.slave >= 0) modbus->slave_id = o_.slave;
    int init = 0;
    try {
      init = device->InitSetting(settings);
    } catch (const std::exception& e) {
      return fail(exit_settings, std::string("InitSetting threw on these settings: ") + e.what());
    }
    if (init != 0) return fail(exit_settings, "InitSetting refused the settings (" + std::to_string(init) + ")");

    line_settings = kvxlink::with_device_line(line_settings, *modbus);
    line_settings.timeout_ms = o_.timeout_ms;
    line_settings.debug = o_.debug;
    kvxlink::Link link(line_settings);
    if (!link.open()) return fail(exit_unreachable, link.last_error());
    line(std::string("meter: ") + (sim ? "simulated, " : "") + line_settings.describe() + ", driver " +
         device->DeviceType() + ", device id " + std::to_string(device->DataId()));

    bool writes_confirmed = true;
    for (const Write& write : o_.writes) writes_confirmed = do_write(*device, *modbus, link, write) && writes_confirmed;

    long completed = 0;
    long failed = 0;
    const auto period = std::chrono::milliseconds(o_.interval_ms);
    auto next = std::chrono::steady_clock::now();
    for (long round = 1; !o_.no_poll && (o_.rounds == 0 || round <= o_.rounds) && !stop_requested; ++round) {
      if (round > 1) {
        next += period;
        const auto now = std::chrono::steady_clock::now();
        if (next < now) next = now;
        while (!stop_requested && std::chrono::steady_clock::now() < next) {
          const auto left = next - std::chrono::steady_clock::now();
          std::this_thread::sleep_for(
              std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
        }
        if (stop_requested) break;
      }
      const auto start = std::chrono::steady_clock::now();
      const std::uint64_t errors_before = link.stats().errors;
      const bool done = kvxlink::poll_round(*modbus, link);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      const std::string fresh = freshness(*device);
      char took[32];
      std::snprintf(took, sizeof took, "%.1f ms", ms);
      if (!done) {
        ++failed;
        const std::string why =
            link.stats().errors != errors_before ? link.last_error() : "the driver did not complete the round";
        line("round " + std::to_string(round) + " failed after " + took + ": " + why + "; Get_Value: " + fresh + " (" +
             freshness_meaning(fresh) + ")");
        continue;
      }
      ++completed;
      const std::string text = o_.json ? snapshot_text(*device) : std::string();
      const Json::Value* snapshot = snapshot_value(*device);
      std::string updated = "?";
      if (snapshot != nullptr && snapshot->isObject() && (*snapshot)[qrm710_update_time_key].isString())
        updated = (*snapshot)[qrm710_update_time_key].asString();
      line("round " + std::to_string(round) + " completed in " + took + ", updated " + updated +
           ", Get_Value: " + fresh + " (" + freshness_meaning(fresh) + ")");
      if (o_.json)
        std::cout << text << std::flush;
      else
        print_table(snapshot);
    }
    print_stats(link, completed, failed);
    if (!o_.no_poll && (o_.rounds > 0 || completed + failed > 0) && completed == 0)
      code = exit_no_rounds;
    else if (!writes_confirmed)
      code = exit_unconfirmed;
  }
  plugin.reset();
  if (sim) sim->stop();
  return code;
}

bool Probe::do_write(KVXSPDevice& device, SPModbus& modbus, kvxlink::Link& link, const Write& write) {
  std::vector<std::uint16_t> words;
  words.push_back(static_cast<std::uint16_t>(write.address));
  words.insert(words.end(), write.values.begin(), write.values.end());
  std::vector<unsigned char> in(words.size() * 2);
  std::memcpy(in.data(), words.data(), in.size());
  const int code = write.run ? 210 : 206;
  int out_size = 0;
  const int result = device.DeviceIoControl(code, in.data(), static_cast<int>(in.size()), nullptr, 0, out_size);
  link.service(modbus);
  const std::int32_t status = command_status(device);
  std::string meaning = status == 1   ? "confirmed"
                        : status == 3 ? "not confirmed: the meter's answer does not match"
                                      : "no answer judged: " + link.last_error();
  line(std::string(write.run ? "write-run " : "write ") + write.text + " (code " + std::to_string(code) + ", result " +
       std::to_string(result) + "): status " + std::to_string(status) + ", " + meaning);
  return status == 1;
}

void Probe::print_stats(const kvxlink::Link& link, long completed, long failed) const {
  const kvxlink::Stats& s = link.stats();
  char latency[128];
  std::snprintf(latency, sizeof latency, "latency: min %.2f ms, avg %.2f ms, max %.2f ms (%llu answers)",
                s.latency_min_ms, s.latency_avg_ms(), s.latency_max_ms,
                static_cast<unsigned long long>(s.latency_samples));
  line("rounds: " + std::to_string(completed) + " completed, " + std::to_string(failed) + " failed");
  line("requests: " + std::to_string(s.requests) + ", answered " + std::to_string(s.answered) + ", errors " +
       std::to_string(s.errors) + " (timeouts " + std::to_string(s.timeouts) + ", exceptions " +
       std::to_string(s.exceptions) + ", refused " + std::to_string(s.refused) + "), reconnects " +
       std::to_string(s.reconnects));
  line(latency);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = parse(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << program << ": " << e.what() << " (see --help)" << std::endl;
    return exit_usage;
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);  // a meter hanging up must not end the probe
  try {
    return Probe(std::move(options)).run();
  } catch (const std::exception& e) {
    return fail(exit_failure, std::string("unexpected failure: ") + e.what());
  }
}
