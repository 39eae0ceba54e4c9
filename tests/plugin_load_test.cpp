// SPDX-License-Identifier: Apache-2.0
// Loads the built qrm710.so the way the host does: dlopen, get_providers by
// its plain name, devices through the provider, everything released before
// dlclose. This program links only the host runtime and the test recorder, never the
// driver.
#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "host/kvx_device.h"
#include "meter/qrm710_data.h"
#include "plugin/qrm710_plugin.h"
#include "standin/standin.h"
#include "tests/support/record_layout.h"
#include "tests/support/rounds.h"
#include "tests/support/stdout_capture.h"

namespace {

// Checks the built plug-in through the entry point a host would use. The fixture opens the shared
// object before a test and closes it afterwards; entry() turns the exported symbol into a callable
// pointer, and the tests go from there to a provider, its devices and a polling round. Providers
// and devices run code that lives in the mapped library, so a test must have released them by the
// time TearDown closes it. Host calls are recorded by standin, so a test clears that record before
// the step it wants to look at.
class PluginLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::clear_calls();
    // RTLD_NOW resolves undefined functions here, so a missing one fails the load instead of a
    // later call. RTLD_LOCAL keeps the plug-in's symbols out of the global scope, which leaves
    // dlsym on this handle as the way in.
    library = dlopen(QRM710_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
  }
  void TearDown() override {
    // TearDown runs even after a failed assertion in SetUp, and the handle is then still null.
    if (library != nullptr) {
      EXPECT_EQ(dlclose(library), 0) << dlerror();
    }
  }

  get_providers_fn entry() {
    void* symbol = dlsym(library, qrm710_entry_point);
    EXPECT_NE(symbol, nullptr) << dlerror();
    get_providers_fn fn;
    // Copying the bytes avoids a cast from an object pointer to a function pointer, which C++
    // supports only conditionally.
    std::memcpy(&fn, &symbol, sizeof fn);
    return fn;
  }

  void* library = nullptr;
};

TEST_F(PluginLoad, GetProvidersIsTheOneEntryAndHandsOutTheMeterProvider) {
  auto providers = entry()();
  ASSERT_EQ(providers.size(), 1u);
  ASSERT_NE(providers[0], nullptr);
  EXPECT_NE(dynamic_cast<KVXSPDeviceProvider*>(providers[0].get()), nullptr);
  // The provider's own type lives only in the plug-in; its name is what a
  // downcast across the boundary compares.
  const Provider& provider = *providers[0];
  // A mangled class name is its length followed by its text: QRM710Provider has 14 characters.
  // typeid gives the dynamic type because it is applied to a reference to a polymorphic object.
  EXPECT_STREQ(typeid(provider).name(), "14QRM710Provider");
  // This is the mangled name of the vtable of a class QRM710; a null result means the library does
  // not export it.
  EXPECT_EQ(dlsym(library, "_ZTV6QRM710"), nullptr);
}

// What the host sees of a new device through its own classes: the type and
// line speed it opens the port with, and the family's base behaviours, built
// into the plug-in from the host's header.
TEST_F(PluginLoad, ANewDeviceShowsItsDefaultsAndItsFamilysBaseBehaviours) {
  auto providers = entry()();
  auto* provider = dynamic_cast<KVXSPDeviceProvider*>(providers[0].get());
  ASSERT_NE(provider, nullptr);
  // Declared after providers, so it is destroyed before them, and both are gone before TearDown.
  std::unique_ptr<KVXSPDevice> device(provider->create());
  auto* modbus = dynamic_cast<SPModbus*>(device.get());
  ASSERT_NE(modbus, nullptr);
  EXPECT_EQ(device->DeviceType(), "qrm710");
  EXPECT_EQ(device->baud_rate, 9600);
  EXPECT_EQ(modbus->modbus_flag, 1);
  // Starts at 0 so that the -1 below must have been written by the call.
  std::int32_t status = 0;
  int size = 0;
  EXPECT_EQ(device->DeviceIoControl(0, nullptr, 0, &status, sizeof status, size), 0);
  EXPECT_EQ(status, -1);

  EXPECT_EQ(device->GetChildVDevice(7), nullptr);
  EXPECT_TRUE(device->GetAllChildVDevices().empty());
  for (bool flag : {true, false}) {
    device->controller_db_flag = flag;
    EXPECT_EQ(device->UseControllerDb(), flag);
  }
  device->device_id = 77;
  EXPECT_EQ(device->DataId(), 77u);
  standin::clear_calls();
  support::StdoutCapture printed;
  EXPECT_EQ(modbus->on_error(), 0);
  EXPECT_EQ(modbus->on_error(), 0);
  EXPECT_EQ(printed.text(), "SPModbus get error\nSPModbus get error\n");
  EXPECT_TRUE(standin::ops(*device).empty());
}

