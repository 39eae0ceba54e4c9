// SPDX-License-Identifier: Apache-2.0
// The provider, linked in: what get_providers hands out.
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "meter/qrm710.h"
#include "plugin/qrm710_plugin.h"
#include "plugin/qrm710_provider.h"

namespace {

// Checks that get_providers builds a fresh, singly owned provider on each call, and that the
// devices its create returns live on after the provider is gone.
TEST(Providers, EachCallHandsOutOneNewMeterProvider) {
  auto first = get_providers();
  auto second = get_providers();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  ASSERT_NE(first[0], nullptr);
  EXPECT_NE(first[0], second[0]);
  EXPECT_EQ(first[0].use_count(), 1);
  EXPECT_NE(dynamic_cast<KVXSPDeviceProvider*>(first[0].get()), nullptr);
  EXPECT_NE(dynamic_cast<QRM710Provider*>(first[0].get()), nullptr);
}

TEST(Providers, CreateMakesIndependentMetersThatOutliveTheProvider) {
  std::unique_ptr<KVXSPDevice> a, b;
  {
    // The provider list dies at the closing brace, so the calls on both devices after it run with
    // no provider left.
    auto providers = get_providers();
    const auto& provider = dynamic_cast<const KVXSPDeviceProvider&>(*providers[0]);
    // create returns a raw pointer that the caller owns, so each result goes straight into a
    // unique_ptr.
    a.reset(provider.create());
    b.reset(provider.create());
  }
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a.get(), b.get());
  EXPECT_NE(dynamic_cast<QRM710*>(a.get()), nullptr);
  EXPECT_EQ(a->DeviceType(), "qrm710");
  EXPECT_EQ(b->DeviceType(), "qrm710");
  EXPECT_EQ(a->RefreshStatus(), 1);
}

}  // namespace
