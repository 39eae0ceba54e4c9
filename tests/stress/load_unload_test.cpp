// SPDX-License-Identifier: Apache-2.0
// The host's whole life with the plug-in, many times over in one process:
// dlopen, get_providers, a thousand devices each driven through a round and a
// snapshot, every device destroyed through the host's base pointer, the
// providers released, dlclose. Anything the plug-in leaks, or leaves behind
// that keeps it loaded, shows up here.
#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/kvx_device.h"
#include "plugin/qrm710_plugin.h"
#include "standin/standin.h"
#include "tests/support/rounds.h"
#include "tests/support/stdout_capture.h"

#if defined(__SANITIZE_ADDRESS__)
#define QRM710_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QRM710_LEAK_CHECK 1
#endif
#endif

#if defined(QRM710_LEAK_CHECK)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

constexpr int cycles = 20;
constexpr unsigned int devices_per_cycle = 1000;

get_providers_fn entry_of(void* library) {
  void* symbol = dlsym(library, qrm710_entry_point);
  get_providers_fn fn = nullptr;
  if (symbol != nullptr) std::memcpy(&fn, &symbol, sizeof fn);
  return fn;
}

// One device's round, as the host's master drives it, then what a client
// asks of it. Returns an empty string or what went wrong.
std::string exercise(KVXSPDevice& device, unsigned int id) {
  auto* modbus = dynamic_cast<SPModbus*>(&device);
  if (modbus == nullptr) return "not a Modbus device";
  modbus->device_id = id;
  device.InitSetting(Json::Value(Json::objectValue));
  const std::vector<std::uint16_t> measure(64, static_cast<std::uint16_t>(id));
  const std::vector<std::uint16_t> energy(8, static_cast<std::uint16_t>(id >> 4));
  const support::RoundResults round = support::poll_round(*modbus, measure, energy);
  if (round.refresh != 1) return "RefreshStatus";
  if (round.measure != 1) return "first answer";
  if (round.energy != 0) return "second answer";
  if (standin::pending_requests(device) != 0) return "requests left queued";

  std::vector<char> text(4096);
  int size = -1;
  if (device.DeviceIoControl(801, nullptr, 0, text.data(), static_cast<int>(text.size()), size) != 0) return "801";
  if (size <= 2 || text[0] != '{') return "801 text";
  void* address = nullptr;
  if (device.DeviceIoControl(803, nullptr, 0, &address, sizeof address, size) != 0 || address == nullptr) return "803";
  try {
    device.Get_Value(0, "A相电压");
    return "Get_Value returned";
  } catch (const std::out_of_range& e) {
    if (std::string(e.what()) != "不支持变量") return std::string("Get_Value: ") + e.what();
  }
  return {};
}

TEST(LoadUnload, ThousandDevicesPerCycleLeaveNothingBehindAndTheLibraryReallyUnloads) {
  standin::set_recording(false);
  for (int cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    void* library = dlopen(QRM710_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    const get_providers_fn entry = entry_of(library);
    ASSERT_NE(entry, nullptr) << dlerror();
    {
      std::vector<std::shared_ptr<Provider>> providers = entry();
      ASSERT_EQ(providers.size(), 1u);
      auto* provider = dynamic_cast<KVXSPDeviceProvider*>(providers[0].get());
      ASSERT_NE(provider, nullptr);

      // The host keeps its devices as interface pointers and deletes them so.
      std::vector<VDeviceInterface*> devices;
      devices.reserve(devices_per_cycle);
      std::string fault;
      {
        // Failures are reported once stdout is back.
        support::StdoutCapture quiet("/dev/null");
        for (unsigned int n = 0; n < devices_per_cycle && fault.empty(); ++n) {
          KVXSPDevice* device = provider->create();
          if (device == nullptr) {
            fault = "create() gave no device";
            break;
          }
          devices.push_back(device);
          fault = exercise(*device, n + 1);
          if (!fault.empty()) fault = "device " + std::to_string(n) + ": " + fault;
        }
      }
      for (VDeviceInterface* device : devices) delete device;
      providers.clear();
      ASSERT_EQ(fault, "");
    }
#if defined(QRM710_LEAK_CHECK)
    // Checked while the library is still mapped, so a leak's stack names the
    // plug-in's functions; at exit they would be unknown addresses.
    ASSERT_EQ(__lsan_do_recoverable_leak_check(), 0) << "LeakSanitizer reported leaks";
#endif
    ASSERT_EQ(dlclose(library), 0) << dlerror();
    // Nothing of the plug-in may pin it (unique symbols, leftover
    // references): after the last dlclose it is gone from the process.
    void* still = dlopen(QRM710_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (still != nullptr) dlclose(still);
    ASSERT_EQ(still, nullptr) << "qrm710.so stayed loaded after dlclose";
  }
  standin::set_recording(true);
}

}  // namespace
