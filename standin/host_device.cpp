// The stand-in host's definitions of the framework's operations.
#include <cstring>

#include <json/writer.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "host/kvx_controller.h"
#include "host/kvx_device.h"
#include "host/ttime.h"
#include "standin/recorder.h"
#include "standin/standin.h"

using standin::Call;
using standin::enter;

namespace {

// Gives the framework's device classes bodies that need no real line or controller behind them.
// Some operations simply return a fixed value; the others first pass through enter, which logs the
// call and may throw, and several of those then answer from the device's context. The Modbus calls
// also queue a request and return 0 at once. The outcome comes later through complete_request,
// which fills rx_registers and runs process_payload, or through fail_request, which runs on_error.
// Because enter runs before anything is queued, an operation told to throw leaves no request
// behind.
long long as_arg(unsigned int value) { return static_cast<long long>(value); }

// With queueing off the request is dropped without taking the lock. Otherwise it goes to the back
// of pending, so requests stay in the order the driver made them.
void queue(SPModbus& device, standin::Request request) {
  KVXDeviceContext& ctx = standin::context(device);
  if (!ctx.queue_requests) return;
  std::lock_guard<std::mutex> lock(ctx.mutex);
  ctx.pending.push_back(std::move(request));
}

}  // namespace

// VDeviceInterface

VDeviceInterface::VDeviceInterface() = default;
VDeviceInterface::~VDeviceInterface() = default;

int VDeviceInterface::LoadFromCache(const unsigned char*, int) { return 0; }

// out_size is zeroed before the -1 is returned, so a caller that looks only at the size finds no
// output to read.
int VDeviceInterface::DeviceIoControl(int, const void*, int, void*, int, int& out_size) {
  out_size = 0;
  return -1;
}

void VDeviceInterface::RoundDone() {}
void VDeviceInterface::Reset() {}

// Only the id is kept; the parent device and the settings are ignored, and 0 is returned whatever
// they hold.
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
// Pairs with the new in the constructor: the device owns its context, so a reference to the
// context must not outlive the device.
KVXVDevice::~KVXVDevice() { delete context; }

int KVXVDevice::SendSP(int data_id, const unsigned char* data, unsigned int length, bool immediate) {
  enter(this, "SendSP", [&](Call& call) {
    call.args = {data_id, as_arg(length), immediate ? 1 : 0};
    // The bytes are copied during the call, so the caller may reuse its buffer afterwards. Null
    // data logs the length with no bytes.
    if (data != nullptr) call.bytes.assign(data, data + length);
  });
  return 0;
}

int KVXVDevice::SendDelayData(int) { return 0; }
int KVXVDevice::SendDoData(int, char) { return 0; }
int KVXVDevice::ReadDi(int) { return 0; }
float KVXVDevice::ReadAi(int) { return 0.0f; }
double KVXVDevice::Get_SP_Value(unsigned int, const std::string&) { return 0.0; }

bool KVXVDevice::CheckAOReport(const std::string& name, float value) {
  enter(this, "CheckAOReport", [&](Call& call) {
    call.name = name;
    call.number = value;
  });
  // Looked up with find rather than operator[], so asking about an unknown name does not add it.
  // With only "a" set to true, "a" answers true and "b" answers false.
  const auto result = context->ao_report.find(name);
  return result != context->ao_report.end() && result->second;
}

int KVXVDevice::CheckThreshold(const std::string& name, const std::string& condition, const float& value, int kind) {
  enter(this, "CheckThreshold", [&](Call& call) {
    call.name = name;
    call.condition = condition;
    // The float widens to double here: 0.1f is logged as about 0.10000000149, so an expected value
    // has to be compared as a float too.
    call.number = value;
    call.args = {kind};
  });
  return 0;
}

bool KVXVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& batch) {
  // Only the size of the batch is logged, not its rules.
  enter(this, "DoBatchCheckThreshold", [&](Call& call) { call.args = {static_cast<long long>(batch.size())}; });
  return context->batch_result;
}

int KVXVDevice::SaveDeviceHistory(const unsigned char* data, unsigned int length) {
  enter(this, "SaveDeviceHistory", [&](Call& call) {
    call.args = {as_arg(length)};
    if (data != nullptr) call.bytes.assign(data, data + length);
  });
  return 0;
}

// KVXSPDevice

KVXSPDevice::KVXSPDevice() = default;
KVXSPDevice::~KVXSPDevice() = default;

void KVXSPDevice::Reset() { enter(this, "Reset"); }