TEST_F(PluginLoad, DrivesTwoDevicesThroughARoundAndReleasesEverything) {
  auto providers = entry()();
  auto* provider = dynamic_cast<KVXSPDeviceProvider*>(providers[0].get());
  ASSERT_NE(provider, nullptr);
  KVXSPDevice* devices[2] = {provider->create(), provider->create()};
  ASSERT_NE(devices[0], devices[1]);

  // The blocks get separate ranges, 0x1000 to 0x103F and 0x2000 to 0x2007, so a shifted word or a
  // swapped block shows up as a wrong value.
  std::vector<std::uint16_t> measure(64), energy(8);
  for (std::size_t i = 0; i < measure.size(); ++i) measure[i] = static_cast<std::uint16_t>(0x1000 + i);
  for (std::size_t j = 0; j < energy.size(); ++j) energy[j] = static_cast<std::uint16_t>(0x2000 + j);

  for (unsigned int n = 0; n < 2; ++n) {
    KVXSPDevice* device = devices[n];
    EXPECT_EQ(device->DeviceType(), "qrm710");
    auto* modbus = dynamic_cast<SPModbus*>(device);
    ASSERT_NE(modbus, nullptr);
    modbus->device_id = 0x01020300 + n;
    device->InitSetting(Json::Value(Json::objectValue));
    standin::clear_calls();
    const support::RoundResults round = support::poll_round(*modbus, measure, energy);
    EXPECT_EQ(round.refresh, 1);
    EXPECT_EQ(round.measure, 1);
    EXPECT_EQ(round.energy, 0);

    std::vector<standin::Call> sent;
    for (const auto& call : standin::calls(*device))
      if (call.op == "SendSP") sent.push_back(call);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].args, (std::vector<long long>{5156, 155, 0}));
    const auto& bytes = sent[0].bytes;
    ASSERT_EQ(bytes.size(), sizeof(QRM710_Data_t));
    std::uint32_t id;
    std::memcpy(&id, bytes.data() + RecordAt::id, 4);
    EXPECT_EQ(id, 0x01020300u + n);
    for (std::size_t i = 0; i < 64; ++i) {
      std::uint16_t word;
      std::memcpy(&word, bytes.data() + RecordAt::measure_word(i), 2);
      ASSERT_EQ(word, measure[i]) << "measure word " << i;
    }
    for (std::size_t j = 0; j < 8; ++j) {
      std::uint16_t word;
      std::memcpy(&word, bytes.data() + RecordAt::energy_word(j), 2);
      ASSERT_EQ(word, energy[j]) << "energy word " << j;
    }
    std::uint16_t year;
    std::memcpy(&year, bytes.data() + RecordAt::update_time + offsetof(ttime, year), 2);
    EXPECT_GE(year, 2024);
  }

  // Deleting through the base relies on its virtual destructor, and must happen while the library
  // is still mapped.
  for (KVXSPDevice* device : devices) delete static_cast<VDeviceInterface*>(device);
  providers.clear();
}

}  // namespace
