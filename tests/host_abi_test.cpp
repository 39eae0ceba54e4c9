// SPDX-License-Identifier: Apache-2.0
// The host finds a device's operations by virtual-table slot, so the order of
// the framework's virtual operations is binary contract: host_layout.txt pins
// the framework's, check_host_layout.cpp measures them; here, what the device
// adds. Under the Itanium C++ ABI a pointer to a virtual member function holds 1 + the slot's byte offset
// in the table; decoding it pins every slot. MIPS and ARM use the ABI's
// variant whose function addresses may be odd (ISA mode bit): there the
// pointer word holds the plain byte offset and the adjustment word carries the
// virtual flag (2 * adjustment + 1).
#include <cstddef>
#include <cstring>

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

using Device = QRM710;

TEST(HostAbi, TheRecordDeviceAddsItsOneOperationAfterTheHostsSlots) {
  // The host's own slots (each operation's, and each class's count: SPModbus
  // has 33) are pinned by host_layout.txt; a device's overrides keep them.
  EXPECT_EQ(slot_of(&Device::RunCheckThreshold), 33);
}

TEST(HostAbi, DeviceIsOneObjectThroughEveryBase) {
  QRM710 meter;
  const void* self = &meter;
  EXPECT_EQ(static_cast<const void*>(static_cast<VDeviceInterface*>(&meter)), self);
  EXPECT_EQ(static_cast<const void*>(static_cast<KVXSPDevice*>(&meter)), self);
  EXPECT_EQ(static_cast<const void*>(static_cast<SPModbus*>(&meter)), self);
}

}  // namespace
