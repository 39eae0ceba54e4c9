// SPDX-License-Identifier: Apache-2.0
// The host framework's operations, as the probe's host runs them: requests go
// to the device's master, calendar values are the local time's fields, and
// publication, checks and history have nothing behind them. An observer, when
// one is installed, is told of every call first.
#include <cstring>
#include <initializer_list>
#include <utility>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "host/kvx_controller.h"
#include "host/kvx_device.h"
#include "host/ttime.h"
#include "runtime/device_context.h"
#include "runtime/observer.h"

namespace {

using runtime::HostCall;

// Nested answers deeper than this are queued instead: a driver that asks
// again from every answer cannot take the stack with it.
constexpr int deepest_inside = 16;

// Tells the observer, if there is one, and returns the result the host gives.
// `fill` describes the call and runs only when someone is told.
template <typename Fill>
long long notify(const KVXVDevice* device, const char* op, long long result, Fill fill) {
  runtime::Observer* observer = runtime::observer();
  if (observer == nullptr) return result;
  HostCall call;
  call.device = device;
  call.op = op;
  fill(call);
  return observer->called(call, result);
}

long long notify(const KVXVDevice* device, const char* op, long long result = 0) {
  return notify(device, op, result, [](HostCall&) {});
}

void set_args(HostCall& call, std::initializer_list<long long> args) {
  for (long long arg : args) call.args[call.arg_count++] = arg;
}

// To the master inside the call when one is attached, else to the queue.
void hand_to_master(SPModbus& device, runtime::Request request) {
  KVXDeviceContext& ctx = *device.host_context();
  runtime::Master* master = ctx.master.load(std::memory_order_acquire);
  if (master == nullptr || ctx.depth >= deepest_inside) {
    ctx.requests.push(std::move(request));
    return;
  }
  struct Nested {
    int& depth;
    explicit Nested(int& d) : depth(d) { ++depth; }
    ~Nested() { --depth; }
  } nested(ctx.depth);
  master->perform(device, request);
}

}  // namespace

// VDeviceInterface

VDeviceInterface::VDeviceInterface() = default;
VDeviceInterface::~VDeviceInterface() = default;

int VDeviceInterface::LoadFromCache(const unsigned char*, int) { return 0; }

int VDeviceInterface::DeviceIoControl(int, const void*, int, void*, int, int& out_size) {
  out_size = 0;
  return -1;
}

void VDeviceInterface::RoundDone() {}
void VDeviceInterface::Reset() {}

int VDeviceInterface::InitV(KVXVDevice*, unsigned int id, const Json::Value&) {
  device_id = id;
  return 0;
}

int VDeviceInterface::Init(std::weak_ptr<KVXController>, unsigned int id, const Json::Value&) {
  device_id = id;
  return 0;
}

int VDeviceInterface::InitSetting(const Json::Value&) { return 0; }

bool VDeviceInterface::IsSupportDevice(const std::string& type) const { return type == device_type; }

// KVXVDevice

KVXVDevice::KVXVDevice() : context(new KVXDeviceContext) {}

KVXVDevice::~KVXVDevice() {
  if (runtime::Observer* observer = runtime::observer()) observer->forget(*this);
  delete context;
}

int KVXVDevice::SendSP(int data_id, const unsigned char* data, unsigned int length, bool immediate) {
  notify(this, "SendSP", 0, [&](HostCall& call) {
    set_args(call, {data_id, length, immediate ? 1 : 0});
    call.bytes = data;
    call.length = length;
  });
  return 0;
}

int KVXVDevice::SendDelayData(int) { return 0; }
int KVXVDevice::SendDoData(int, char) { return 0; }
int KVXVDevice::ReadDi(int) { return 0; }
float KVXVDevice::ReadAi(int) { return 0.0f; }
double KVXVDevice::Get_SP_Value(unsigned int, const std::string&) { return 0.0; }

bool KVXVDevice::CheckAOReport(const std::string& name, float value) {
  return notify(this, "CheckAOReport", 0, [&](HostCall& call) {
           call.name = &name;
           call.number = value;
         }) != 0;
}

int KVXVDevice::CheckThreshold(const std::string& name, const std::string& condition, const float& value, int kind) {
  notify(this, "CheckThreshold", 0, [&](HostCall& call) {
    call.name = &name;
    call.condition = &condition;
    call.number = value;
    set_args(call, {kind});
  });
  return 0;
}

