// SPDX-License-Identifier: Apache-2.0
// Setting up as a host does: settings, the line (or the simulated meter),
// the plug-in, one device a meter, the link.
#include <signal.h>

#include "probe/host_loop.h"
#include "probe/settings_file.h"
#include "probe/snapshot_fields.h"
#include "probe/stop.h"
#include "runtime/requests.h"

Json::Value Probe::read_settings() const {
  Json::Value settings(Json::objectValue);
  std::string error;
  if (!o_.settings_file.empty() && !read_settings_file(o_.settings_file, settings, error))
    throw Failure(exit_settings, error);
  return settings;
}

kvxlink::Settings Probe::start_line() {
  kvxlink::Settings line_settings;
  line_settings.timeout_ms = o_.timeout_ms;
  line_settings.extra_gap_ms = o_.extra_gap_ms;
  line_settings.rts = o_.rts;
  line_settings.retries = o_.retries;
  line_settings.debug = o_.debug;
  // A stop ends a request or a wait for quiet at once, not at its timeout.
  line_settings.interrupt_fd = stop_fd();
  if (o_.tcp) {
    line_settings.transport = kvxlink::Settings::Transport::tcp;
    line_settings.host = o_.host;
    line_settings.port = o_.port;
    return line_settings;
  }
  if (o_.rtu_tcp) {
    line_settings.transport = kvxlink::Settings::Transport::rtu_tcp;
    line_settings.host = o_.host;
    line_settings.port = o_.port;
    return line_settings;
  }
  if (o_.rtu) {
    line_settings.transport = kvxlink::Settings::Transport::rtu;
    line_settings.device = o_.device;
    return line_settings;
  }
  if (!o_.replay_file.empty()) return start_replay();
  sim_ = std::make_unique<SimMeter>(o_.sim);
  // The simulator's thread leaves the stop signals to this one.
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  std::string error;
  const bool started = sim_->start(error);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!started) throw Failure(exit_simulator, error);
  line_settings.transport = kvxlink::Settings::Transport::tcp;
  line_settings.host = "127.0.0.1";
  line_settings.port = sim_->port();
  return line_settings;
}

// The simulated meter answering from a capture. Without --slave the probe
// polls the unit the capture holds.
kvxlink::Settings Probe::start_replay() {
  replay_ = std::make_unique<ReplayMeter>(
      ReplayMeter::Options{o_.replay_file, o_.sim_unit_given ? o_.sim.unit : -1, o_.replay_timing});
  std::string error;
  if (!replay_->load(error)) throw Failure(exit_replay, error);
  if (o_.slaves.empty()) o_.slaves = {replay_->unit()};
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  const bool started = replay_->start(error);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!started) throw Failure(exit_simulator, error);
  kvxlink::Settings line_settings;
  line_settings.timeout_ms = o_.timeout_ms;
  line_settings.debug = o_.debug;
  line_settings.transport = kvxlink::Settings::Transport::tcp;
  line_settings.host = "127.0.0.1";
  line_settings.port = replay_->port();
  return line_settings;
}

// The capture file is made before the line is opened, so that it holds the
// opening too. Made once a run: a scan's lines, one link each, share it.
void Probe::start_capture() {
  if (o_.capture_file.empty() || capture_) return;
  capture_ = std::make_unique<kvxlink::CaptureWriter>(kvxlink::CaptureWriter::Options{
      o_.capture_file, static_cast<std::uint64_t>(o_.capture_max_mb) << 20, o_.rtu_framed()});
  if (!capture_->open()) throw Failure(exit_evidence, "--capture " + capture_->error());
}

// Opened before the line, so that a file that cannot take the rows ends the
// run before anything is polled.
void Probe::start_csv() {
  if (o_.csv_file.empty()) return;
  csv_ = std::make_unique<CsvLog>(o_.csv_file, snapshot_ids());
  std::string error;
  if (!csv_->open(error)) throw Failure(exit_evidence, "--csv " + error);
}

void Probe::load_plugin() {
  plugin_path_ = o_.plugin.empty() ? default_plugin() : o_.plugin;
  try {
    plugin_ = std::make_unique<Plugin>(plugin_path_);
  } catch (const std::exception& e) {
    throw Failure(exit_plugin, e.what());
  }
}

// The host's side of configuration: ids and line fields, then the device's
// own settings.
DevicePtr Probe::create_device(const Json::Value& settings, int slave, unsigned int device_id) const {
  DevicePtr device(plugin_->provider().create());
  auto* modbus = dynamic_cast<SPModbus*>(device.get());
  if (modbus == nullptr) throw Failure(exit_plugin, plugin_path_ + " creates no Modbus device");
  device->device_id = device_id;
  if (o_.rtu) modbus->port_name = o_.device;
  if (o_.baud > 0) modbus->baud_rate = o_.baud;
  if (o_.data_bits > 0) modbus->data_bits = o_.data_bits;
  if (o_.stop_bits > 0) modbus->stop_bits = o_.stop_bits;
  if (o_.parity != 0) modbus->parity = o_.parity == 'E' ? PARITY_EVEN : o_.parity == 'O' ? PARITY_ODD : PARITY_NONE;
  if (slave >= 0) modbus->slave_id = slave;
  int init = 0;
  try {
    init = device->InitSetting(settings);
  } catch (const std::exception& e) {
    throw Failure(exit_settings, std::string("InitSetting threw on these settings: ") + e.what());
  }
  if (init != 0) throw Failure(exit_settings, "InitSetting refused the settings (" + std::to_string(init) + ")");
  return device;
}

// One device a meter, each with its own unit id and device id.
void Probe::create_meters(const Json::Value& settings) {
  const std::vector<int> slaves = o_.slaves.empty() ? std::vector<int>{-1} : o_.slaves;
  unsigned int device_id = o_.device_id;
  for (int slave : slaves) {
    Meter meter;
    meter.device = create_device(settings, slave, device_id++);
    meter.modbus = dynamic_cast<SPModbus*>(meter.device.get());
    meter.slave = meter.modbus->slave_id;
    meter.label = (o_.rtu_framed() ? "slave " : "unit ") + std::to_string(meter.slave);
    meters_.push_back(std::move(meter));
  }
}

// One link for the line, with the line fields the host keeps on the devices.
void Probe::open_link(kvxlink::Settings line_settings) {
  line_settings = kvxlink::with_device_line(line_settings, *meters_.front().modbus);
  link_ = std::make_unique<kvxlink::Link>(line_settings);
  start_capture();
  link_->set_tap(capture_.get());
  if (!link_->open()) throw Failure(exit_unreachable, link_->last_error());
  for (const Meter& meter : meters_) {
    line_settings.slave = meter.slave;
    const std::string simulated =
        sim_      ? "simulated, "
        : replay_ ? "replaying " + o_.replay_file + " (" + std::to_string(replay_->exchanges()) + " exchanges), "
                  : "";
    display_.note(std::string("meter: ") + simulated + line_settings.describe() + ", driver " +
                  meter.device->DeviceType() + ", device id " + std::to_string(meter.device->DataId()));
  }
}

// A scan reads where the driver's own polling starts: a register every meter
// of its kind answers. Taken from the request a fresh device queues, so the
// probe needs no copy of the register map.
int Probe::first_polled_register(KVXSPDevice& device) const {
  device.RefreshStatus();
  runtime::Requests& queued = runtime::requests(device);
  const std::optional<runtime::Request> request = queued.take();
  queued.clear();
  if (!request || request->kind != runtime::Request::Kind::read)
    throw Failure(exit_plugin, plugin_path_ + " polls nothing a scan could read");
  return request->address;
}
