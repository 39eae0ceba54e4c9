// SPDX-License-Identifier: Apache-2.0
// The host finds a device's operations by virtual-table slot, so the order of
// the framework's virtual operations is binary contract. Under the Itanium C++
// ABI a pointer to a virtual member function holds 1 + the slot's byte offset
// in the table; decoding it pins every slot. MIPS and ARM use the ABI's
// variant whose function addresses may be odd (ISA mode bit): there the
// pointer word holds the plain byte offset and the adjustment word carries the
// virtual flag (2 * adjustment + 1). The destructor takes two slots (complete
// and deleting) between UseControllerDb and Reset.
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "meter/qrm710.h"

namespace {

template <typename Pmf>
std::ptrdiff_t slot_of(Pmf pmf) {
  static_assert(sizeof(Pmf) == 2 * sizeof(std::ptrdiff_t), "Itanium member function pointer");
  std::ptrdiff_t words[2];
  std::memcpy(words, &pmf, sizeof words);
#if defined(__mips__) || defined(__arm__) || defined(__aarch64__)
  if ((words[1] & 1) == 0) return -1;  // not virtual
  return words[0] / static_cast<std::ptrdiff_t>(sizeof(void*));
#else
  if ((words[0] & 1) == 0) return -1;  // not virtual
  return (words[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
#endif
}

struct Slot {
  const char* name;
  std::ptrdiff_t expected;
  std::ptrdiff_t actual;
};

using Device = QRM710;

TEST(HostAbi, VirtualOperationsOccupyTheHostsSlotsInOrder) {
  const std::vector<Slot> slots = {
      {"Get_Value", 0, slot_of(&Device::Get_Value)},
      {"LoadFromCache(string)", 1, slot_of(static_cast<int (Device::*)(const std::string&)>(&Device::LoadFromCache))},
      {"LoadFromCache(bytes)", 2,
       slot_of(static_cast<int (Device::*)(const unsigned char*, int)>(&Device::LoadFromCache))},
      {"DataId", 3, slot_of(&Device::DataId)},
      {"DeviceType", 4, slot_of(&Device::DeviceType)},
      {"DeviceIoControl", 5, slot_of(&Device::DeviceIoControl)},
      {"RoundDone", 6, slot_of(&Device::RoundDone)},
      {"UseControllerDb", 7, slot_of(&Device::UseControllerDb)},
      // slots 8 and 9: the destructor
      {"Reset", 10, slot_of(&Device::Reset)},
      {"InitV", 11, slot_of(&Device::InitV)},
      {"Init", 12, slot_of(&Device::Init)},
      {"InitSetting", 13, slot_of(&Device::InitSetting)},
      {"IsSupportDevice", 14, slot_of(&Device::IsSupportDevice)},
      {"GetChildVDevice", 15, slot_of(&Device::GetChildVDevice)},
      {"GetAllChildVDevices", 16, slot_of(&Device::GetAllChildVDevices)},
      {"SendSP", 17, slot_of(&Device::SendSP)},
      {"SendDelayData", 18, slot_of(&Device::SendDelayData)},
      {"SendDoData", 19, slot_of(&Device::SendDoData)},
      {"ReadDi", 20, slot_of(&Device::ReadDi)},
      {"ReadAi", 21, slot_of(&Device::ReadAi)},
      {"Get_SP_Value", 22, slot_of(&Device::Get_SP_Value)},
      {"RefreshStatus", 23, slot_of(&Device::RefreshStatus)},
      {"process", 24, slot_of(&Device::process)},
      {"IsProcessing", 25, slot_of(&Device::IsProcessing)},
      {"IsStalled", 26, slot_of(&Device::IsStalled)},
      {"SendData", 27, slot_of(&Device::SendData)},
      {"SendParityData", 28, slot_of(&Device::SendParityData)},
      {"OpenPort", 29, slot_of(&Device::OpenPort)},
      {"ClosePort", 30, slot_of(&Device::ClosePort)},
      {"process_payload", 31, slot_of(&Device::process_payload)},
      {"on_error", 32, slot_of(&Device::on_error)},
      {"RunCheckThreshold", 33, slot_of(&Device::RunCheckThreshold)},
  };
  for (const Slot& slot : slots) EXPECT_EQ(slot.actual, slot.expected) << slot.name;
}

TEST(HostAbi, FrameworkClassesIntroduceTheSameSlots) {
  // The framework's own classes must agree with the device: a slot that moved
  // in a base moves for every driver built against it.
  EXPECT_EQ(slot_of(&VDeviceInterface::IsSupportDevice), 14);
  EXPECT_EQ(slot_of(&KVXVDevice::Get_SP_Value), 22);
  EXPECT_EQ(slot_of(&KVXSPDevice::ClosePort), 30);
  EXPECT_EQ(slot_of(&SPModbus::on_error), 32);
}

TEST(HostAbi, DeviceIsOneObjectThroughEveryBase) {
  QRM710 meter;
  const void* self = &meter;
  EXPECT_EQ(static_cast<const void*>(static_cast<VDeviceInterface*>(&meter)), self);
  EXPECT_EQ(static_cast<const void*>(static_cast<KVXSPDevice*>(&meter)), self);
  EXPECT_EQ(static_cast<const void*>(static_cast<SPModbus*>(&meter)), self);
}

}  // namespace