bool KVXVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& batch) {
  return notify(this, "DoBatchCheckThreshold", 0,
                [&](HostCall& call) { set_args(call, {static_cast<long long>(batch.size())}); }) != 0;
}

int KVXVDevice::SaveDeviceHistory(const unsigned char* data, unsigned int length) {
  notify(this, "SaveDeviceHistory", 0, [&](HostCall& call) {
    set_args(call, {length});
    call.bytes = data;
    call.length = length;
  });
  return 0;
}

// KVXSPDevice

KVXSPDevice::KVXSPDevice() = default;
KVXSPDevice::~KVXSPDevice() = default;

void KVXSPDevice::Reset() { notify(this, "Reset"); }

int KVXSPDevice::RefreshStatus() { return static_cast<int>(notify(this, "RefreshStatus")); }

int KVXSPDevice::process(unsigned char*, unsigned int) { return 0; }
bool KVXSPDevice::IsProcessing() { return false; }
bool KVXSPDevice::IsStalled() { return false; }
int KVXSPDevice::SendData(const unsigned char*, unsigned int) { return 0; }
int KVXSPDevice::SendParityData(const unsigned char*, unsigned int, EnumParity) { return 0; }

int KVXSPDevice::OpenPort() { return static_cast<int>(notify(this, "OpenPort")); }

int KVXSPDevice::ClosePort() { return 0; }

// SPModbus

SPModbus::SPModbus() = default;
SPModbus::~SPModbus() = default;

int SPModbus::InitSetting(const Json::Value& settings) {
  return static_cast<int>(notify(this, "InitSetting", 0, [&](HostCall& call) { call.settings = &settings; }));
}

int SPModbus::modbus_read_registers(int address, int count) {
  notify(this, "modbus_read_registers", 0, [&](HostCall& call) { set_args(call, {address, count}); });
  hand_to_master(*this, {runtime::Request::Kind::read, address, count, {}});
  return 0;
}

int SPModbus::modbus_write_register(int address, int value) {
  notify(this, "modbus_write_register", 0, [&](HostCall& call) { set_args(call, {address, value}); });
  hand_to_master(*this, {runtime::Request::Kind::write_one, address, 1, {static_cast<std::uint16_t>(value)}});
  return 0;
}

int SPModbus::modbus_write_registers(int address, int count, const unsigned short* values) {
  std::vector<std::uint16_t> taken;
  if (count > 0 && values != nullptr) taken.assign(values, values + count);
  notify(this, "modbus_write_registers", 0, [&](HostCall& call) {
    set_args(call, {address, count});
    call.words = taken.data();
    call.word_count = static_cast<unsigned int>(taken.size());
  });
  hand_to_master(*this, {runtime::Request::Kind::write_many, address, count, std::move(taken)});
  return 0;
}

int SPModbus::complete_request(tab_type kind, const std::uint16_t* words, unsigned int count) {
  const unsigned int n = count < rx_capacity ? count : rx_capacity;
  // memmove, not memcpy: GCC inlines a memcpy of this bounded, variable size as
  // `rep movsq`, whose start-up (about 25 ns a call here) outweighed the whole
  // rest of the host's side of a benchmarked round.
  if (n > 0) std::memmove(rx_registers, words, n * sizeof rx_registers[0]);
  return process_payload(kind, count);
}

int SPModbus::fail_request() { return on_error(); }

// KVXController

KVXController::KVXController() = default;
KVXController::~KVXController() = default;
const std::string& KVXController::Name() const { return name; }

// Calendar

ttime get_ttime(boost::posix_time::ptime when) {
  notify(nullptr, "get_ttime");
  ttime fields{};
  runtime::Observer* observer = runtime::observer();
  if ((observer != nullptr && observer->calendar(fields)) || when.is_special()) return fields;
  const auto date = when.date().year_month_day();
  const auto time = when.time_of_day();
  fields.year = static_cast<std::uint16_t>(date.year);
  fields.month = static_cast<std::uint8_t>(date.month.as_number());
  fields.day = static_cast<std::uint8_t>(date.day.as_number());
  fields.hour = static_cast<std::uint8_t>(time.hours());
  fields.minute = static_cast<std::uint8_t>(time.minutes());
  fields.second = static_cast<std::uint8_t>(time.seconds());
  return fields;
}