int KVXSPDevice::RefreshStatus() {
  enter(this, "RefreshStatus");
  return standin::context(*this).refresh_result;
}

int KVXSPDevice::process(unsigned char*, unsigned int) { return 0; }
bool KVXSPDevice::IsProcessing() { return false; }
bool KVXSPDevice::IsStalled() { return false; }
int KVXSPDevice::SendData(const unsigned char*, unsigned int) { return 0; }
int KVXSPDevice::SendParityData(const unsigned char*, unsigned int, EnumParity) { return 0; }

int KVXSPDevice::OpenPort() {
  enter(this, "OpenPort");
  return standin::context(*this).open_port_result;
}

int KVXSPDevice::ClosePort() { return 0; }

// SPModbus

SPModbus::SPModbus() = default;
SPModbus::~SPModbus() = default;

int SPModbus::InitSetting(const Json::Value& settings) {
  // The settings are logged as one line of JSON text, which FastWriter ends with a line feed; a
  // comparison of the text has to allow for it.
  enter(this, "InitSetting", [&](Call& call) { call.name = Json::FastWriter().write(settings); });
  return standin::context(*this).init_setting_result;
}

int SPModbus::modbus_read_registers(int address, int count) {
  enter(this, "modbus_read_registers", [&](Call& call) { call.args = {address, count}; });
  // Checked before the request is built: a benchmark polls with queueing off.
  if (host_context()->queue_requests) queue(*this, {standin::Request::Kind::read, address, count, {}});
  return 0;
}

int SPModbus::modbus_write_register(int address, int value) {
  enter(this, "modbus_write_register", [&](Call& call) { call.args = {address, value}; });
  // The log keeps the whole int, while the request holds just its low 16 bits: 65537 is logged as
  // such but queued as 1, and -1 is queued as 65535.
  queue(*this, {standin::Request::Kind::write_one, address, 1, {static_cast<std::uint16_t>(value)}});
  return 0;
}

int SPModbus::modbus_write_registers(int address, int count, const unsigned short* values) {
  std::vector<std::uint16_t> taken;
  // A null pointer or a count of zero or less leaves the list empty, yet the request below is
  // still queued with the count as given.
  if (count > 0 && values != nullptr) taken.assign(values, values + count);
  enter(this, "modbus_write_registers", [&](Call& call) {
    call.args = {address, count};
    call.words = taken;
  });
  // Moved only after enter has returned: its lambda copies taken by reference into the log, and an
  // earlier move would have it log an empty list.
  queue(*this, {standin::Request::Kind::write_many, address, count, std::move(taken)});
  return 0;
}

int SPModbus::complete_request(tab_type kind, const std::uint16_t* words, unsigned int count) {
  // Bounds the copy to what rx_registers can hold. With a count of 0 nothing is copied, so the
  // registers keep their earlier words.
  const unsigned int n = count < rx_capacity ? count : rx_capacity;
  // memmove, not memcpy: GCC inlines a memcpy of this bounded, variable size as
  // `rep movsq`, whose start-up (about 25 ns a call here) outweighed the whole
  // rest of the host's side of a benchmarked round.
  if (n > 0) std::memmove(rx_registers, words, n * sizeof rx_registers[0]);
  return process_payload(kind, count);
}

// Leaves rx_registers as they were; on_error's result goes back to the caller.
int SPModbus::fail_request() { return on_error(); }

// KVXController

KVXController::KVXController() = default;
KVXController::~KVXController() = default;
const std::string& KVXController::Name() const { return name; }

// Calendar

ttime get_ttime(boost::posix_time::ptime when) {
  // No device belongs to this call, so enter logs it with a null device and has no failure set to
  // consult: it cannot be told to throw.
  enter(nullptr, "get_ttime");
  ttime fields{};
  // The fixed calendar is asked first, so it wins even for a special time. A special value such as
  // not_a_date_time has no year or hour to split and must return before the conversion.
  if (standin::fixed_calendar(fields) || when.is_special()) return fields;
  const auto date = when.date().year_month_day();
  const auto time = when.time_of_day();
  fields.year = static_cast<std::uint16_t>(date.year);
  fields.month = static_cast<std::uint8_t>(date.month.as_number());
  fields.day = static_cast<std::uint8_t>(date.day.as_number());
  fields.hour = static_cast<std::uint8_t>(time.hours());
  fields.minute = static_cast<std::uint8_t>(time.minutes());
  // Fractions are dropped, not rounded: 12:34:56.9 gives second 56.
  fields.second = static_cast<std::uint8_t>(time.seconds());
  return fields;
}
