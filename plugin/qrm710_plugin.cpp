// SPDX-License-Identifier: Apache-2.0
// Entry point of qrm710.so. Loading the library runs none of this code; the
// host calls get_providers and works through the provider it gets.
#include <memory>
#include <vector>

#include "meter/qrm710.h"
#include "plugin/qrm710_plugin.h"
#include "plugin/qrm710_provider.h"

KVXSPDevice* QRM710Provider::create() const { return new QRM710(); }

extern "C" {

__attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>> get_providers() {
  std::vector<std::shared_ptr<Provider>> providers;
  std::shared_ptr<Provider> provider = std::make_shared<QRM710Provider>();
  providers.push_back(std::move(provider));
  return providers;
}

}  // extern "C"
