// SPDX-License-Identifier: Apache-2.0
#include "probe/plugin_host.h"

#include <exception>
#include <optional>

#include "probe/failure.h"
#include "runtime/requests.h"

// Loads the plug-in once and makes configured devices from it, turning what goes wrong on the way
// into a Failure whose exit code tells plug-in trouble from settings trouble. create_meters() runs
// create_device() for each slave; first_polled_register() works on a device already made. The
// options are held by reference and must outlive the host, and the host owns the Plugin, so it
// must outlive its devices.
PluginHost::PluginHost(const Options& options)
    : o_(options), path_(options.plugin.empty() ? default_plugin() : options.plugin) {
  try {
    plugin_ = std::make_unique<Plugin>(path_);
  } catch (const std::exception& e) {
    throw Failure(exit_plugin, e.what());
  }
}

DevicePtr PluginHost::create_device(const Json::Value& settings, int slave, unsigned int device_id) const {
  DevicePtr device(plugin_->provider().create());
  auto* modbus = dynamic_cast<SPModbus*>(device.get());
  if (modbus == nullptr) throw Failure(exit_plugin, path_ + " creates no Modbus device");
  device->device_id = device_id;
  // Options left at zero, or a negative slave, keep the value the device was created with.
  if (o_.rtu || o_.monitor) modbus->port_name = o_.device;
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

std::vector<Meter> PluginHost::create_meters(const Json::Value& settings) const {
  // With no slaves given, -1 makes one meter that keeps the device's own slave id.
  const std::vector<int> slaves = o_.slaves.empty() ? std::vector<int>{-1} : o_.slaves;
  std::vector<Meter> meters;
  unsigned int device_id = o_.device_id;
  for (int slave : slaves) {
    Meter meter;
    // Ids count up from the option: device_id 10 with slaves 3 and 7 gives 10 and 11.
    meter.device = create_device(settings, slave, device_id++);
    meter.modbus = dynamic_cast<SPModbus*>(meter.device.get());
    // Read back after InitSetting, so the label shows the id the device ended up with.
    meter.slave = meter.modbus->slave_id;
    meter.label = (o_.rtu_framed() ? "slave " : "unit ") + std::to_string(meter.slave);
    meters.push_back(std::move(meter));
  }
  return meters;
}

// Taken from the request a fresh device queues, so that the probe needs no
// copy of the register map.
int PluginHost::first_polled_register(KVXSPDevice& device) const {
  device.RefreshStatus();
  runtime::Requests& queued = runtime::requests(device);
  const std::optional<runtime::Request> request = queued.take();
  // The first request is already taken out; the rest are dropped, even when the check below
  // throws, so none stays queued on the device.
  queued.clear();
  if (!request || request->kind != runtime::Request::Kind::read)
    throw Failure(exit_plugin, path_ + " polls nothing a scan could read");
  return request->address;
}
